// The gallery dialog of an album or an artist: its pictures in the user's
// order, moved up or down, hidden (the online cover and the artist photo
// rejected), the preferences forgotten; for an artist also the photo
// candidates found online and an upload of a photo.

import {
  $,
  ApiError,
  api,
  busy,
  confirmAction,
  errorText,
  formError,
  formatSize,
  h,
  pictureURL,
  query,
  setStatus,
  show,
  state,
  t,
  toast,
} from "./core.js";

const gl = { artist: "", album: "", list: null, seq: 0, onChange: null };

// target: {artist, album}; an empty album opens the artist's gallery.
// onChange runs after every change, so that the pictures shown elsewhere
// follow.
export function openGallery(target, onChange) {
  Object.assign(gl, { artist: target.artist || "", album: target.album || "", list: null, onChange });
  const d = $("gallery-dialog");
  formError(d, "");
  renderGalleryTitle();
  $("gallery-list").replaceChildren();
  show($("gallery-photos"), !gl.album);
  $("gallery-candidates").replaceChildren();
  $("photo-upload").value = "";
  if (!d.open) d.showModal();
  loadGallery();
  if (!gl.album) loadCandidates();
}

function renderGalleryTitle() {
  $("gallery-title").textContent = gl.album ? t("gl.albumTitle", gl.album) : t("gl.artistTitle", gl.artist);
}

function galleryQuery() {
  return query({ artist: gl.artist, album: gl.album });
}

async function loadGallery() {
  const seq = ++gl.seq;
  setStatus($("gallery-status"), t("loading"));
  try {
    const list = await api("GET", `/images${galleryQuery()}`);
    if (seq === gl.seq) showList(list);
  } catch (err) {
    if (seq === gl.seq) setStatus($("gallery-status"), errorText(err), "error");
  }
}

function showList(list) {
  gl.list = list;
  renderGallery();
}

export function renderGallery() {
  if (!$("gallery-dialog").open) return;
  renderGalleryTitle();
  const list = gl.list;
  if (!list) return;
  const images = list.images || [];
  const parts = [t("gl.count", images.length)];
  if (list.hidden) parts.push(t("gl.hidden", list.hidden));
  if (list.custom) parts.push(t("gl.custom"));
  setStatus($("gallery-status"), parts.join(" · "));
  $("gallery-reset").disabled = !list.custom && !list.hidden;
  $("gallery-list").replaceChildren(...images.map((img, i) => pictureItem(img, i, images.length)));
}

function pictureItem(img, i, n) {
  const rejects = img.kind === "online" || img.kind === "photo";
  const dims = img.width && img.height ? `${img.width} × ${img.height}` : "";
  const pic = h("img", { class: "gallery-pic", alt: img.label || t(`gl.kind.${img.kind}`), loading: "lazy", src: pictureURL(img.url) });
  return h(
    "li",
    { class: "gallery-item", "data-image-id": img.id, "data-kind": img.kind },
    pic,
    h(
      "div",
      { class: "gallery-text" },
      h("span", { class: "badge", text: t(`gl.kind.${img.kind}`) }),
      img.label ? h("span", { class: "gallery-label", text: img.label }) : null,
      h("span", { class: "meta", text: [dims, formatSize(img.size)].filter(Boolean).join(" · ") }),
    ),
    h(
      "div",
      { class: "gallery-actions" },
      h("button", {
        type: "button",
        class: "ghost small",
        "data-action": "up",
        "aria-label": t("gl.up"),
        text: "↑",
        disabled: i === 0,
        onclick: (ev) => move(img.id, -1, ev.currentTarget),
      }),
      h("button", {
        type: "button",
        class: "ghost small",
        "data-action": "down",
        "aria-label": t("gl.down"),
        text: "↓",
        disabled: i === n - 1,
        onclick: (ev) => move(img.id, 1, ev.currentTarget),
      }),
      h("button", {
        type: "button",
        class: `ghost small${rejects ? " danger-text" : ""}`,
        "data-action": "hide",
        text: t(rejects ? "gl.reject" : "gl.hide"),
        onclick: (ev) => hide(img, rejects, ev.currentTarget),
      }),
    ),
  );
}

async function change(run, button) {
  const d = $("gallery-dialog");
  formError(d, "");
  if (button) busy(button, true);
  try {
    showList(await run());
    if (gl.onChange) gl.onChange();
  } catch (err) {
    formError(d, errorText(err));
  } finally {
    if (button) busy(button, false);
  }
}

function move(id, by, button) {
  const ids = (gl.list.images || []).map((x) => x.id);
  const i = ids.indexOf(id);
  const j = i + by;
  if (i < 0 || j < 0 || j >= ids.length) return;
  [ids[i], ids[j]] = [ids[j], ids[i]];
  change(() => api("PUT", "/images/order", { artist: gl.artist, album: gl.album, ids }), button);
}

function hide(img, rejects, button) {
  const run = () => api("POST", "/images/remove", { artist: gl.artist, album: gl.album, id: img.id });
  if (!rejects) {
    change(run, button);
    return;
  }
  const text = img.kind === "online" ? t("gl.rejectCover") : t("gl.rejectPhoto", gl.artist);
  confirmAction(text, t("gl.reject"), async () => {
    showList(await run());
    if (gl.onChange) gl.onChange();
  });
}

function reset() {
  change(() => api("DELETE", `/images/prefs${galleryQuery()}`), $("gallery-reset"));
}

// ---------------------------------------------------------------- Artist photos

async function loadCandidates() {
  const seq = gl.seq;
  const status = $("gallery-candidates-status");
  setStatus(status, t("loading"));
  let list;
  try {
    list = (await api("GET", `/artists/image/candidates${query({ name: gl.artist })}`)) || [];
  } catch (err) {
    if (seq === gl.seq) setStatus(status, errorText(err), "error");
    return;
  }
  if (seq !== gl.seq) return;
  setStatus(status, list.length ? "" : t("gl.noCandidates"));
  // Their pictures are on other sites, which the page's policy keeps out:
  // each is named with its source.
  $("gallery-candidates").replaceChildren(
    ...list.map((c) =>
      h(
        "li",
        { class: "candidate", "data-source": c.source },
        h(
          "div",
          { class: "gallery-text" },
          h("span", { class: "badge", text: c.source }),
          h("span", { class: "gallery-label", text: c.name }),
          c.detail ? h("span", { class: "meta", text: c.detail }) : null,
        ),
        h("button", {
          type: "button",
          class: "ghost small",
          "data-action": "choose",
          text: t("gl.choose"),
          onclick: (ev) => choose(c, ev.currentTarget),
        }),
      ),
    ),
  );
}

async function choose(c, button) {
  const d = $("gallery-dialog");
  formError(d, "");
  busy(button, true);
  try {
    await api("POST", "/artists/image", { name: gl.artist, url: c.url, source: c.source });
    toast(t("gl.photoSet"));
    await loadGallery();
    if (gl.onChange) gl.onChange();
  } catch (err) {
    formError(d, errorText(err));
  } finally {
    busy(button, false);
  }
}

async function upload() {
  const input = $("photo-upload");
  const file = input.files && input.files[0];
  if (!file) return;
  const d = $("gallery-dialog");
  formError(d, "");
  try {
    const res = await fetch(`/api/v1/artists/image${query({ name: gl.artist })}`, {
      method: "PUT",
      headers: { Authorization: `Bearer ${state.token}`, "Content-Type": file.type || "application/octet-stream" },
      body: file,
      cache: "no-store",
    });
    if (!res.ok) {
      const text = await res.text();
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
      throw new ApiError(res.status, body, text.trim());
    }
    toast(t("gl.photoSet"));
    input.value = "";
    await loadGallery();
    if (gl.onChange) gl.onChange();
  } catch (err) {
    formError(d, err instanceof ApiError ? errorText(err) : t("err.network"));
  }
}

export function setupGallery() {
  $("gallery-reset").addEventListener("click", reset);
  $("photo-upload").addEventListener("change", upload);
}
