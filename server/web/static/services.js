// The Online services tab (keys and accounts of the services the server asks)
// and the Server tab.

import { $, api, busy, errorText, formError, h, infoRows, setStatus, show, state, t, toast } from "./core.js";
import { renderHeader } from "./session.js";

// ---------------------------------------------------------------- Online services

const SECRETS = [
  "tmdbKey",
  "omdbKey",
  "fanartKey",
  "openSubtitlesKey",
  "openSubtitlesPassword",
  "subdlKey",
  "subsourceKey",
];
const PLAIN_SETTINGS = ["language", "openSubtitlesUser", "musicBrainzURL"];
const SEARCH_LANGUAGES = ["fr", "en", "de", "es", "it", "nl", "pt", "sv", "da", "no", "fi", "pl", "cs", "ja", "ko", "zh"];

// The server answers "fr" for a search language never set, as for a French
// one chosen: this browser remembers that the administrator chose. Until
// then the form shows the page's language, and saving the form saves it.
const STORE_SEARCH_LANGUAGE = "sumbra.searchLanguageChosen";

const services = { settings: null, error: null, clear: new Set(), picked: false };

function languageChosen(s) {
  return (s.language || "fr") !== "fr" || localStorage.getItem(STORE_SEARCH_LANGUAGE) === "1";
}

// The language the form shows until the administrator picks one in it.
function shownLanguage(s) {
  return languageChosen(s) ? s.language || "fr" : state.lang;
}

export async function loadServices() {
  try {
    services.settings = await api("GET", "/settings");
    services.error = null;
  } catch (err) {
    services.error = err;
  }
  services.clear.clear();
  fillServices();
}

// Puts the loaded settings into the form; secrets are never in the form:
// only whether each is set.
function fillServices() {
  const form = $("svc-form");
  const s = services.settings;
  show(form, !!s);
  formError(form, "");
  services.picked = false;
  renderServices();
  if (!s) return;
  for (const k of PLAIN_SETTINGS) if (k !== "language") form.elements[k].value = s[k] || "";
  for (const k of SECRETS) form.elements[k].value = "";
}

export function renderServices() {
  const form = $("svc-form");
  const s = services.settings;
  const status = $("svc-status");
  setStatus(status, "");
  if (services.error) setStatus(status, errorText(services.error), "error");
  else if (!s) setStatus(status, t("loading"));
  if (!s) return;

  const sel = form.elements.language;
  const current = services.picked ? sel.value : shownLanguage(s);
  const names = new Intl.DisplayNames([state.lang], { type: "language" });
  const codes = SEARCH_LANGUAGES.includes(s.language) ? SEARCH_LANGUAGES : [s.language, ...SEARCH_LANGUAGES];
  sel.replaceChildren(
    ...codes.map((c) => {
      let label = c;
      try {
        label = names.of(c) || c;
      } catch {
        // A stored code that is no language tag stays as it is.
      }
      return h("option", { value: c, text: `${label.charAt(0).toUpperCase()}${label.slice(1)} (${c})` });
    }),
  );
  sel.value = codes.includes(current) ? current : s.language;

  for (const box of form.querySelectorAll(".secret")) renderSecret(box, s);
}

function renderSecret(box, s) {
  const key = box.dataset.key;
  const isSet = !!s[key];
  const clearing = services.clear.has(key);
  const old = box.querySelector("input");
  const typed = old ? old.value : "";
  const id = `svc-${key}`;
  const input = h("input", {
    id,
    name: key,
    type: "password",
    autocomplete: "new-password",
    spellcheck: "false",
    placeholder: isSet ? t("svc.newValue") : t("svc.firstValue"),
  });
  input.value = typed;
  input.disabled = clearing;
  const badge = h("span", {
    class: `badge ${clearing ? "warn" : isSet ? "ok" : "off"}`,
    text: clearing ? t("svc.willClear") : isSet ? t("svc.set") : t("svc.unset"),
  });
  const toggle = isSet
    ? h("button", {
        type: "button",
        class: "ghost small",
        text: clearing ? t("svc.keep") : t("svc.clear"),
        onclick: () => {
          if (clearing) services.clear.delete(key);
          else services.clear.add(key);
          input.value = "";
          renderSecret(box, s);
        },
      })
    : null;
  const label = h("label", { for: id, text: t(`svc.${key}`) });
  const hint = key === "openSubtitlesKey" ? h("small", { class: "hint", text: t("svc.openSubtitlesKeyHint") }) : null;
  box.replaceChildren(
    ...[h("div", { class: "secret-head" }, label, badge), h("div", { class: "secret-row" }, input, toggle), hint].filter(Boolean),
  );
}

function servicesPatch() {
  const form = $("svc-form");
  const s = services.settings;
  const patch = {};
  for (const k of PLAIN_SETTINGS) {
    const v = form.elements[k].value.trim();
    if (v !== (s[k] || "")) patch[k] = v;
  }
  // French picked while the server's "fr" is only its default: the choice
  // itself is news.
  if (services.picked && !languageChosen(s)) patch.language = form.elements.language.value;
  // A secret travels only when a new value was typed, or to empty it.
  for (const k of SECRETS) {
    if (services.clear.has(k)) patch[k] = "";
    else if (form.elements[k].value !== "") patch[k] = form.elements[k].value;
  }
  return patch;
}

export function setupServices() {
  const form = $("svc-form");
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    formError(form, "");
    const patch = servicesPatch();
    if (Object.keys(patch).length === 0) {
      toast(t("svc.nothing"));
      return;
    }
    const button = form.querySelector("button[type=submit]");
    busy(button, true);
    try {
      services.settings = await api("PATCH", "/settings", patch);
      if ("language" in patch) localStorage.setItem(STORE_SEARCH_LANGUAGE, "1");
      services.clear.clear();
      for (const k of SECRETS) form.elements[k].value = "";
      fillServices();
      toast(t("svc.saved"));
    } catch (err) {
      formError(form, errorText(err));
    } finally {
      busy(button, false);
    }
  });
  form.elements.language.addEventListener("change", () => {
    services.picked = true;
  });
  $("svc-reset").addEventListener("click", () => {
    services.clear.clear();
    for (const k of SECRETS) form.elements[k].value = "";
    fillServices();
  });
}

// ---------------------------------------------------------------- Server

export async function loadServer() {
  setStatus($("srv-status"), "");
  try {
    state.health = await api("GET", "/health");
  } catch (err) {
    setStatus($("srv-status"), errorText(err), "error");
  }
  renderHeader();
  renderServer();
}

export function renderServer() {
  const hlt = state.health;
  if (!hlt) return;
  const version = hlt.build ? t("srv.build", hlt.version, hlt.build) : hlt.version;
  const rows = infoRows([
    ["srv.name", hlt.name],
    ["srv.status", hlt.status === "ok" ? t("srv.ok") : hlt.status],
    ["srv.version", version],
    ["srv.mode", hlt.mode ? t(`mode.${hlt.mode}`) : ""],
    ["srv.id", hlt.id],
    ["srv.address", hlt.address],
  ]);
  const addr = rows.find((r) => r.firstChild.textContent === t("srv.address"));
  if (addr) addr.append(h("dd", { class: "hint", text: t("srv.addressHint") }));
  $("srv-info").replaceChildren(...rows);
}

export function setupServer() {
  $("srv-refresh").addEventListener("click", loadServer);
}
