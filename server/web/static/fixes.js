// The Album fixes tab: the albums whose tags look split, each with its
// proposed fix, previewed and applied through the plan routes; dismissing and
// restoring; retagging typed values or from file names; marking an audiobook
// folder; and the auto-tag and gallery dialogs of the album. The plan
// dialog is shared with the other dialogs that apply plan actions.

import {
  $,
  api,
  busy,
  confirmAction,
  errorText,
  formError,
  h,
  messageText,
  query,
  setStatus,
  show,
  t,
  toast,
} from "./core.js";
import { openAutotag } from "./autotag.js";
import { openGallery } from "./gallery.js";

// ---------------------------------------------------------------- Plan dialog

const plan = { title: "", actions: [], done: null, applied: false };

// Previews actions in #plan-dialog; once applied there, done() runs.
export async function openPlan(title, actions, done) {
  Object.assign(plan, { title, actions, done, applied: false });
  const d = $("plan-dialog");
  $("plan-title").textContent = title;
  $("plan-body").replaceChildren();
  $("plan-result").replaceChildren();
  show($("plan-result"), false);
  formError(d, "");
  show($("plan-apply"), true);
  $("plan-apply").disabled = true;
  setStatus($("plan-status"), t("loading"));
  if (!d.open) d.showModal();
  let previews;
  try {
    previews = await api("POST", "/plans/preview", { actions });
  } catch (err) {
    setStatus($("plan-status"), errorText(err), "error");
    return;
  }
  if (plan.actions !== actions) return; // another plan was opened meanwhile
  renderPreview(previews || []);
}

function renderPreview(previews) {
  const rows = [];
  let count = 0;
  let failed = 0;
  for (const p of previews) {
    const action = plan.actions[p.index] || {};
    if (p.error) {
      failed++;
      rows.push(h("p", { class: "task-error", text: `${action.reason || ""} ${messageText(p.error, p.errorMsg)}`.trim() }));
    }
    for (const c of p.changes || []) {
      count++;
      rows.push(changeRow(c.track, fieldName(c.field), c.before, c.after, { "data-track-id": c.trackId }));
    }
  }
  setStatus($("plan-status"), count ? t("plan.changes", count) : t("plan.nothing"), failed ? "error" : "");
  $("plan-body").replaceChildren(...rows);
  $("plan-apply").disabled = count === 0;
}

// One change: the track, its field, the value before and after.
export function changeRow(track, field, before, after, attrs) {
  return h(
    "div",
    { class: "change-row", ...attrs },
    h("span", { class: "change-track", text: track }),
    h("span", { class: "change-field", text: field }),
    h(
      "span",
      { class: "change-values" },
      h("span", { class: "before", text: before === "" ? t("plan.empty") : before }),
      h("span", { class: "arrow", "aria-hidden": "true", text: " → " }),
      h("span", { class: "after", text: after === "" ? t("plan.empty") : after }),
    ),
  );
}

const FIELD_KEYS = {
  title: "track.title",
  artist: "track.artist",
  albumArtist: "track.albumArtist",
  album: "track.album",
  genre: "track.genre",
  composer: "track.composer",
  comment: "track.comment",
  year: "track.year",
  trackNumber: "track.number",
  discNumber: "track.disc",
};

export function fieldName(field) {
  return FIELD_KEYS[field] ? t(FIELD_KEYS[field]) : field;
}

// The result of an applied plan: the count and every error, by action.
export function planResult(box, result, actions) {
  const rows = [h("p", { class: "plan-applied", text: t("plan.applied", result.applied || 0) })];
  for (const e of result.errors || []) {
    const a = actions[e.index] || {};
    rows.push(h("p", { class: "task-error", text: `${a.reason || ""} ${messageText(e.error, e.errorMsg)}`.trim() }));
  }
  box.replaceChildren(...rows);
  show(box, true);
}

async function applyPlan() {
  const d = $("plan-dialog");
  const button = $("plan-apply");
  formError(d, "");
  busy(button, true);
  try {
    const result = await api("POST", "/plans/apply", { title: plan.title, actions: plan.actions });
    plan.applied = true;
    planResult($("plan-result"), result, plan.actions);
    show(button, false);
    if (plan.done) plan.done(result);
  } catch (err) {
    formError(d, errorText(err));
  } finally {
    busy(button, false);
  }
}

// ---------------------------------------------------------------- Suspects

const fx = { list: null, error: null, seq: 0 };

export async function loadFixes() {
  const seq = ++fx.seq;
  fx.error = null;
  if (!fx.list) setStatus($("fixes-status"), t("loading"));
  try {
    const list = await api("GET", `/albums/suspects${query({ dismissed: $("fixes-dismissed").checked ? 1 : "" })}`);
    if (seq !== fx.seq) return;
    fx.list = list || [];
  } catch (err) {
    if (seq !== fx.seq) return;
    fx.error = err;
  }
  renderFixes();
}

export function renderFixes() {
  const box = $("fixes-list");
  const status = $("fixes-status");
  setStatus(status, "");
  if (fx.error) setStatus(status, errorText(fx.error), "error");
  if (!fx.list) {
    box.replaceChildren();
    return;
  }
  if (!fx.error) setStatus(status, t("fx.count", fx.list.length));
  if (fx.list.length === 0) {
    box.replaceChildren(h("p", { class: "empty", text: t("fx.empty") }));
    return;
  }
  box.replaceChildren(...fx.list.map(suspectRow));
}

function suspectRow(s) {
  const variants = (s.variants || []).map((v) =>
    h(
      "li",
      {},
      h("span", { class: "variant-album", text: v.album }),
      h("span", { class: "muted", text: ` — ${v.artist || t("lib.unknownArtist")} · ${t("lib.countSongs", v.count || 0)}` }),
    ),
  );
  const p = s.proposed || {};
  const hints = [];
  if (s.junkTags) hints.push(h("p", { class: "note", text: t("fx.junkTags") }));
  if (s.audiobookFolder) hints.push(h("p", { class: "note", text: t("fx.audiobookHint", s.audiobookFolder) }));
  const act = (action, label, run, cls) =>
    h("button", { type: "button", class: cls || "ghost small", "data-action": action, text: t(label), onclick: run });
  const actions = [];
  if (!s.dismissed) {
    actions.push(act("apply", "fx.apply", () => applySuspect(s), "primary small"));
    actions.push(act("retag", "fx.retag", () => openRetag(s)));
    actions.push(act("autotag", "fx.autotag", () => openAutotag(autotagTarget(s))));
    actions.push(act("gallery", "fx.gallery", () => openGallery({ artist: p.artist || "", album: p.album || "" })));
    if (s.audiobookFolder) actions.push(act("audiobook", "fx.audiobook", () => markAudiobook(s)));
    actions.push(act("dismiss", "fx.dismiss", (ev) => dismiss(s, false, ev.currentTarget)));
  } else {
    actions.push(act("restore", "fx.restore", (ev) => dismiss(s, true, ev.currentTarget)));
  }
  return h(
    "article",
    { class: `card suspect${s.dismissed ? " dismissed" : ""}`, "data-suspect-key": s.key, "data-kind": s.kind },
    h(
      "p",
      { class: "task-head" },
      h("span", { class: "task-title", text: messageText(s.reason, s.reasonMsg) }),
      s.dismissed ? h("span", { class: "badge", text: t("fx.dismissed") }) : null,
    ),
    s.folder ? h("p", { class: "mono meta folder", text: s.folder }) : null,
    h("ul", { class: "variants" }, variants),
    h(
      "p",
      { class: "proposal" },
      h("span", { class: "muted", text: `${t("fx.proposed")} ` }),
      h("span", { text: [p.album, p.artist].filter(Boolean).join(" — ") }),
      h("span", { class: "muted", text: ` · ${t("fx.toChange", (s.ids || []).length)}` }),
    ),
    hints,
    h("div", { class: "actions" }, actions),
  );
}

// The proposed album when it still names the tracks, else the tracks.
function autotagTarget(s) {
  const ids = (s.variants || []).flatMap((v) => v.ids || []);
  const p = s.proposed || {};
  return ids.length ? { ids, artist: p.artist || "", album: p.album || "" } : { artist: p.artist, album: p.album };
}

function applySuspect(s) {
  openPlan(messageText(s.reason, s.reasonMsg), s.actions || [], () => {
    loadFixes();
  });
}

async function dismiss(s, restore, button) {
  busy(button, true);
  try {
    await api("POST", "/albums/suspects/dismiss", { keys: [s.key], restore });
    toast(t(restore ? "fx.restored" : "fx.dismissedToast"));
    await loadFixes();
  } catch (err) {
    setStatus($("fixes-status"), errorText(err), "error");
  } finally {
    busy(button, false);
  }
}

function markAudiobook(s) {
  confirmAction(t("fx.audiobookConfirm", s.audiobookFolder), t("fx.audiobook"), async () => {
    await api("POST", "/content", { scope: "folder", path: s.audiobookFolder, content: "audiobook" });
    toast(t("fx.audiobookDone"));
    loadFixes();
  });
}

// ---------------------------------------------------------------- Retag

const rt = { ids: [], actions: [] };

function openRetag(s) {
  const d = $("retag-dialog");
  const form = $("retag-form");
  form.reset();
  const p = s.proposed || {};
  rt.ids = (s.variants || []).flatMap((v) => v.ids || []);
  if (rt.ids.length === 0) rt.ids = s.ids || [];
  rt.actions = [];
  // The proposal fills what it fixes: the album, or the album artist of a
  // split album.
  if (s.kind === "split") form.elements.albumArtist.value = p.artist || "";
  else if (p.album) form.elements.album.value = p.album;
  formError(form, "");
  retagNote("");
  $("retag-changes").replaceChildren();
  $("retag-apply").disabled = true;
  d.showModal();
}

function retagNote(text) {
  const n = $("retag-note");
  n.textContent = text;
  show(n, !!text);
}

function retagBody() {
  const f = $("retag-form").elements;
  const tags = {};
  for (const k of ["artist", "albumArtist", "album", "genre"]) {
    if (f[k].value.trim()) tags[k] = f[k].value.trim();
  }
  for (const k of ["year", "discNumber"]) {
    const n = Number.parseInt(f[k].value, 10);
    if (n > 0) tags[k] = n;
  }
  return { ids: rt.ids, tags, fromNames: f.fromNames.checked };
}

async function previewRetag() {
  const form = $("retag-form");
  const button = $("retag-preview");
  formError(form, "");
  retagNote("");
  rt.actions = [];
  $("retag-apply").disabled = true;
  $("retag-changes").replaceChildren();
  busy(button, true);
  try {
    const res = await api("POST", "/albums/retag", retagBody());
    rt.actions = res.actions || [];
    const rows = [];
    for (const item of res.items || []) {
      for (const [field, after] of Object.entries(item.changes || {})) {
        rows.push(changeRow(item.file, fieldName(field), (item.before || {})[field] ?? "", after, { "data-track-id": item.id }));
      }
    }
    if (rows.length === 0) retagNote(t("rt.none"));
    $("retag-changes").replaceChildren(...rows);
    $("retag-apply").disabled = rt.actions.length === 0;
  } catch (err) {
    // An empty form is a note beside the form, not a failure of the page.
    if (err.code === "retag.nothing") retagNote(errorText(err));
    else formError(form, errorText(err));
  } finally {
    busy(button, false);
  }
}

function applyRetag() {
  const actions = rt.actions;
  if (actions.length === 0) return;
  $("retag-dialog").close();
  openPlan(t("rt.title"), actions, () => loadFixes());
}

// ---------------------------------------------------------------- Setup

export function setupFixes() {
  $("plan-apply").addEventListener("click", applyPlan);
  $("fixes-dismissed").addEventListener("change", loadFixes);
  $("fixes-refresh").addEventListener("click", loadFixes);
  $("retag-preview").addEventListener("click", previewRetag);
  $("retag-apply").addEventListener("click", applyRetag);
  $("retag-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    previewRetag();
  });
  // Any change of the form makes the preview stale.
  $("retag-form").addEventListener("input", () => {
    $("retag-apply").disabled = true;
  });
}
