// The administration page: a client of the JSON API under /api/v1, like the
// app. The page's policy allows only its own scripts and styles; this module
// starts the page, the others hold its parts (core.js what they share,
// session.js the sign-in and the tabs, one module per tab).

import { setupAccounts } from "./accounts.js";
import { setupAutotag } from "./autotag.js";
import { setupFinder } from "./finder.js";
import { setupFixes } from "./fixes.js";
import { setupGallery } from "./gallery.js";
import { applyTexts, setupConfirm, state } from "./core.js";
import { setupLibrary } from "./library.js";
import { setupServer, setupServices } from "./services.js";
import { boot, renderHeader, setupForms } from "./session.js";
import { setupSources } from "./sources.js";
import { setupTasks } from "./tasks.js";
import { setupUploads } from "./uploads.js";

// ---------------------------------------------------------------- Start

function start() {
  document.documentElement.lang = state.lang;
  applyTexts(document);
  renderHeader();
  setupForms();
  setupLibrary();
  setupSources();
  setupTasks();
  setupUploads();
  setupFinder();
  setupFixes();
  setupGallery();
  setupAutotag();
  setupAccounts();
  setupConfirm();
  setupServices();
  setupServer();
  boot();
}

start();
