// The Uploads tab: files and folders sent into a library, one file at a time,
// with their progress and where each one landed; on request the server
// arranges them by their tags.

import { $, ApiError, api, errorText, formatSize, h, query, setStatus, show, state, t } from "./core.js";
import { libraryChanged } from "./library.js";
import { sessionEnded } from "./session.js";

const TAG_FIELDS = ["artist", "albumArtist", "album", "genre", "year", "disc"];

const up = {
  libraries: null,
  error: null,
  following: false,
  items: [], // {file, path, library, params, state, sent, result, error}
  running: false,
  xhr: null,
  stopped: false,
  picked: false, // the library was chosen by hand
};

export function followUploads(on) {
  if (on === up.following) return;
  up.following = on;
  // The libraries may have changed in the Sources tab since.
  if (on) loadLibraries();
}

async function loadLibraries() {
  try {
    up.libraries = await api("GET", "/libraries");
    up.error = null;
  } catch (err) {
    up.error = err;
  }
  renderLibraries();
}

// Where files go unless a library is chosen: songs are what is sent most,
// so a music library, else a mixed one, else any but a film library.
function defaultLibrary(list) {
  return (
    list.find((l) => l.kind === "music") ||
    list.find((l) => l.kind === "mixed") ||
    list.find((l) => l.kind !== "video") ||
    list[0]
  );
}

const libraryLabel = (l) => `${l.path} (${t(`kind.${l.kind}`)})`;

function renderLibraries() {
  const select = $("upload-library");
  const before = select.value;
  const status = $("upload-libraries-status");
  setStatus(status, "");
  if (up.error) setStatus(status, errorText(up.error), "error");
  const list = up.libraries || [];
  select.replaceChildren(...list.map((l) => h("option", { value: l.id, text: libraryLabel(l) })));
  if (up.picked && list.some((l) => String(l.id) === before)) select.value = before;
  else if (list.length > 0) select.value = String(defaultLibrary(list).id);
  renderTarget();
  const none = !!up.libraries && list.length === 0;
  if (none) setStatus(status, t("up.noLibrary"));
  const usable = list.length > 0;
  select.disabled = !usable;
  $("upload-files").disabled = !usable;
  $("upload-drop").classList.toggle("disabled", !usable);
  $("upload-drop").setAttribute("aria-disabled", usable ? "false" : "true");
}

// Says which library the files go to, chosen or not.
function renderTarget() {
  const l = (up.libraries || []).find((x) => String(x.id) === $("upload-library").value);
  const target = $("upload-target");
  target.textContent = l ? t("up.target", libraryLabel(l)) : "";
  show(target, !!l);
}

export function renderUploads() {
  renderLibraries();
  renderItems();
}

// ---------------------------------------------------------------- Choosing files

// The options as they stand when files are chosen: later changes apply to
// files chosen later.
function currentOptions() {
  const library = (up.libraries || []).find((l) => String(l.id) === $("upload-library").value);
  const params = {};
  if ($("upload-arrange").checked) {
    // Tags alone make the server arrange: they go only with the option.
    params.arrange = "1";
    for (const name of TAG_FIELDS) {
      const v = $("upload-tags").querySelector(`[name="${name}"]`).value.trim();
      if (v) params[name] = v;
    }
    const pattern = $("upload-pattern").value.trim();
    if (pattern) params.pattern = pattern;
  }
  return { library, params };
}

function enqueue(files) {
  const { library, params } = currentOptions();
  if (!library || files.length === 0) return;
  for (const f of files) up.items.push({ file: f.file, path: f.path, library, params, state: "waiting", sent: 0 });
  renderItems();
  if (!up.running) sendAll();
}

// The files of a drop. Folders keep the relative paths of their files; a drop
// whose items give no file-system entry (a drop made by a script, or by an
// older browser) gives its files as they are.
function droppedFiles(dt) {
  const files = [...(dt.files || [])].map((file) => ({ file, path: file.webkitRelativePath || file.name }));
  const items = [...(dt.items || [])].filter((i) => i.kind === "file");
  const entries = items.map((i) => (typeof i.webkitGetAsEntry === "function" ? i.webkitGetAsEntry() : null));
  if (entries.length === 0 || entries.some((e) => !e)) return Promise.resolve(files);
  return Promise.all(entries.map((e) => walkEntry(e, true))).then((lists) => lists.flat());
}

function entryFile(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

function readAll(dir) {
  const reader = dir.createReader();
  const all = [];
  return new Promise((resolve, reject) => {
    const next = () =>
      reader.readEntries((batch) => {
        if (batch.length === 0) return resolve(all);
        all.push(...batch);
        next();
      }, reject);
    next();
  });
}

// A folder's files in name order; hidden files inside a dropped folder (such
// as a desktop's folder settings) are left behind, the server refuses them.
async function walkEntry(entry, top) {
  if (!top && entry.name.startsWith(".")) return [];
  const path = entry.fullPath.replace(/^\/+/, "");
  if (entry.isFile) {
    try {
      return [{ file: await entryFile(entry), path }];
    } catch {
      return [];
    }
  }
  let children = [];
  try {
    children = await readAll(entry);
  } catch {
    return [];
  }
  children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  const out = [];
  for (const c of children) out.push(...(await walkEntry(c, false)));
  return out;
}

// ---------------------------------------------------------------- Sending

async function sendAll() {
  up.running = true;
  up.stopped = false;
  renderItems();
  for (let item = next(); item && !up.stopped; item = next()) {
    await send(item);
    renderItems();
  }
  up.running = false;
  up.xhr = null;
  renderItems();
  // The library has new files, and the sources their counts.
  libraryChanged();
  state.loaded.sources = false;
  // Files chosen while a stop was on its way.
  if (next()) sendAll();
}

function next() {
  return up.items.find((i) => i.state === "waiting");
}

// One file, with XMLHttpRequest for its upload progress (fetch reports none).
function send(item) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    up.xhr = xhr;
    item.state = "sending";
    renderItems();
    const finish = (st) => {
      item.state = st;
      up.xhr = null;
      resolve();
    };
    const params = { path: item.path, ...item.params };
    xhr.open("PUT", `/api/v1/libraries/${encodeURIComponent(item.library.id)}/import${query(params)}`);
    if (state.token) xhr.setRequestHeader("Authorization", `Bearer ${state.token}`);
    xhr.upload.addEventListener("progress", (ev) => {
      item.sent = ev.loaded;
      updateProgress(item);
    });
    xhr.addEventListener("load", () => {
      let body = null;
      try {
        body = xhr.responseText ? JSON.parse(xhr.responseText) : null;
      } catch {
        body = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        item.result = body || {};
        item.sent = item.file.size;
        finish("done");
        return;
      }
      item.error = new ApiError(xhr.status, body, xhr.responseText.trim());
      if (xhr.status === 401) {
        // Signed out on the server: the rest would fail the same way.
        up.stopped = true;
        cancelWaiting();
        sessionEnded("login.expired");
      }
      finish("failed");
    });
    xhr.addEventListener("error", () => {
      item.error = new ApiError(0, null, "");
      finish("failed");
    });
    xhr.addEventListener("abort", () => finish("canceled"));
    xhr.send(item.file);
  });
}

function cancelWaiting() {
  for (const i of up.items) if (i.state === "waiting") i.state = "canceled";
}

function cancelAll() {
  up.stopped = true;
  cancelWaiting();
  if (up.xhr) up.xhr.abort();
  renderItems();
}

function clearFinished() {
  up.items = up.items.filter((i) => i.state === "waiting" || i.state === "sending");
  renderItems();
}

// ---------------------------------------------------------------- Rows

// The path where a file landed, from its library's folder.
function landedAt(item) {
  const p = (item.result && item.result.path) || "";
  const root = String(item.library.path || "").replace(/\/+$/, "");
  return root && p.startsWith(`${root}/`) ? p.slice(root.length + 1) : p;
}

function outcome(item) {
  if (item.state === "waiting") return h("p", { class: "upload-outcome muted", text: t("up.waiting") });
  if (item.state === "canceled") return h("p", { class: "upload-outcome muted", text: t("up.canceled") });
  if (item.state === "failed") return h("p", { class: "upload-outcome task-error", text: errorText(item.error) });
  if (item.state === "sending") return null;
  const r = item.result;
  const box = h("div", { class: "upload-outcome" });
  box.append(
    h(
      "p",
      {},
      h("span", { class: `badge ${r.arranged ? "ok" : ""}`, text: r.arranged ? t("up.arranged") : t("up.stored") }),
      " ",
      h("span", { class: "mono landed", text: landedAt(item) }),
    ),
  );
  const missing = Array.isArray(r.missing) ? r.missing : [];
  if (missing.length) {
    box.append(h("p", { class: "muted missing", text: t("up.missing", missing.map((m) => `{${m}}`).join(", ")) }));
  }
  return box;
}

function itemRow(item, index) {
  const bar = h("progress", { max: 1, value: 0, "aria-label": item.path });
  const row = h(
    "li",
    { class: `card upload state-${item.state}`, "data-upload": index, "data-state": item.state },
    h(
      "div",
      { class: "upload-head" },
      h("span", { class: "upload-name mono", text: item.path }),
      h("span", { class: "meta", text: formatSize(item.file.size) }),
    ),
    item.state === "sending" ? h("div", { class: "task-progress" }, bar, h("span", { class: "progress-text" })) : null,
    outcome(item),
  );
  item.row = row;
  updateProgress(item);
  return row;
}

function updateProgress(item) {
  const row = item.row;
  if (!row) return;
  const bar = row.querySelector("progress");
  if (!bar) return;
  const size = item.file.size || 1;
  bar.value = Math.min(1, item.sent / size);
  row.querySelector(".progress-text").textContent = t("up.percent", Math.floor((100 * item.sent) / size));
}

function renderItems() {
  const list = $("upload-list");
  list.replaceChildren(...up.items.map(itemRow));
  const done = up.items.filter((i) => i.state === "done").length;
  const failed = up.items.filter((i) => i.state === "failed").length;
  const left = up.items.filter((i) => i.state === "waiting" || i.state === "sending").length;
  let text = "";
  if (up.items.length) {
    const parts = [t("up.countDone", done)];
    if (failed) parts.push(t("up.countFailed", failed));
    if (left) parts.push(t("up.countLeft", left));
    text = parts.join(" · ");
  }
  $("upload-summary").textContent = text;
  show($("upload-cancel"), up.running);
  show($("upload-clear"), !up.running && up.items.length > 0);
}

// ---------------------------------------------------------------- Set-up

export function setupUploads() {
  const drop = $("upload-drop");
  const usable = () => !drop.classList.contains("disabled");
  const hasFiles = (ev) => ev.dataTransfer && [...(ev.dataTransfer.types || [])].includes("Files");
  drop.addEventListener("dragover", (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = usable() ? "copy" : "none";
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", (ev) => {
    if (!drop.contains(ev.relatedTarget)) drop.classList.remove("over");
  });
  drop.addEventListener("drop", (ev) => {
    ev.preventDefault();
    drop.classList.remove("over");
    if (!usable() || !ev.dataTransfer) return;
    // The drop's items are readable only during the event: taken now.
    droppedFiles(ev.dataTransfer).then(enqueue);
  });
  // A file dropped beside the zone would replace the page with the file.
  for (const type of ["dragover", "drop"]) {
    document.addEventListener(type, (ev) => {
      if (hasFiles(ev) && !drop.contains(ev.target)) ev.preventDefault();
    });
  }
  $("upload-files").addEventListener("change", (ev) => {
    const input = ev.currentTarget;
    const files = [...input.files].map((file) => ({ file, path: file.webkitRelativePath || file.name }));
    input.value = "";
    enqueue(files);
  });
  $("upload-library").addEventListener("change", () => {
    up.picked = true;
    renderTarget();
  });
  const arrange = $("upload-arrange");
  arrange.addEventListener("change", () => show($("upload-tags"), arrange.checked));
  show($("upload-tags"), arrange.checked);
  $("upload-cancel").addEventListener("click", cancelAll);
  $("upload-clear").addEventListener("click", clearFinished);
}

