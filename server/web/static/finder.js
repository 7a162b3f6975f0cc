// The background image finder in the Tasks tab: its switch, a pass started
// by hand, its progress while the tab is shown, and the albums still
// without a cover, each searched on demand.

import { $, api, busy, errorText, formatDate, h, setStatus, t } from "./core.js";

const RUNNING_EVERY_MS = 2000;
const IDLE_EVERY_MS = 15000;

const fd = { following: false, status: null, error: null, timer: 0, seq: 0, missing: null, missingError: null };

// Follows the finder while the Tasks tab is shown; asks nothing once it is
// left.
export function followFinder(on) {
  if (on === fd.following) return;
  fd.following = on;
  clearTimeout(fd.timer);
  fd.seq++;
  if (on) {
    refreshFinder();
    loadMissing();
  }
}

async function refreshFinder() {
  clearTimeout(fd.timer);
  if (!fd.following) return;
  const seq = ++fd.seq;
  try {
    fd.status = await api("GET", "/images/background");
    fd.error = null;
  } catch (err) {
    if (seq !== fd.seq) return;
    fd.error = err;
  }
  if (seq !== fd.seq || !fd.following) return;
  renderFinder();
  // A server without the finder is not asked again until the tab is shown anew.
  if (fd.error && fd.error.status === 501) return;
  fd.timer = setTimeout(refreshFinder, fd.status && fd.status.running ? RUNNING_EVERY_MS : IDLE_EVERY_MS);
}

export function renderFinder() {
  const box = $("finder-status");
  const s = fd.status;
  $("finder-enabled").checked = !!(s && s.enabled);
  $("finder-enabled").disabled = !s;
  $("finder-run").disabled = !s || !!s.running;
  const lines = [];
  if (fd.error) lines.push(h("p", { class: "status-line error", text: errorText(fd.error) }));
  if (s) {
    const phase = s.running ? t(`fd.phase.${s.phase || "albums"}`) : t(s.enabled ? "fd.idle" : "fd.off");
    lines.push(h("p", { class: "finder-phase", "data-running": s.running ? "true" : "false", text: phase }));
    if (s.current) lines.push(h("p", { class: "finder-current", text: s.current }));
    // A pass that found nothing left to search says so rather than "0 of 0":
    // what was searched in the last 30 days is not asked again.
    const albumsChosen = s.running ? s.phase === "artists" : !!s.lastRun;
    const artistsChosen = !s.running && !!s.lastRun;
    const count = (kind, chosen, done, todo, found) =>
      h("span", { text: chosen && !todo ? t(`fd.${kind}None`) : t(`fd.${kind}`, done || 0, todo || 0, found || 0) });
    lines.push(
      h("p", { class: "meta finder-counts" }, [
        count("albums", albumsChosen, s.albumsDone, s.albumsTodo, s.albumsFound),
        count("artists", artistsChosen, s.artistsDone, s.artistsTodo, s.artistsFound),
      ]),
    );
    const times = [];
    if (s.lastRun) times.push(h("span", { text: t("fd.lastRun", formatDate(s.lastRun, true)) }));
    if (s.nextRun && s.enabled) times.push(h("span", { text: t("fd.nextRun", formatDate(s.nextRun, true)) }));
    if (times.length) lines.push(h("p", { class: "meta" }, times));
  }
  box.replaceChildren(...lines);
}

async function setEnabled() {
  const input = $("finder-enabled");
  input.disabled = true;
  try {
    fd.status = await api("PUT", "/images/background", { enabled: input.checked });
    fd.error = null;
  } catch (err) {
    fd.error = err;
  }
  renderFinder();
  // Switched on, a pass starts: follow it.
  if (fd.following) {
    clearTimeout(fd.timer);
    fd.timer = setTimeout(refreshFinder, 500);
  }
}

async function runNow() {
  const button = $("finder-run");
  busy(button, true);
  try {
    fd.status = await api("POST", "/images/background/run");
    fd.error = null;
  } catch (err) {
    fd.error = err;
  } finally {
    busy(button, false);
  }
  renderFinder();
  if (fd.following) {
    clearTimeout(fd.timer);
    fd.timer = setTimeout(refreshFinder, 500);
  }
}

// ---------------------------------------------------------------- Albums without cover

async function loadMissing() {
  setStatus($("missing-status"), t("loading"));
  try {
    fd.missing = (await api("GET", "/albums/missing-covers")) || [];
    fd.missingError = null;
  } catch (err) {
    fd.missingError = err;
  }
  renderMissing();
}

export function renderMissing() {
  const status = $("missing-status");
  const box = $("missing-covers");
  setStatus(status, fd.missingError ? errorText(fd.missingError) : "", fd.missingError ? "error" : "");
  if (!fd.missing) {
    box.replaceChildren();
    return;
  }
  if (!fd.missingError) setStatus(status, t("mc.count", fd.missing.length));
  if (fd.missing.length === 0) {
    box.replaceChildren(h("p", { class: "empty", text: t("mc.empty") }));
    return;
  }
  box.replaceChildren(...fd.missing.map(missingRow));
}

function missingRow(m) {
  const note = h("span", { class: "meta cover-note", text: m.searched ? t("mc.searched") : "" });
  const row = h(
    "div",
    { class: "card missing-cover", "data-album": m.album, "data-artist": m.artist },
    h(
      "div",
      { class: "task-main" },
      h("p", { class: "task-title", text: m.album }),
      h("p", { class: "meta" }, h("span", { text: m.artist || t("lib.unknownArtist") }), h("span", { text: t("lib.countSongs", m.trackCount || 0) })),
      note,
    ),
    h(
      "div",
      { class: "actions" },
      h("button", {
        type: "button",
        class: "ghost small",
        "data-action": "find-cover",
        text: t("mc.find"),
        onclick: (ev) => findCover(m, ev.currentTarget, note),
      }),
    ),
  );
  return row;
}

async function findCover(m, button, note) {
  busy(button, true);
  note.classList.remove("error");
  try {
    const res = await api("POST", "/albums/cover/find", { artist: m.artist, album: m.album, trackId: m.trackId || 0 });
    m.searched = true;
    note.textContent = res && res.found ? t("mc.found") : t("mc.notFound");
  } catch (err) {
    // A failed search (502) reads as the server's text.
    note.textContent = errorText(err);
    note.classList.add("error");
  } finally {
    busy(button, false);
  }
}

export function setupFinder() {
  $("finder-enabled").addEventListener("change", setEnabled);
  $("finder-run").addEventListener("click", runNow);
  $("missing-refresh").addEventListener("click", loadMissing);
}
