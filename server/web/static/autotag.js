// The auto-tag dialog of an album: the hints guessed from its files, the
// candidate releases found on MusicBrainz (another one chosen asks again with
// its id), a search under other names, the tracks with their current and
// proposed tags, and the application of the proposal.

import { $, api, busy, errorText, formError, h, setStatus, show, t } from "./core.js";
import { changeRow, fieldName, planResult } from "./fixes.js";

const at = { target: null, releaseId: "", result: null, seq: 0, onApplied: null };

const TAG_FIELDS = ["title", "artist", "albumArtist", "album", "year", "trackNumber", "discNumber"];

// target: {artist, album} or {ids}; onApplied runs once the tags are written.
export function openAutotag(target, onApplied) {
  Object.assign(at, { target, releaseId: "", result: null, onApplied });
  const d = $("autotag-dialog");
  $("autotag-search").reset();
  $("autotag-title").textContent = t("at.title", target.album || "");
  formError(d, "");
  $("autotag-body").replaceChildren();
  show($("autotag-result"), false);
  show($("autotag-apply"), true);
  $("autotag-apply").disabled = true;
  if (!d.open) d.showModal();
  ask(false);
}

function request(apply) {
  const f = $("autotag-search").elements;
  const body = {};
  if (at.target.ids && at.target.ids.length) body.ids = at.target.ids;
  else Object.assign(body, { artist: at.target.artist || "", album: at.target.album || "" });
  if (at.releaseId) body.releaseId = at.releaseId;
  if (f.queryArtist.value.trim()) body.queryArtist = f.queryArtist.value.trim();
  if (f.queryAlbum.value.trim()) body.queryAlbum = f.queryAlbum.value.trim();
  if (apply) body.apply = true;
  return body;
}

async function ask(apply) {
  const seq = ++at.seq;
  const d = $("autotag-dialog");
  const button = $("autotag-apply");
  formError(d, "");
  setStatus($("autotag-status"), t(apply ? "at.applying" : "at.searching"));
  button.disabled = true;
  if (apply) busy(button, true);
  let res;
  try {
    res = await api("POST", "/albums/autotag", request(apply));
  } catch (err) {
    if (seq !== at.seq) return;
    // A busy or unreachable MusicBrainz is said as the server says it.
    setStatus($("autotag-status"), errorText(err), "error");
    if (!apply) $("autotag-body").replaceChildren();
    return;
  } finally {
    if (apply) busy(button, false);
  }
  if (seq !== at.seq) return;
  // An answer for one chosen release lists only that one: the candidates of
  // the search stay on show, that one updated.
  if (at.releaseId && at.result && (res.releases || []).length <= 1) {
    const known = at.result.releases || [];
    const fresh = new Map((res.releases || []).map((r) => [r.id, r]));
    res.releases = known.map((r) => fresh.get(r.id) || r);
    for (const r of fresh.values()) if (!known.some((k) => k.id === r.id)) res.releases.push(r);
  }
  at.result = res;
  renderAutotag();
  if (apply && res.applied) {
    planResult($("autotag-result"), res.applied, res.actions || []);
    show(button, false);
    if (at.onApplied) at.onApplied();
  }
}

export function renderAutotag() {
  const res = at.result;
  if (!res || !$("autotag-dialog").open) return;
  const hints = res.hints || {};
  const release = res.release;
  setStatus(
    $("autotag-status"),
    release ? t("at.chosen", release.title, release.artist, release.score || 0) : t("at.noChoice"),
  );
  const f = $("autotag-search").elements;
  if (!f.queryArtist.placeholder) f.queryArtist.placeholder = hints.artist || "";
  if (!f.queryAlbum.placeholder) f.queryAlbum.placeholder = hints.album || "";

  const hintText = [hints.artist, hints.album, hints.year ? String(hints.year) : ""].filter(Boolean).join(" — ");
  const releases = (res.releases || []).map((r) => {
    const chosen = release && release.id === r.id;
    const facts = [r.artist, r.date, r.country, r.format, t("lib.countSongs", r.trackCount || 0)].filter(Boolean);
    return h(
      "li",
      {},
      h(
        "button",
        {
          type: "button",
          class: `release${chosen ? " chosen" : ""}`,
          "data-release-id": r.id,
          "aria-pressed": chosen ? "true" : "false",
          onclick: () => {
            at.releaseId = r.id;
            ask(false);
          },
        },
        h("span", { class: "name", text: r.title }),
        h("span", { class: "meta", text: facts.join(" · ") }),
        r.checked ? h("span", { class: "badge accent score", text: t("at.score", r.score || 0) }) : null,
      ),
    );
  });

  const items = (res.items || []).map((it) => {
    const cur = it.current || {};
    const pro = it.proposed;
    const changes = pro
      ? TAG_FIELDS.filter((k) => String(pro[k] ?? "") !== String(cur[k] ?? "")).map((k) =>
          changeRow("", fieldName(k), String(cur[k] ?? ""), String(pro[k] ?? "")),
        )
      : [];
    return h(
      "div",
      { class: "autotag-item", "data-track-id": it.trackId },
      h(
        "p",
        { class: "task-head" },
        h("span", { class: "task-title", text: it.file }),
        h("span", {
          class: `badge ${pro ? (it.confidence >= 80 ? "ok" : "warn") : "bad"}`,
          text: pro ? t("at.confidence", it.confidence || 0) : t("at.unpaired"),
        }),
      ),
      pro && changes.length === 0 ? h("p", { class: "meta", text: t("at.same") }) : null,
      changes,
    );
  });

  const unmatched = res.unmatched || [];
  const parts = [
    h("p", { class: "meta hints" }, h("span", { class: "muted", text: `${t("at.hints")} ` }), h("span", { text: hintText })),
    releases.length ? h("h3", { text: t("at.releases") }) : null,
    releases.length ? h("ul", { class: "releases" }, releases) : null,
    items.length ? h("h3", { text: t("at.tracks") }) : null,
    items,
    unmatched.length ? h("h3", { text: t("at.unmatched") }) : null,
    unmatched.length ? h("ul", { class: "unmatched" }, unmatched.map((u) => h("li", { text: u }))) : null,
  ];
  $("autotag-body").replaceChildren(...parts.flat().filter(Boolean));
  $("autotag-apply").disabled = !release || (res.actions || []).length === 0 || !!res.applied;
}

export function setupAutotag() {
  $("autotag-search").addEventListener("submit", (ev) => {
    ev.preventDefault();
    at.releaseId = "";
    ask(false);
  });
  $("autotag-apply").addEventListener("click", () => {
    // The release shown is the one applied, not a new search's choice.
    if (at.result && at.result.release) at.releaseId = at.result.release.id;
    ask(true);
  });
}
