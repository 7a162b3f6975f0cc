// The Library tab: artists, albums and songs, with search, filters and pages,
// and the dialog of a track.

import {
  $,
  api,
  artworkImage,
  artworkTile,
  errorText,
  formatDuration,
  formatSize,
  h,
  infoRows,
  initialsTile,
  pictureURL,
  query,
  setStatus,
  show,
  state,
  t,
} from "./core.js";
import { openAutotag } from "./autotag.js";
import { openGallery } from "./gallery.js";

// ---------------------------------------------------------------- Library

const PAGE_SIZE = 100;
const CHUNK = 240; // items of a long listing added to the page at a time

const lib = {
  view: "artists",
  q: "",
  artist: "", // sort artist (album artist, else artist)
  album: "",
  offset: 0,
  data: null, // the answer shown: list of artists or albums, or a track page
  error: null,
  seq: 0,
  loading: false,
};

export async function loadLibrary() {
  const seq = ++lib.seq;
  lib.loading = true;
  lib.error = null;
  renderLibraryStatus();
  let data;
  try {
    if (lib.view === "artists") {
      data = await api("GET", `/artists${query({ q: lib.q.trim() })}`);
    } else if (lib.view === "albums") {
      const albums = api("GET", `/albums${query({ q: lib.q.trim(), artist: lib.artist })}`);
      // An artist's songs without album have no card: they are listed below
      // the albums, so that the view holds every song the artist's card counts.
      const loose = lib.artist
        ? api(
            "GET",
            `/tracks${query({ media: "audio", q: lib.q.trim(), albumArtist: lib.artist, noAlbum: 1, limit: PAGE_SIZE })}`,
          )
        : null;
      const [list, page] = await Promise.all([albums, loose]);
      data = { albums: list, loose: page ? page.items || [] : [] };
    } else {
      data = await api(
        "GET",
        `/tracks${query({
          media: "audio",
          q: lib.q.trim(),
          albumArtist: lib.artist,
          album: lib.album,
          limit: PAGE_SIZE,
          offset: lib.offset,
        })}`,
      );
    }
  } catch (err) {
    if (seq !== lib.seq) return;
    lib.loading = false;
    lib.data = null;
    lib.error = err;
    renderLibrary();
    return;
  }
  if (seq !== lib.seq) return; // a newer request was sent meanwhile
  lib.loading = false;
  lib.data = data;
  renderLibrary();
}

function libraryGo(changes) {
  Object.assign(lib, { offset: 0 }, changes);
  lib.data = null;
  $("lib-search").value = lib.q;
  // Each place of the library is an entry of the history: Back returns to
  // the list, and a reload opens the same place.
  const address = placeAddress();
  if (location.hash !== address) history.pushState(null, "", address);
  renderLibrary();
  loadLibrary();
}

const VIEWS = ["artists", "albums", "songs"];

// The address of the place shown: "#library", or "#library?view=albums&artist=…".
function placeAddress() {
  const p = new URLSearchParams();
  if (lib.view !== "artists") p.set("view", lib.view);
  if (lib.artist) p.set("artist", lib.artist);
  if (lib.album) p.set("album", lib.album);
  const s = p.toString();
  return s ? `#library?${s}` : "#library";
}

// Takes the place named by the address when it names the library; true when
// that place differs from the one shown.
function placeFromAddress() {
  const m = /^#library(?:\?(.*))?$/.exec(location.hash);
  if (!m && location.hash !== "") return false;
  const p = new URLSearchParams((m && m[1]) || "");
  const view = VIEWS.includes(p.get("view")) ? p.get("view") : "artists";
  const artist = view === "artists" ? "" : p.get("artist") || "";
  const album = view === "songs" ? p.get("album") || "" : "";
  if (view === lib.view && artist === lib.artist && album === lib.album) return false;
  Object.assign(lib, { view, artist, album, offset: 0, data: null });
  return true;
}

function renderLibraryStatus() {
  const status = $("lib-status");
  if (lib.loading && !lib.data) setStatus(status, t("loading"));
  else if (lib.error) setStatus(status, errorText(lib.error), "error");
}

export function renderLibrary() {
  for (const b of document.querySelectorAll("#panel-library [data-view]")) {
    b.setAttribute("aria-pressed", b.dataset.view === lib.view ? "true" : "false");
  }
  renderFilters();
  const body = $("lib-body");
  const status = $("lib-status");
  body.replaceChildren();
  show($("lib-pager"), false);
  show($("lib-head"), false);
  setStatus(status, "");
  renderLibraryStatus();
  const data = lib.data;
  if (!data) return;
  if (lib.view === "artists") renderArtists(body, status, data);
  else if (lib.view === "albums") renderAlbums(body, status, data);
  else renderSongs(body, status, data);
}

function renderFilters() {
  const box = $("lib-filters");
  box.replaceChildren();
  const chip = (label, clear) =>
    h(
      "button",
      { type: "button", class: "chip removable", "aria-label": t("lib.removeFilter", label), onclick: clear },
      h("span", { text: label }),
      h("span", { class: "chip-x", "aria-hidden": "true", text: "✕" }),
    );
  if (lib.artist && lib.view !== "artists") {
    box.append(chip(t("lib.filterArtist", lib.artist), () => libraryGo({ artist: "", album: "" })));
  }
  if (lib.album && lib.view === "songs") {
    box.append(chip(t("lib.filterAlbum", lib.album), () => libraryGo({ album: "", view: "albums" })));
  }
  show(box, box.childElementCount > 0);
}

function emptyText() {
  return lib.q.trim() || lib.artist || lib.album ? t("lib.noMatch") : t("lib.empty");
}

// Appends a long listing in chunks as the reader scrolls, so that tens of
// thousands of entries never sit in the page at once before they are needed.
function appendInChunks(container, items, make) {
  let done = 0;
  const more = h("button", { type: "button", class: "ghost more", text: t("lib.more") });
  const add = () => {
    const frag = document.createDocumentFragment();
    const end = Math.min(items.length, done + CHUNK);
    for (; done < end; done++) frag.append(make(items[done], done));
    container.append(frag);
    if (done >= items.length) {
      observer.disconnect();
      more.remove();
    }
  };
  const observer = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting)) add();
  });
  more.addEventListener("click", add);
  add();
  if (done < items.length) {
    container.after(more);
    observer.observe(more);
    // The button goes with the listing when the listing is replaced.
    const cleanup = new MutationObserver(() => {
      if (!container.isConnected) {
        observer.disconnect();
        more.remove();
        cleanup.disconnect();
      }
    });
    cleanup.observe(container.parentNode, { childList: true });
  }
}

function renderArtists(body, status, artists) {
  setStatus(status, t("lib.countArtists", artists.length));
  if (artists.length === 0) {
    body.append(h("p", { class: "empty", text: emptyText() }));
    return;
  }
  const list = h("ul", { class: "artist-list" });
  body.append(list);
  appendInChunks(list, artists, (a) =>
    h(
      "li",
      {},
      h(
        "button",
        { type: "button", class: "artist", onclick: () => libraryGo({ view: "albums", artist: a.name, album: "", q: "" }) },
        artistTile(a.name, "avatar"),
        h(
          "span",
          { class: "artist-text" },
          h("span", { class: "name", text: a.name }),
          h("span", { class: "meta", text: `${t("lib.countAlbums", a.albumCount)} · ${t("lib.countSongs", a.trackCount)}` }),
        ),
      ),
    ),
  );
}

// An artist's picture as the server has it, without searching online; the
// initials stay where it has none (404).
function artistTile(name, cls) {
  if (!name) return initialsTile(name, cls);
  const img = h("img", {
    class: cls,
    alt: "",
    loading: "lazy",
    decoding: "async",
    src: pictureURL(`/api/v1/artists/image${query({ name, online: 0 })}`),
  });
  img.addEventListener("error", () => img.replaceWith(initialsTile(name, cls)), { once: true });
  return img;
}

// The pictures of an album or an artist changed: the page shows them again.
function picturesChanged() {
  loadLibrary();
}

function headButtons(target, withAutotag) {
  return h(
    "div",
    { class: "actions head-actions" },
    h("button", {
      type: "button",
      class: "ghost small",
      "data-action": "gallery",
      text: t("lib.gallery"),
      onclick: () => openGallery(target, picturesChanged),
    }),
    withAutotag
      ? h("button", {
          type: "button",
          class: "ghost small",
          "data-action": "autotag",
          text: t("lib.autotag"),
          onclick: () => openAutotag(target, picturesChanged),
        })
      : null,
  );
}

function renderArtistHead() {
  const head = $("lib-head");
  head.replaceChildren(
    artistTile(lib.artist, "cover large round"),
    h("div", { class: "lib-head-text" }, h("h2", { text: lib.artist }), headButtons({ artist: lib.artist, album: "" }, false)),
  );
  show(head, true);
}

function renderAlbums(body, status, data) {
  const albums = data.albums || [];
  const loose = data.loose || [];
  setStatus(status, t("lib.countAlbums", albums.length));
  if (lib.artist) renderArtistHead();
  if (albums.length === 0 && loose.length === 0) {
    body.append(h("p", { class: "empty", text: emptyText() }));
    return;
  }
  if (loose.length > 0) {
    // After the albums (appended in chunks into the grid before it).
    const table = h("div", { class: "songs", role: "table" }, ...loose.map((tr) => songRow(tr, false)));
    body.append(h("section", { class: "loose-songs" }, h("h3", { text: t("lib.noAlbum") }), table));
  }
  if (albums.length === 0) return;
  const grid = h("ul", { class: "album-grid" });
  body.prepend(grid);
  appendInChunks(grid, albums, (a) => {
    const meta = [a.year ? String(a.year) : "", t("lib.countSongs", a.trackCount), formatDuration(a.durationMs)]
      .filter(Boolean)
      .join(" · ");
    return h(
      "li",
      {},
      h(
        "button",
        {
          type: "button",
          class: "album",
          onclick: () => libraryGo({ view: "songs", album: a.title, artist: a.artist, q: "" }),
        },
        artworkTile(a.artworkTrackId, a.title, "cover"),
        h("span", { class: "name", text: a.title }),
        h("span", { class: "artist-name", text: a.artist || t("lib.unknownArtist") }),
        h("span", { class: "meta", text: meta }),
      ),
    );
  });
}

function renderSongs(body, status, page) {
  const items = page.items || [];
  const total = page.total || 0;
  if (total === 0) {
    setStatus(status, "");
    body.append(h("p", { class: "empty", text: emptyText() }));
    return;
  }
  const first = lib.offset + 1;
  const last = lib.offset + items.length;
  setStatus(status, `${t("lib.countSongs", total)} · ${t("lib.range", first, last, total)}`);

  if (lib.album) renderAlbumHead(items);

  const byAlbum = !!lib.album;
  const table = h("div", { class: `songs${byAlbum ? " by-album" : ""}`, role: "table" });
  table.append(
    h(
      "div",
      { class: "song head", role: "row" },
      h("span", { class: "c-art", role: "columnheader", text: byAlbum ? t("col.number") : "" }),
      h("span", { class: "c-title", role: "columnheader", text: t("col.title") }),
      h("span", { class: "c-artist", role: "columnheader", text: t("col.artist") }),
      h("span", { class: "c-album", role: "columnheader", text: t("col.album") }),
      h("span", { class: "c-dur", role: "columnheader", text: t("col.duration") }),
    ),
  );
  for (const tr of items) table.append(songRow(tr, byAlbum));
  body.append(table);

  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const current = Math.floor(lib.offset / PAGE_SIZE) + 1;
  show($("lib-pager"), pages > 1);
  $("lib-page").textContent = t("lib.pageOf", current, pages);
  $("lib-first").disabled = $("lib-prev").disabled = current <= 1;
  $("lib-next").disabled = $("lib-last").disabled = current >= pages;
}

function songRow(tr, byAlbum) {
  const lead = byAlbum
    ? h("span", { class: "num", text: tr.trackNumber ? String(tr.trackNumber) : "" })
    : artworkImage(tr, "thumb");
  return h(
    "button",
    { type: "button", class: "song", role: "row", onclick: () => openTrack(tr) },
    h("span", { class: "c-art", role: "cell" }, lead),
    h(
      "span",
      { class: "c-title", role: "cell" },
      h("span", { class: "title", text: tr.title }),
      h("span", { class: "sub", text: [tr.artist, tr.album].filter(Boolean).join(" — ") }),
    ),
    h("span", { class: "c-artist", role: "cell", text: tr.artist || "" }),
    h("span", { class: "c-album", role: "cell", text: tr.album || "" }),
    h("span", { class: "c-dur", role: "cell", text: formatDuration(tr.durationMs) }),
  );
}

function renderAlbumHead(items) {
  const head = $("lib-head");
  // A track with an embedded picture shows it; any other may still have one
  // beside its file.
  const withArt = items.find((tr) => tr.hasArtwork) || items[0];
  const sample = items[0];
  const year = items.reduce((y, tr) => Math.max(y, tr.year || 0), 0);
  head.replaceChildren(
    withArt ? artworkImage(withArt, "cover large") : initialsTile(lib.album, "cover large"),
    h(
      "div",
      { class: "lib-head-text" },
      h("h2", { text: lib.album }),
      h("p", { class: "artist-name", text: lib.artist || (sample && sample.artist) || t("lib.unknownArtist") }),
      h("p", { class: "meta", text: [year ? String(year) : "", sample && sample.genre].filter(Boolean).join(" · ") }),
      headButtons({ artist: lib.artist || (sample && (sample.albumArtist || sample.artist)) || "", album: lib.album }, true),
    ),
  );
  show(head, true);
}

export function setupLibrary() {
  placeFromAddress();
  window.addEventListener("hashchange", () => {
    if (state.view !== "admin" || !placeFromAddress()) return;
    $("lib-search").value = lib.q;
    renderLibrary();
    if (state.loaded.library) loadLibrary();
  });
  for (const b of document.querySelectorAll("#panel-library [data-view]")) {
    b.addEventListener("click", () => {
      const view = b.dataset.view;
      const changes = { view, q: $("lib-search").value };
      // The artist chosen stays as a filter of albums and songs; an album
      // only means something in the song list.
      if (view === "artists") Object.assign(changes, { artist: "", album: "" });
      if (view === "albums") changes.album = "";
      libraryGo(changes);
    });
  }
  let timer = 0;
  const search = $("lib-search");
  search.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      lib.q = search.value;
      lib.offset = 0;
      loadLibrary();
    }, 250);
  });
  search.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      clearTimeout(timer);
      lib.q = search.value;
      lib.offset = 0;
      loadLibrary();
    }
  });
  const goPage = (offset) => {
    lib.offset = Math.max(0, offset);
    loadLibrary();
    $("lib-status").scrollIntoView({ block: "nearest" });
  };
  const lastOffset = () => Math.max(0, Math.ceil((lib.data?.total || 0) / PAGE_SIZE) - 1) * PAGE_SIZE;
  $("lib-first").addEventListener("click", () => goPage(0));
  $("lib-prev").addEventListener("click", () => goPage(lib.offset - PAGE_SIZE));
  $("lib-next").addEventListener("click", () => goPage(lib.offset + PAGE_SIZE));
  $("lib-last").addEventListener("click", () => goPage(lastOffset()));
}

export let shownTrack = null;

function openTrack(track) {
  shownTrack = track;
  renderTrack(track);
  $("track-dialog").showModal();
}

export function renderTrack(tr) {
  $("track-title").textContent = tr.title;
  const art = $("track-art");
  art.replaceChildren(artworkImage(tr, "cover large"));
  const rows = [
    ["track.artist", tr.artist],
    ["track.albumArtist", tr.albumArtist],
    ["track.album", tr.album],
    ["track.year", tr.year ? String(tr.year) : ""], // a year, not a quantity: no digit grouping
    ["track.number", tr.trackNumber],
    ["track.disc", tr.discNumber],
    ["track.genre", tr.genre],
    ["track.composer", tr.composer],
    ["track.duration", formatDuration(tr.durationMs)],
    ["track.format", [tr.format, tr.audioCodec].filter(Boolean).join(" · ")],
    ["track.bitrate", tr.bitrate ? t("unit.kbps", tr.bitrate) : ""],
    ["track.sampleRate", tr.sampleRate ? t("unit.hz", tr.sampleRate) : ""],
    ["track.channels", tr.channels],
    ["track.gain", typeof tr.gainDb === "number" ? t("unit.db", tr.gainDb) : ""],
    ["track.content", tr.content ? t(`content.${tr.content}`) : ""],
    ["track.size", formatSize(tr.size)],
    ["track.path", tr.path],
    ["track.file", tr.file],
    ["track.comment", tr.comment],
    ["track.problem", tr.problem],
  ];
  $("track-info").replaceChildren(...infoRows(rows));
}

// The listing shown no longer holds after a scan or a removal of a folder.
export function libraryChanged() {
  state.loaded.library = false;
  lib.data = null;
  if (state.tab === "library") {
    state.loaded.library = true;
    loadLibrary();
  }
}
