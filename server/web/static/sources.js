// The Sources tab: the library's folders, their scans, and the browser of the
// server's folders that adds one.

import {
  $,
  api,
  busy,
  confirmAction,
  dismissToast,
  errorText,
  formError,
  formatDate,
  formatNumber,
  formatSeconds,
  h,
  messageText,
  query,
  setStatus,
  show,
  t,
  toast,
} from "./core.js";
import { libraryChanged } from "./library.js";

// ---------------------------------------------------------------- Sources

const sources = {
  list: null,
  error: null,
  scanning: new Set(), // library ids
  results: new Map(), // library id → {result} or {error}
};

export async function loadSources() {
  try {
    sources.list = await api("GET", "/libraries");
    sources.error = null;
  } catch (err) {
    sources.error = err;
  }
  renderSources();
}

export function renderSources() {
  const box = $("src-list");
  const status = $("src-status");
  box.replaceChildren();
  setStatus(status, "");
  if (sources.error) setStatus(status, errorText(sources.error), "error");
  if (!sources.list) {
    if (!sources.error) setStatus(status, t("loading"));
    return;
  }
  if (sources.list.length === 0) {
    box.append(h("p", { class: "empty", text: t("src.empty") }));
    return;
  }
  for (const l of sources.list) box.append(sourceCard(l));
}

function sourceCard(l) {
  const scanning = sources.scanning.has(l.id);
  const scan = h("button", {
    type: "button",
    class: "primary small",
    text: scanning ? t("src.scanning") : t("src.scan"),
    onclick: () => scanLibrary(l),
  });
  if (scanning) busy(scan, true);
  const remove = h("button", {
    type: "button",
    class: "ghost small danger-text",
    text: t("src.remove"),
    onclick: () => removeLibrary(l),
  });
  remove.disabled = scanning;
  const card = h(
    "article",
    { class: "card source", "data-library": l.id },
    h(
      "div",
      { class: "source-main" },
      h("p", { class: "source-path mono", text: l.path }),
      h(
        "p",
        { class: "meta" },
        h("span", { class: `badge kind-${l.kind}`, text: t(`kind.${l.kind}`) }),
        h("span", { text: t("src.tracks", l.trackCount || 0) }),
        h("span", { text: l.lastScan ? t("src.lastScan", formatDate(l.lastScan, true)) : t("src.never") }),
      ),
    ),
    h("div", { class: "actions" }, scan, remove),
  );
  // Every folder never scanned is offered its first scan, until one is
  // asked for here (a failed one says so in its report).
  if (!l.lastScan && !scanning && !sources.results.has(l.id)) {
    card.append(
      h(
        "div",
        { class: "scan-offer", role: "status" },
        h("p", { text: t("src.scanOffer") }),
        h("button", { type: "button", class: "primary small", text: t("src.scanNow"), onclick: () => scanLibrary(l) }),
      ),
    );
  }
  const res = sources.results.get(l.id);
  if (res) card.append(scanReport(res));
  return card;
}

// The report of a scan: its counts and the files that failed. Also shown for
// a scan that ran as a task.
export function scanReport(res) {
  if (res.error) return h("p", { class: "scan-report error", role: "alert", text: t("scan.error", errorText(res.error)) });
  const r = res.result;
  const stat = (key, n, cls) =>
    h("span", { class: `stat ${cls || ""}` }, h("strong", { text: formatNumber(n || 0) }), " ", h("span", { text: t(key) }));
  const box = h(
    "div",
    { class: "scan-report", role: "status" },
    h("p", { class: "scan-title", text: t("scan.done", formatSeconds(r.durationMs)) }),
    h(
      "p",
      { class: "stats" },
      stat("scan.added", r.added),
      stat("scan.updated", r.updated),
      stat("scan.removed", r.removed),
      stat("scan.failed", r.failed, r.failed ? "bad" : ""),
    ),
  );
  const errors = Array.isArray(r.errors) ? r.errors : [];
  if (errors.length) {
    const msgs = Array.isArray(r.errorsMsg) ? r.errorsMsg : [];
    box.append(
      h("p", { class: "scan-errors-title", text: t("scan.errors") }),
      h("ul", { class: "scan-errors mono" }, errors.map((fr, i) => h("li", { text: messageText(fr, msgs[i]) }))),
    );
    if (r.failed > errors.length) box.append(h("p", { class: "muted", text: t("scan.more", r.failed - errors.length) }));
  }
  return box;
}

async function scanLibrary(l) {
  sources.scanning.add(l.id);
  sources.results.delete(l.id);
  renderSources();
  try {
    const result = await api("POST", `/libraries/${l.id}/scan`);
    sources.results.set(l.id, { result });
  } catch (err) {
    sources.results.set(l.id, { error: err });
  } finally {
    sources.scanning.delete(l.id);
  }
  // "Folder added: scan it…" is answered once the scan has run.
  dismissToast(t("src.added"));
  // The track counts and the library tab change with a scan.
  libraryChanged();
  await loadSources();
}

function removeLibrary(l) {
  confirmAction(t("src.removeConfirm", l.path), t("src.remove"), async () => {
    await api("DELETE", `/libraries/${l.id}`);
    sources.results.delete(l.id);
    toast(t("src.removed"));
    libraryChanged();
    await loadSources();
  });
}

// ---------------------------------------------------------------- Folder browser

const fs = {
  listing: null, // answer of /fs for the current folder (roots only at first)
  roots: [],
  error: null,
};

function openFolderBrowser() {
  const d = $("fs-dialog");
  formError(d, "");
  d.showModal();
  browse(fs.listing && fs.listing.path ? fs.listing.path : "");
}

async function browse(path) {
  const d = $("fs-dialog");
  formError(d, "");
  try {
    const listing = await api("GET", `/fs${query({ path })}`);
    fs.listing = listing;
    fs.roots = listing.roots || [];
  } catch (err) {
    formError(d, errorText(err));
    if (!fs.listing) fs.listing = { roots: [], folders: [] };
  }
  renderFolders();
}

function rootName(r) {
  if (r.name === "Dossier personnel") return t("root.home");
  if (r.name === "Racine") return t("root.root");
  return r.name;
}

export function renderFolders() {
  const listing = fs.listing || { folders: [] };
  $("fs-roots").replaceChildren(
    ...fs.roots.map((r) =>
      h("button", {
        type: "button",
        class: `chip${listing.path === r.path ? " selected" : ""}`,
        title: r.path,
        text: rootName(r),
        onclick: () => browse(r.path),
      }),
    ),
  );
  const path = listing.path || "";
  const input = $("fs-path");
  if (document.activeElement !== input || !input.value) input.value = path;
  $("fs-up").disabled = !listing.parent;
  $("fs-choose").disabled = !path;
  const list = $("fs-list");
  list.replaceChildren();
  const note = $("fs-note");
  if (!path) {
    note.textContent = t("fs.pick");
    show(note, true);
    return;
  }
  const folders = listing.folders || [];
  if (folders.length === 0) list.append(h("li", { class: "empty", text: t("fs.empty") }));
  const frag = document.createDocumentFragment();
  for (const f of folders) {
    frag.append(
      h(
        "li",
        {},
        h(
          "button",
          { type: "button", class: "folder", title: f.path, onclick: () => browse(f.path) },
          h("span", { class: "folder-icon", "aria-hidden": "true" }),
          h("span", { class: "folder-name", text: f.name }),
        ),
      ),
    );
  }
  list.append(frag);
  list.scrollTop = 0;
  note.textContent = listing.truncated ? t("fs.truncated") : "";
  show(note, !!listing.truncated);
}

async function addChosenFolder() {
  const d = $("fs-dialog");
  const path = fs.listing && fs.listing.path;
  if (!path) return;
  const button = $("fs-choose");
  busy(button, true);
  formError(d, "");
  try {
    const before = (sources.list || []).map((l) => l.id);
    const l = await api("POST", "/libraries", { path, kind: $("fs-kind").value });
    d.close();
    const fresh = !before.includes(l.id);
    toast(fresh ? t("src.added") : t("src.already"));
    await loadSources();
    const card = document.querySelector(`[data-library="${CSS.escape(String(l.id))}"]`);
    if (card) {
      card.scrollIntoView({ block: "nearest" });
      const offer = card.querySelector(".scan-offer button");
      if (offer) offer.focus();
    }
  } catch (err) {
    formError(d, errorText(err));
  } finally {
    busy(button, false);
    $("fs-choose").disabled = !(fs.listing && fs.listing.path);
  }
}

export function setupSources() {
  $("src-add").addEventListener("click", openFolderBrowser);
  $("fs-up").addEventListener("click", () => fs.listing && fs.listing.parent && browse(fs.listing.parent));
  $("fs-path-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const p = $("fs-path").value.trim();
    if (p) browse(p);
  });
  $("fs-choose").addEventListener("click", addChosenFolder);
}
