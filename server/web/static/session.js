// The views of the page (setup, sign-in, the notice for members, the
// administration tabs), the session's token, the change of language and the
// tabs.

import {
  $,
  DEVICE,
  STORE_LANG,
  STORE_TOKEN,
  api,
  applyTexts,
  busy,
  errorText,
  formError,
  show,
  state,
  t,
} from "./core.js";
import { loadAccounts, passwordTarget, renderAccounts } from "./accounts.js";
import { loadLibrary, renderLibrary, renderTrack, shownTrack } from "./library.js";
import { loadServer, loadServices, renderServer, renderServices } from "./services.js";
import { loadSources, renderFolders, renderSources } from "./sources.js";
import { followTasks, renderJournal, renderResult, renderTasks } from "./tasks.js";
import { renderAutotag } from "./autotag.js";
import { followFinder, renderFinder, renderMissing } from "./finder.js";
import { loadFixes, renderFixes } from "./fixes.js";
import { renderGallery } from "./gallery.js";
import { followUploads, renderUploads } from "./uploads.js";

// ---------------------------------------------------------------- Views and session

const VIEWS = ["loading", "unreachable", "setup", "login", "member", "admin"];

function showView(name) {
  for (const v of VIEWS) show($(`view-${v}`), v === name);
  const signedIn = name === "admin" || name === "member";
  show($("sign-out"), name === "admin");
  show($("whoami"), signedIn && !!state.user);
  $("whoami").textContent = state.user ? state.user.name : "";
  state.view = name;
  if (name !== "admin") {
    followTasks(false);
    followFinder(false);
    followUploads(false);
  }
}

function setToken(token) {
  state.token = token || "";
  if (token) localStorage.setItem(STORE_TOKEN, token);
  else localStorage.removeItem(STORE_TOKEN);
}

export function sessionEnded(noteKey) {
  setToken("");
  state.user = null;
  state.loaded = {};
  closeDialogs();
  showLogin(noteKey);
}

function showLogin(noteKey) {
  const note = $("login-note");
  note.textContent = noteKey ? t(noteKey) : "";
  note.dataset.key = noteKey || "";
  show(note, !!noteKey);
  const form = $("login-form");
  formError(form, "");
  form.reset();
  showView("login");
  form.elements.name.focus();
}

export function renderHeader() {
  const hlt = state.health;
  $("server-label").textContent = hlt && hlt.name ? hlt.name : "";
  const sw = $("lang-switch");
  sw.textContent = t("lang.other");
  sw.setAttribute("aria-label", t("lang.switch"));
  sw.lang = state.lang === "fr" ? "en" : "fr";
}

export async function boot() {
  showView("loading");
  try {
    state.health = await api("GET", "/health");
  } catch {
    showView("unreachable");
    return;
  }
  renderHeader();
  if (state.health.needsSetup) {
    setToken("");
    showView("setup");
    $("setup-form").elements.name.focus();
    return;
  }
  if (!state.token) {
    showLogin();
    return;
  }
  try {
    state.user = await api("GET", "/auth/me");
  } catch (err) {
    if (err.status !== 401) showView("unreachable");
    return;
  }
  enter();
}

// After sign-in: administrators get the tabs, everyone else the notice.
function enter() {
  state.loaded = {};
  if (!state.user.admin) {
    $("member-body").textContent = t("member.body", state.user.name);
    showView("member");
    return;
  }
  showView("admin");
  selectTab(tabFromHash());
}

async function signOut() {
  try {
    await api("POST", "/auth/logout");
  } catch {
    // The token is forgotten here whatever the server said.
  }
  sessionEnded("");
}

function closeDialogs() {
  for (const d of document.querySelectorAll("dialog[open]")) d.close();
}

export function setupForms() {
  $("setup-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const { name, password, confirm } = form.elements;
    formError(form, "");
    if (!name.value.trim() || !password.value) return formError(form, "", "err.required");
    if (password.value !== confirm.value) return formError(form, "", "err.mismatch");
    const button = form.querySelector("button[type=submit]");
    busy(button, true);
    try {
      const s = await api("POST", "/auth/setup", { name: name.value, password: password.value, device: DEVICE });
      setToken(s.token);
      state.user = s.user;
      state.health.needsSetup = false;
      form.reset();
      enter();
    } catch (err) {
      if (err.status === 409) {
        state.health.needsSetup = false;
        showLogin("setup.taken");
      } else {
        formError(form, errorText(err));
      }
    } finally {
      busy(button, false);
    }
  });

  $("login-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const { name, password } = form.elements;
    formError(form, "");
    if (!name.value.trim() || !password.value) return formError(form, "", "err.required");
    const button = form.querySelector("button[type=submit]");
    busy(button, true);
    try {
      const s = await api("POST", "/auth/login", { name: name.value, password: password.value, device: DEVICE });
      setToken(s.token);
      state.user = s.user;
      show($("login-note"), false);
      form.reset();
      enter();
    } catch (err) {
      formError(form, errorText(err));
      password.select();
    } finally {
      busy(button, false);
    }
  });

  $("sign-out").addEventListener("click", signOut);
  $("member-sign-out").addEventListener("click", signOut);
  $("retry").addEventListener("click", boot);
  $("lang-switch").addEventListener("click", () => setLanguage(state.lang === "fr" ? "en" : "fr"));
}

function setLanguage(lang) {
  state.lang = lang;
  localStorage.setItem(STORE_LANG, lang);
  document.documentElement.lang = lang;
  applyTexts(document);
  renderHeader();
  // Texts built from data are built again from what is already loaded.
  const note = $("login-note");
  if (note.dataset.key) note.textContent = t(note.dataset.key);
  if (state.user) $("member-body").textContent = t("member.body", state.user.name);
  for (const f of document.querySelectorAll(".form-error")) {
    if (f.dataset.key) f.textContent = t(f.dataset.key);
  }
  if (state.view === "admin") {
    renderLibrary();
    renderSources();
    renderAccounts();
    renderServices();
    renderServer();
    renderTasks();
    renderJournal();
    renderResult();
    renderUploads();
    renderFinder();
    renderMissing();
    renderFixes();
    renderGallery();
    renderAutotag();
    if ($("password-dialog").open) $("password-title").textContent = t("acc.pwTitle", passwordTarget.name);
    if ($("track-dialog").open && shownTrack) renderTrack(shownTrack);
    if ($("fs-dialog").open) renderFolders();
  }
}

// ---------------------------------------------------------------- Tabs

const TABS = ["library", "tasks", "uploads", "fixes", "sources", "accounts", "services", "server"];

function tabFromHash() {
  const name = location.hash.replace(/^#/, "");
  return TABS.includes(name) ? name : "library";
}

function selectTab(name) {
  state.tab = name;
  for (const tab of TABS) {
    const link = $(`tab-${tab}`);
    const on = tab === name;
    link.setAttribute("aria-selected", on ? "true" : "false");
    link.classList.toggle("active", on);
    show($(`panel-${tab}`), on);
  }
  // These two follow the server only while they are shown.
  followTasks(name === "tasks");
  followFinder(name === "tasks");
  followUploads(name === "uploads");
  if (!state.loaded[name]) {
    state.loaded[name] = true;
    LOADERS[name]();
  }
}

const LOADERS = {
  library: () => loadLibrary(),
  tasks: () => {},
  uploads: () => {},
  fixes: () => loadFixes(),
  sources: () => loadSources(),
  accounts: () => loadAccounts(),
  services: () => loadServices(),
  server: () => loadServer(),
};

window.addEventListener("hashchange", () => {
  if (state.view === "admin") selectTab(tabFromHash());
});
