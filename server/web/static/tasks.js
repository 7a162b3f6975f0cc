// The Tasks tab: the queue of background tasks, followed while the tab is
// open, and the journal of changes with their undo.

import {
  $,
  api,
  confirmAction,
  errorText,
  formatDate,
  h,
  messageText,
  query,
  setStatus,
  state,
  t,
} from "./core.js";
import { libraryChanged } from "./library.js";
import { scanReport } from "./sources.js";

// ---------------------------------------------------------------- Task queue

const TASK_LIMIT = 100;
const JOURNAL_LIMIT = 100;
const BUSY_EVERY_MS = 1000; // a task queued or running: its progress
const IDLE_EVERY_MS = 5000; // nothing queued: tasks queued elsewhere
const WAIT_S = 30;
const ENDED = ["done", "failed", "canceled"];

const tq = {
  list: null,
  error: null,
  seq: 0,
  timer: 0,
  following: false,
  // The one waiting request on the running task, so that its end shows at once.
  wait: null, // AbortController
  waitId: 0,
};

// Whether the list is followed: the tab is open on an administrator's page.
function shown() {
  return tq.following && state.view === "admin" && state.tab === "tasks";
}

// Called when the Tasks tab is opened or left; nothing is asked of the server
// while the tab is closed.
export function followTasks(on) {
  if (on === tq.following) return;
  tq.following = on;
  clearTimeout(tq.timer);
  stopWaiting();
  if (on) {
    refreshTasks();
    loadJournal();
  }
}

function stopWaiting() {
  if (tq.wait) tq.wait.abort();
  tq.wait = null;
  tq.waitId = 0;
}

async function refreshTasks() {
  clearTimeout(tq.timer);
  if (!shown()) return;
  const seq = ++tq.seq;
  let list = null;
  let error = null;
  try {
    list = await api("GET", `/tasks${query({ limit: TASK_LIMIT })}`);
  } catch (err) {
    error = err;
  }
  if (seq !== tq.seq || !shown()) return;
  if (list) {
    if (tq.list && endedSince(tq.list, list)) taskEnded();
    tq.list = list;
  }
  tq.error = error;
  renderTasks();
  waitForRunning();
  const busy = (tq.list || []).some((x) => x.state === "queued" || x.state === "running");
  tq.timer = setTimeout(refreshTasks, busy ? BUSY_EVERY_MS : IDLE_EVERY_MS);
}

// Keeps one waiting request on the running task: the server answers it as
// soon as the task ends, and the list is read again at once.
function waitForRunning() {
  const running = (tq.list || []).find((x) => x.state === "running");
  const id = running ? running.id : 0;
  if (id === tq.waitId) return;
  stopWaiting();
  if (!id) return;
  const ctl = new AbortController();
  tq.wait = ctl;
  tq.waitId = id;
  api("GET", `/tasks/${encodeURIComponent(id)}${query({ wait: WAIT_S })}`, undefined, ctl.signal)
    .then((task) => {
      if (ctl.signal.aborted) return;
      tq.wait = null;
      tq.waitId = 0;
      if (task && ENDED.includes(task.state)) refreshTasks();
    })
    .catch(() => {
      if (ctl.signal.aborted) return;
      tq.wait = null;
      tq.waitId = 0;
    });
}

// Whether a task of the list read before has ended since, or one that was
// not listed then has come and gone.
function endedSince(before, after) {
  const was = new Map(before.map((x) => [x.id, x.state]));
  return after.some((x) => ENDED.includes(x.state) && !ENDED.includes(was.get(x.id)));
}

// A task that ends may have changed the library and written to the journal.
function taskEnded() {
  loadJournal();
  libraryChanged();
  state.loaded.sources = false;
}

function taskTitle(task) {
  return messageText(task.title, task.titleMsg);
}

const STATE_BADGE = { queued: "", running: "accent", done: "ok", failed: "bad", canceled: "warn" };

export function renderTasks() {
  const box = $("tasks-list");
  const status = $("tasks-status");
  setStatus(status, "");
  if (tq.error) setStatus(status, errorText(tq.error), "error");
  if (!tq.list) {
    box.replaceChildren();
    if (!tq.error) setStatus(status, t("loading"));
    return;
  }
  if (tq.list.length === 0) {
    box.replaceChildren(h("p", { class: "empty", text: t("tq.empty") }));
    return;
  }
  // Rows that did not change stay in place, so that a button under the
  // pointer is not replaced every second; the running task's progress is
  // updated inside its row.
  const old = new Map();
  for (const row of box.querySelectorAll("[data-task-id]")) old.set(row.dataset.taskId, row);
  const rows = tq.list.map((task) => {
    const key = rowKey(task);
    const row = old.get(String(task.id));
    if (row && row.dataset.key === key) {
      setProgress(row, task);
      return row;
    }
    return taskRow(task, key);
  });
  box.replaceChildren(...rows);
}

function rowKey(task) {
  const { done, total, ...rest } = task;
  return `${state.lang}|${total > 0 ? 1 : 0}|${JSON.stringify(rest)}`;
}

function taskRow(task, key) {
  const meta = [t("tq.created", formatDate(task.created, true))];
  if (task.started) meta.push(t("tq.started", formatDate(task.started, true)));
  if (task.finished) meta.push(t("tq.finished", formatDate(task.finished, true)));
  if (task.user) meta.push(t("tq.user", task.user));
  const row = h(
    "article",
    { class: `card task state-${task.state}`, "data-task-id": task.id, "data-state": task.state },
    h(
      "div",
      { class: "task-main" },
      h(
        "p",
        { class: "task-head" },
        h("span", { class: "task-title", text: taskTitle(task) }),
        h("span", { class: `badge ${STATE_BADGE[task.state] || ""}`, text: t(`tq.state.${task.state}`) }),
        task.state === "queued" && task.position
          ? h("span", { class: "task-position", text: t("tq.position", task.position) })
          : null,
      ),
      h("p", { class: "meta" }, meta.map((m) => h("span", { text: m }))),
    ),
  );
  const main = row.firstChild;
  if (task.state === "running" || (task.total > 0 && task.state !== "queued")) {
    main.append(
      h("div", { class: "task-progress" }, h("progress", {}), h("span", { class: "progress-text" })),
    );
    setProgress(row, task);
  }
  if (task.error) main.append(h("p", { class: "task-error", text: messageText(task.error, task.errorMsg) }));
  const actions = h("div", { class: "actions" });
  if (task.state === "queued" || task.state === "running") {
    actions.append(
      h("button", {
        type: "button",
        class: "ghost small danger-text",
        "data-action": "cancel",
        text: t("tq.cancel"),
        onclick: (ev) => cancelTask(task, ev.currentTarget),
      }),
    );
  }
  if (hasResult(task)) {
    actions.append(
      h("button", {
        type: "button",
        class: "ghost small",
        "data-action": "result",
        text: t("tq.result"),
        onclick: () => showResult(task),
      }),
    );
  }
  if (actions.childElementCount) row.append(actions);
  row.dataset.key = key;
  return row;
}

function setProgress(row, task) {
  const bar = row.querySelector("progress");
  if (!bar) return;
  const text = row.querySelector(".progress-text");
  if (task.total > 0) {
    bar.max = task.total;
    bar.value = Math.min(task.done, task.total);
    text.textContent = t("tq.progress", task.done, task.total);
  } else {
    // No total yet: an indeterminate bar.
    bar.removeAttribute("value");
    text.textContent = task.done > 0 ? t("tq.doneCount", task.done) : "";
  }
  bar.setAttribute("aria-label", text.textContent || t("tq.state.running"));
}

// A task that ended with an answer (a cancelled running task keeps what its
// operation answered when it stopped early).
function hasResult(task) {
  return (task.state === "done" || task.state === "canceled") && !!task.status;
}

async function cancelTask(task, button) {
  button.disabled = true;
  try {
    await api("DELETE", `/tasks/${encodeURIComponent(task.id)}`);
  } catch (err) {
    setStatus($("tasks-status"), errorText(err), "error");
  }
  refreshTasks();
}

// ---------------------------------------------------------------- Results

let shownResult = null; // {task} or {task, error}

async function showResult(task) {
  shownResult = { task: null, title: taskTitle(task) };
  renderResult();
  $("task-result").showModal();
  try {
    shownResult.task = await api("GET", `/tasks/${encodeURIComponent(task.id)}`);
  } catch (err) {
    shownResult.error = err;
  }
  renderResult();
}

export function renderResult() {
  if (!shownResult || !$("task-result").open) return;
  const { task, error } = shownResult;
  $("task-result-title").textContent = task ? taskTitle(task) : shownResult.title;
  const body = $("task-result-body");
  if (error) {
    body.replaceChildren(h("p", { class: "form-error", text: errorText(error) }));
    return;
  }
  if (!task) {
    body.replaceChildren(h("p", { class: "muted", text: t("loading") }));
    return;
  }
  body.replaceChildren(...resultView(task));
}

function resultView(task) {
  const r = task.result;
  if (task.resultTruncated) return [h("p", { class: "muted", text: t("tq.truncated") })];
  if (r === undefined || r === null) return [h("p", { class: "muted", text: t("tq.noResult") })];
  if (task.kind === "scan" && typeof r === "object" && "added" in r) return [scanReport({ result: r })];
  if (typeof r === "object" && Array.isArray(r.items)) return movesView(r);
  if (typeof r === "object" && Array.isArray(r.tracks)) return editView(r);
  if (typeof r === "object" && typeof r.applied === "number") return planView(r);
  return [h("pre", { class: "result-json mono", text: JSON.stringify(r, null, 2) })];
}

function failureList(items, label) {
  if (!items.length) return [];
  return [
    h("p", { class: "scan-errors-title", text: t("tq.failures") }),
    h(
      "ul",
      { class: "scan-errors" },
      items.map((f) => h("li", { text: t("tq.failure", label(f), messageText(f.error, f.errorMsg)) })),
    ),
  ];
}

// An edit, a rename, paths from tags or tags from paths: the tracks as they
// are now, and those that failed.
function editView(r) {
  const errors = Array.isArray(r.errors) ? r.errors : [];
  const out = [h("p", { class: "scan-title", text: t("tq.tracks", r.tracks.length) })];
  if (r.tracks.length) {
    out.push(
      h(
        "ul",
        { class: "result-tracks" },
        r.tracks.map((tr) =>
          h(
            "li",
            {},
            h("span", { class: "name", text: tr.title || tr.path || "" }),
            h("span", { class: "meta", text: [tr.artist, tr.album].filter(Boolean).join(" — ") }),
          ),
        ),
      ),
    );
  }
  return out.concat(failureList(errors, (f) => t("tq.track", f.id)));
}

// Paths from tags: each track's move, from its path to the proposed one,
// with what became of it, like a scan's report.
function movesView(r) {
  const applied = r.result && typeof r.result === "object";
  const errors = applied && Array.isArray(r.result.errors) ? r.result.errors : [];
  const failed = new Map(errors.map((f) => [f.id, f]));
  const statusText = (it) => {
    if (failed.has(it.id)) return t("tq.move.failed");
    if (it.status === "move") return t(applied ? "tq.move.moved" : "tq.move.planned");
    if (it.status === "missing") return t("tq.move.missing", (it.missing || []).join(", "));
    if (["same", "conflict", "part"].includes(it.status)) return t(`tq.move.${it.status}`);
    return it.status || "";
  };
  const moved = r.items.filter((it) => it.status === "move" && !failed.has(it.id)).length;
  const out = [h("p", { class: "scan-title", text: t(applied ? "tq.moves" : "tq.movesPlanned", moved) })];
  if (r.items.length) {
    out.push(
      h(
        "ul",
        { class: "result-moves" },
        r.items.map((it) =>
          h(
            "li",
            { "data-status": failed.has(it.id) ? "failed" : it.status || "" },
            h("span", { class: "move-from mono", text: it.current || "" }),
            h("span", { class: "move-to mono", text: it.proposed ? `→ ${it.proposed}` : "" }),
            h("span", { class: "move-status meta", text: statusText(it) }),
          ),
        ),
      ),
    );
  }
  return out.concat(failureList(errors, (f) => t("tq.track", f.id)));
}

function planView(r) {
  const errors = Array.isArray(r.errors) ? r.errors : [];
  const out = [h("p", { class: "scan-title", text: t("tq.applied", r.applied) })];
  return out.concat(failureList(errors, (f) => t("tq.action", (f.index || 0) + 1)));
}

// ---------------------------------------------------------------- Journal

const jr = {
  list: null,
  error: null,
  seq: 0,
  open: new Map(), // batch id → {detail} | {error} | {} while loading
  reports: new Map(), // batch id → the answer of its undo
};

async function loadJournal() {
  const seq = ++jr.seq;
  try {
    const list = await api("GET", `/journal${query({ limit: JOURNAL_LIMIT })}`);
    if (seq !== jr.seq) return;
    jr.list = list;
    jr.error = null;
  } catch (err) {
    if (seq !== jr.seq) return;
    jr.error = err;
  }
  renderJournal();
}

const KINDS = ["tags", "move", "file", "trash", "remove", "playlist", "radio_add", "radio_remove"];
const SOURCES = ["manual", "import", "assistant", "autotag"];

function countsText(counts) {
  const parts = [];
  const entries = Object.entries(counts || {});
  entries.sort((a, b) => {
    const ia = KINDS.indexOf(a[0]);
    const ib = KINDS.indexOf(b[0]);
    return (ia < 0 ? KINDS.length : ia) - (ib < 0 ? KINDS.length : ib);
  });
  for (const [kind, n] of entries) {
    parts.push(KINDS.includes(kind) ? t(`jr.kind.${kind}`, n) : t("jr.kindOther", kind, n));
  }
  return parts.join(" · ");
}

export function renderJournal() {
  const box = $("journal-list");
  const status = $("journal-status");
  box.replaceChildren();
  setStatus(status, "");
  if (jr.error) setStatus(status, errorText(jr.error), "error");
  if (!jr.list) {
    if (!jr.error) setStatus(status, t("loading"));
    return;
  }
  if (jr.list.length === 0) {
    box.append(h("p", { class: "empty", text: t("jr.empty") }));
    return;
  }
  for (const b of jr.list) box.append(batchRow(b));
}

function batchRow(b) {
  const title = messageText(b.title, b.titleMsg);
  const source = SOURCES.includes(b.source) ? t(`jr.source.${b.source}`) : b.source;
  const meta = [formatDate(b.created, true), source, countsText(b.counts)].filter(Boolean);
  const opened = jr.open.get(b.id);
  const toggle = h("button", {
    type: "button",
    class: "ghost small",
    "data-action": "entries",
    "aria-expanded": opened ? "true" : "false",
    text: opened ? t("jr.hide") : t("jr.show"),
    onclick: () => toggleBatch(b),
  });
  const actions = h("div", { class: "actions" }, toggle);
  if (!b.undone) {
    actions.append(
      h("button", {
        type: "button",
        class: "ghost small danger-text",
        "data-action": "undo",
        text: t("jr.undo"),
        onclick: () => undoBatch(b, title),
      }),
    );
  }
  const row = h(
    "article",
    { class: "card batch", "data-batch-id": b.id },
    h(
      "div",
      { class: "batch-main" },
      h(
        "p",
        { class: "task-head" },
        h("span", { class: "task-title", text: title }),
        b.undone ? h("span", { class: "badge warn", text: t("jr.undoneBadge") }) : null,
      ),
      h("p", { class: "meta" }, meta.map((m) => h("span", { text: m }))),
      b.undone ? h("p", { class: "meta undone", text: t("jr.undoneAt", formatDate(b.undone, true)) }) : null,
    ),
    actions,
  );
  const report = jr.reports.get(b.id);
  if (report) row.append(undoReport(report));
  if (opened) row.append(entriesView(opened));
  return row;
}

function entriesView(opened) {
  if (opened.error) return h("p", { class: "batch-entries form-error", text: errorText(opened.error) });
  if (!opened.detail) return h("p", { class: "batch-entries muted", text: t("loading") });
  const entries = opened.detail.entries || [];
  if (entries.length === 0) return h("p", { class: "batch-entries muted", text: t("jr.noEntries") });
  return h(
    "ul",
    { class: "batch-entries" },
    entries.map((e) =>
      h("li", { "data-kind": e.kind }, h("span", { text: messageText(e.description, e.descriptionMsg) })),
    ),
  );
}

function undoReport(r) {
  const errors = Array.isArray(r.errors) ? r.errors : [];
  const msgs = Array.isArray(r.errorsMsg) ? r.errorsMsg : [];
  const box = h(
    "div",
    { class: "undo-report", role: "status" },
    h("p", { class: "scan-title", text: t("jr.undone", r.undone || 0) }),
  );
  if (errors.length) {
    box.append(
      h("p", { class: "scan-errors-title", text: t("jr.notUndone") }),
      h("ul", { class: "scan-errors" }, errors.map((fr, i) => h("li", { text: messageText(fr, msgs[i]) }))),
    );
  }
  return box;
}

async function toggleBatch(b) {
  if (jr.open.has(b.id)) {
    jr.open.delete(b.id);
    renderJournal();
    return;
  }
  const opened = {};
  jr.open.set(b.id, opened);
  renderJournal();
  try {
    opened.detail = await api("GET", `/journal/${encodeURIComponent(b.id)}`);
  } catch (err) {
    opened.error = err;
  }
  if (jr.open.get(b.id) === opened) renderJournal();
}

function undoBatch(b, title) {
  confirmAction(t("jr.undoConfirm", title), t("jr.undo"), async () => {
    const r = await api("POST", `/journal/${encodeURIComponent(b.id)}/undo`);
    jr.reports.set(b.id, r || {});
    // The entries' descriptions follow the tracks as they are now.
    if (jr.open.has(b.id)) jr.open.delete(b.id);
    libraryChanged();
    await loadJournal();
  });
}

export function setupTasks() {
  $("task-result").addEventListener("close", () => {
    shownResult = null;
  });
}
