// What every part of the page uses: the state of the session, the texts in
// the current language, the server's messages, calls to the API, and small
// helpers that build the page and its dialogs. Every text that comes from the
// server, from media files or from users is put into the page as text
// (textContent, attribute values), never parsed as markup.

import { MESSAGES_EN } from "./messages.js";
import { TEXTS } from "./texts.js";
import { sessionEnded } from "./session.js";

const LANGS = ["fr", "en"];
export const STORE_LANG = "sumbra.lang";
export const STORE_TOKEN = "sumbra.token";
export const DEVICE = "Page d'administration";

function pickLanguage() {
  const saved = localStorage.getItem(STORE_LANG);
  if (LANGS.includes(saved)) return saved;
  for (const l of navigator.languages || [navigator.language || ""]) {
    const base = String(l).toLowerCase().slice(0, 2);
    if (LANGS.includes(base)) return base;
  }
  return "en";
}

export const state = {
  lang: pickLanguage(),
  token: localStorage.getItem(STORE_TOKEN) || "",
  health: null,
  user: null,
  tab: "",
  loaded: {}, // tab name → true once its data was asked for
};

function plural(lang, n) {
  if (lang === "fr") return n === 0 || n === 1 ? "one" : "other";
  return n === 1 ? "one" : "other";
}

// t(key, args…): the page's text in the current language.
export function t(key, ...args) {
  let s = TEXTS[state.lang][key] ?? TEXTS.fr[key] ?? key;
  if (typeof s === "object") s = s[plural(state.lang, Number(args[0]))] ?? s.other;
  return s.replace(/\{(\d+)\}/g, (_, i) => {
    const v = args[Number(i)];
    if (v === undefined || v === null) return "";
    return typeof v === "number" ? formatNumber(v) : String(v);
  });
}

export function formatNumber(n) {
  return new Intl.NumberFormat(state.lang).format(n);
}

export function formatDuration(ms) {
  if (!ms || ms < 0) return "";
  let s = Math.round(ms / 1000);
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  const ss = String(s).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

export function formatSeconds(ms) {
  const s = (ms || 0) / 1000;
  const opts = s < 10 ? { maximumFractionDigits: 1 } : { maximumFractionDigits: 0 };
  return new Intl.NumberFormat(state.lang, { style: "unit", unit: "second", unitDisplay: "short", ...opts }).format(s);
}

export function formatDate(text, withTime) {
  if (!text) return "";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const opts = withTime ? { dateStyle: "medium", timeStyle: "short" } : { dateStyle: "long" };
  return new Intl.DateTimeFormat(state.lang, opts).format(d);
}

export function formatSize(bytes) {
  if (!bytes) return "";
  const units = state.lang === "fr" ? ["o", "Ko", "Mo", "Go", "To"] : ["B", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  const n = new Intl.NumberFormat(state.lang, { maximumFractionDigits: u === 0 ? 0 : 1 }).format(v);
  return `${n} ${units[u]}`;
}

// ---------------------------------------------------------------- Server messages

// Renders a message ({code, args}) with the English texts; null when a code
// of the message or of a nested one has no English text.
function renderMessage(m) {
  if (!m || typeof m !== "object" || typeof m.code !== "string") return null;
  const args = Array.isArray(m.args) ? m.args : [];
  const arg = (a) => {
    if (typeof a === "string") return a;
    if (typeof a === "number") return String(a);
    if (a && typeof a === "object") return renderMessage(a);
    return "";
  };
  if (m.code === "list" || m.code === "errors") {
    const parts = args.map(arg);
    return parts.includes(null) ? null : parts.join(m.code === "list" ? ", " : " ; ");
  }
  if (m.code === "capitalized") {
    const inner = arg(args[0]);
    return inner === null ? null : inner.charAt(0).toUpperCase() + inner.slice(1);
  }
  let tpl = MESSAGES_EN[m.code];
  if (tpl === undefined) return null;
  if (typeof tpl === "object") {
    const n = args.find((a) => typeof a === "number");
    tpl = n === 1 ? tpl.one : tpl.other;
  }
  let next = 0;
  let unknown = false;
  const out = tpl.replace(/%(?:(\d+)\$)?(@|lld|%)/g, (_, pos, kind) => {
    if (kind === "%") return "%";
    const i = pos !== undefined ? Number(pos) - 1 : next++;
    if (i < 0 || i >= args.length) return "";
    const v = arg(args[i]);
    if (v === null) unknown = true;
    return v ?? "";
  });
  return unknown ? null : out;
}

// The text of a message in the page's language: French from the server's own
// rendering, English from the code where the page knows it.
export function messageText(french, msg) {
  if (state.lang === "en") {
    const en = renderMessage(msg);
    if (en !== null) return en;
  }
  return french || (msg && msg.code) || "";
}

export class ApiError extends Error {
  constructor(status, body, text) {
    super(body && typeof body.error === "string" ? body.error : text || `HTTP ${status}`);
    this.status = status;
    this.body = body;
  }
  get code() {
    return this.body && this.body.errorMsg ? this.body.errorMsg.code : "";
  }
}

export function errorText(err) {
  if (!(err instanceof ApiError)) return String(err && err.message ? err.message : err);
  if (err.status === 0) return t("err.network");
  if (err.body && typeof err.body.error === "string") return messageText(err.body.error, err.body.errorMsg);
  return t("err.http", err.status);
}

// ---------------------------------------------------------------- API

const OPEN_ROUTES = ["/health", "/auth/setup", "/auth/login"];

// `signal` (optional) aborts the call; an aborted call throws like a network
// failure, and the caller that aborted it knows to ignore that.
export async function api(method, path, body, signal) {
  const headers = {};
  if (state.token && !OPEN_ROUTES.includes(path)) headers.Authorization = `Bearer ${state.token}`;
  const init = { method, headers, cache: "no-store", signal };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(`/api/v1${path}`, init);
  } catch {
    throw new ApiError(0, null, "");
  }
  const text = await res.text().catch(() => "");
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const err = new ApiError(res.status, data, text.trim());
    // A token that the server no longer knows: back to the sign-in form.
    if (res.status === 401 && headers.Authorization) sessionEnded("login.expired");
    throw err;
  }
  return data;
}

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== "") q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : "";
}

// The address of a picture of the API (a path under /api/v1): the token
// travels in the path, since a picture element sends no header.
export function pictureURL(apiPath) {
  return `/t/${encodeURIComponent(state.token)}${apiPath}`;
}

function artworkURL(id) {
  return pictureURL(`/api/v1/tracks/${encodeURIComponent(id)}/artwork`);
}

// ---------------------------------------------------------------- DOM helpers

export const $ = (id) => document.getElementById(id);

// h(tag, attributes, children…): an element. "text" sets its text, "class"
// its classes, "on<event>" adds a listener; children are nodes or texts.
export function h(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "text") e.textContent = v;
    else if (k === "class") e.className = v;
    else if (k.startsWith("on") && typeof v === "function") e.addEventListener(k.slice(2), v);
    else if (v === true) e.setAttribute(k, "");
    else e.setAttribute(k, String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

export function show(node, visible) {
  node.hidden = !visible;
}

export function setStatus(node, text, kind) {
  node.textContent = text || "";
  node.classList.toggle("error", kind === "error");
}

// Shows an error under a form; a key of the page's texts (rather than a text
// from the server) follows a change of language.
export function formError(form, text, key) {
  const p = form.querySelector(".form-error");
  p.textContent = key ? t(key) : text || "";
  p.dataset.key = key || "";
  show(p, !!(text || key));
}

let toastTimer = 0;
export function toast(text) {
  const n = $("toast");
  n.textContent = text;
  n.style.bottom = "";
  show(n, true);
  // Never over a save bar: above the one the toast would cover.
  const box = n.getBoundingClientRect();
  for (const bar of document.querySelectorAll(".sticky-actions")) {
    const r = bar.getBoundingClientRect();
    if (r.height === 0 || r.top >= box.bottom || r.bottom <= box.top) continue;
    n.style.bottom = `${Math.max(0, window.innerHeight - r.top) + 12}px`;
    break;
  }
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => show(n, false), 4000);
}

// Hides the toast when it still says `text`: a toast that asks for
// something goes once that is done.
export function dismissToast(text) {
  const n = $("toast");
  if (n.hidden || n.textContent !== text) return;
  clearTimeout(toastTimer);
  show(n, false);
}

export function busy(button, on) {
  button.disabled = on;
  button.classList.toggle("busy", on);
}

// A tile standing for an artist or album without a picture: initials on a
// colour taken from the name.
export function initialsTile(name, extraClass) {
  const words = String(name || "?").trim().split(/\s+/).filter(Boolean);
  const letters = (words.length > 1 ? words[0][0] + words[1][0] : (words[0] || "?").slice(0, 2)).toUpperCase();
  let hash = 0;
  for (const ch of String(name)) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
  return h("div", { class: `tile hue-${hash % 8} ${extraClass || ""}`, "aria-hidden": "true", text: letters });
}

// The picture of a track (for an album, of its artwork track); the server
// answers 404 when there is none, and the initials of `name` take its place.
export function artworkTile(id, name, cls) {
  if (!id) return initialsTile(name, cls);
  const img = h("img", { class: cls, alt: "", loading: "lazy", decoding: "async", src: artworkURL(id) });
  img.addEventListener("error", () => img.replaceWith(initialsTile(name, cls)), { once: true });
  return img;
}

export function artworkImage(track, cls) {
  return artworkTile(track.id, track.album || track.title, cls);
}

export function applyTexts(root) {
  for (const n of root.querySelectorAll("[data-i18n]")) n.textContent = t(n.dataset.i18n);
  for (const n of root.querySelectorAll("[data-i18n-placeholder]")) n.placeholder = t(n.dataset.i18nPlaceholder);
  for (const n of root.querySelectorAll("[data-i18n-aria-label]")) n.setAttribute("aria-label", t(n.dataset.i18nAriaLabel));
}

export function infoRows(rows) {
  const out = [];
  for (const [key, value] of rows) {
    if (value === undefined || value === null || value === "" || value === 0) continue;
    const dd = h("dd", { text: typeof value === "number" ? formatNumber(value) : String(value) });
    if (key === "track.path" || key === "track.file" || key === "srv.id" || key === "srv.address") dd.classList.add("mono");
    out.push(h("div", { class: "info-row" }, h("dt", { text: t(key) }), dd));
  }
  return out;
}

// ---------------------------------------------------------------- Confirmation

let confirmRun = null;

export function confirmAction(text, label, run) {
  const d = $("confirm-dialog");
  $("confirm-text").textContent = text;
  $("confirm-ok").textContent = label;
  formError(d, "");
  confirmRun = run;
  d.showModal();
  d.querySelector("[data-close]").focus();
}

export function setupConfirm() {
  $("confirm-ok").addEventListener("click", async () => {
    const d = $("confirm-dialog");
    const button = $("confirm-ok");
    busy(button, true);
    try {
      await confirmRun();
      if (d.open) d.close();
    } catch (err) {
      formError(d, errorText(err));
    } finally {
      busy(button, false);
    }
  });
  for (const b of document.querySelectorAll("dialog [data-close]")) {
    b.addEventListener("click", () => b.closest("dialog").close());
  }
  // A click on the backdrop closes a dialog, as Escape does.
  for (const d of document.querySelectorAll("dialog")) {
    d.addEventListener("click", (ev) => {
      if (ev.target === d) d.close();
    });
  }
}
