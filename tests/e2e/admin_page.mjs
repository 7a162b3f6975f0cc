// Browser test of the administration page: Debian's Chromium, driven by
// playwright-core, walks the page as an administrator would, against a
// server started on loopback with a small generated library. Any console
// error, page error or content-security-policy violation fails the test,
// except the HTTP errors that a step provokes on purpose.
//
// Environment (set by CTest):
//   SUMBRA_SERVER            the sumbra-server program
//   SUMBRA_E2E_NODE_MODULES  the node_modules folder that install.sh filled
//   SUMBRA_E2E_LIBRARY       the folder made by make-library.sh
//   SUMBRA_E2E_OUT           where screenshots and the server's log go
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  CHROMIUM,
  TestServer,
  WAIT_MS,
  fromNodeModules,
  launchBrowser,
  need,
  needProgram,
  offSiteRequests,
  runWalk,
  step,
} from "./harness.mjs";

const TEST = "admin_page";
const STRACE = "/usr/bin/strace";
const ADMIN = { name: "Camille", password: "correct horse battery" };
const MEMBER = { name: "bob", password: "bob-password-1", changed: "bob-password-2" };

const serverProgram = need(TEST, "SUMBRA_SERVER");
const nodeModules = need(TEST, "SUMBRA_E2E_NODE_MODULES");
const libraryFixture = need(TEST, "SUMBRA_E2E_LIBRARY");
const outDir = need(TEST, "SUMBRA_E2E_OUT");
const shotDir = path.join(outDir, "screenshots");

const { chromium } = fromNodeModules(TEST, nodeModules, "playwright-core", (require) => require("playwright-core"));
needProgram(TEST, STRACE, "strace");
needProgram(TEST, CHROMIUM, "chromium");

let checks = 0;
function check(cond, what) {
  assert.ok(cond, what);
  checks++;
}

// ---------------------------------------------------------------- The server

const work = fs.mkdtempSync(path.join(os.tmpdir(), "sumbra-e2e-"));
const musicDir = path.join(work, "music");
fs.cpSync(path.join(libraryFixture, "music"), musicDir, { recursive: true });
// An empty film library, before the music by its path.
const filmsDir = path.join(work, "films");
fs.mkdirSync(filmsDir);
fs.mkdirSync(shotDir, { recursive: true });

// The server runs under strace, which makes every listing of a folder take
// 0.1 s: a scan of a library of many folders then runs long enough for the
// queue to be seen at work, without any hook in the server. Only that one
// system call stops the server (seccomp filter).
const server = await TestServer.start({
  program: serverProgram,
  dataDir: path.join(work, "data"),
  logFile: path.join(outDir, "server.log"),
  wrap: [
    STRACE,
    "-f",
    "-qq",
    "--seccomp-bpf",
    "-e",
    "trace=getdents64",
    "-e",
    "inject=getdents64:delay_enter=100000",
    "-o",
    "/dev/null",
  ],
});
const { base, port } = server;
const api = (...a) => server.api(...a);

// The server's own process, strace's child: stopped directly, strace then
// ends with it.
function serverPid() {
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === server.process.pid) return Number(name);
    } catch {
      // gone meanwhile
    }
  }
  return 0;
}
function stopServer(sig) {
  const pid = serverPid();
  try {
    process.kill(pid || server.process.pid, sig);
  } catch {
    // already gone
  }
}

// ---------------------------------------------------------------- The browser

let context;
let page;
const problems = []; // console errors and page errors not asked for
const httpErrors = []; // "Failed to load resource" errors, by status and address
const expected = []; // HTTP errors that steps provoke on purpose
let offSite = []; // requests of the page to anything but the test server

function watch(p) {
  p.on("console", (m) => {
    if (m.type() !== "error") return;
    const failed = /Failed to load resource: the server responded with a status of (\d+)/.exec(m.text());
    if (failed) httpErrors.push({ status: Number(failed[1]), url: m.location().url || "" });
    else problems.push(`console error: ${m.text()}`);
  });
  p.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
}

// Whether the songs table's "Duration" header is cut at the page's width.
async function durationHeaderCut() {
  return page.evaluate(() => {
    const n = document.querySelector(".song.head .c-dur");
    return !n || n.scrollWidth > n.clientWidth;
  });
}

// Whether the accent of the text's first letter (a capital such as "É") lies
// inside the element's box, which clips what overflows it: the glyph's top,
// from the font's own measures, against the top of the line box.
async function accentWhole(locator) {
  return locator.first().evaluate((n) => {
    const cs = getComputedStyle(n);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    const m = ctx.measureText(n.textContent.charAt(0));
    const font = m.fontBoundingBoxAscent + m.fontBoundingBoxDescent;
    const line = cs.lineHeight === "normal" ? font : parseFloat(cs.lineHeight);
    const glyphTop = (line - font) / 2 + m.fontBoundingBoxAscent - m.actualBoundingBoxAscent;
    return parseFloat(cs.paddingTop) + glyphTop >= 0;
  });
}

// The header's texts that wrap onto a second line, and whether the user's
// name shows whole; the title may give up its second word at a phone's width.
async function headerProblems() {
  return page.evaluate(() => {
    const found = [];
    for (const n of document.querySelectorAll(".brand-name, .brand-sub, #lang-switch, #whoami, #sign-out")) {
      const r = document.createRange();
      r.selectNodeContents(n);
      const lines = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
      if (lines.size > 1) found.push(`${n.id || n.className} on ${lines.size} lines`);
    }
    const who = document.getElementById("whoami");
    if (who.offsetWidth === 0 || who.scrollWidth > who.clientWidth) found.push("the user's name is not whole");
    return found;
  });
}

async function checkHeader(when) {
  const found = await headerProblems();
  check(found.length === 0, `the header ${when}: ${found}`);
}

function expectHttpError(status, urlPart) {
  expected.push({ status, urlPart });
}

async function shot(name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage: true });
}

const visible = (sel) => page.locator(sel).first().waitFor({ state: "visible" });
const textOf = (sel) => page.locator(sel).first().innerText();

async function signIn(who) {
  await visible("#view-login");
  await page.fill("#login-form [name=name]", who.name);
  await page.fill("#login-form [name=password]", who.password);
  await page.click("#login-form button[type=submit]");
}

async function openTab(name) {
  await page.click(`#tab-${name}`);
  await visible(`#panel-${name}`);
}

// Walks from the root of the folder browser down to a folder, one click per
// folder as a person would.
async function browseTo(target) {
  const parts = target.split("/").filter(Boolean);
  await page.locator("#fs-roots button", { hasText: /^Racine$|^Root$/ }).click();
  await page.waitForFunction(() => document.getElementById("fs-path").value === "/");
  let at = "";
  for (const part of parts) {
    at += `/${part}`;
    await page.locator("#fs-list").getByText(part, { exact: true }).click();
    await page.waitForFunction((p) => document.getElementById("fs-path").value === p, at);
  }
}

async function walk() {
  const probeDir = path.join(work, "probe");
  fs.mkdirSync(probeDir);

  // Which library features the server has: the page walks what exists.
  const libs = await api("GET", "/api/v1/libraries");
  const haveLibrary = libs.status !== 501;
  let haveScan = false;
  let scanStatus = 0;
  if (haveLibrary) {
    const added = await api("POST", "/api/v1/libraries", { path: probeDir });
    check(added.status === 201, `adding a library through the API: ${added.status}`);
    scanStatus = (await api("POST", `/api/v1/libraries/${added.json.id}/scan`)).status;
    haveScan = scanStatus === 200;
    check((await api("DELETE", `/api/v1/libraries/${added.json.id}`)).status === 204, "library removed");
  }
  step(`library routes ${haveLibrary ? "present" : "not built yet"}, scan ${haveScan ? "present" : "not built yet"}`);

  const profile = fs.mkdtempSync(path.join(work, "profile-"));
  context = await launchBrowser(chromium, profile, {
    locale: "fr-FR",
    viewport: { width: 1280, height: 800 },
  });
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  offSite = offSiteRequests(context, base, ["data:"]);
  page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(WAIT_MS);
  watch(page);
  const patches = [];
  page.on("request", (r) => {
    if (r.method() === "PATCH" && r.url().endsWith("/api/v1/settings")) patches.push(JSON.parse(r.postData()));
  });

  // ---- First start: the administrator account.
  step("setup");
  await page.goto(`${base}/`);
  await visible("#view-setup");
  check((await page.getAttribute("html", "lang")) === "fr", "a French browser gets the page in French");
  check((await textOf("#view-setup h1")) === "Bienvenue sur Sumbra Server", "setup title");
  // Every text of the page in both languages: the script's table of texts
  // (the object literal after "const TEXTS =", read from the modules served,
  // app.js and every module it imports) against itself and against the keys
  // that the markup names.
  const modules = ["app.js"];
  let script = "";
  for (let i = 0; i < modules.length; i++) {
    const text = await (await fetch(`${base}/${modules[i]}`)).text();
    script += `${text}\n`;
    for (const [, m] of text.matchAll(/from "\.\/([\w-]+\.js)"/g)) if (!modules.includes(m)) modules.push(m);
  }
  check(script.includes("const TEXTS = "), `the table of texts is in a module: ${modules}`);
  const from = script.indexOf("const TEXTS = ");
  const literal = script.slice(from + "const TEXTS = ".length, script.indexOf("\n};\n", from) + 2);
  const TEXTS = new Function(`return (${literal});`)();
  const markupKeys = await page.evaluate(() =>
    [...document.querySelectorAll("[data-i18n], [data-i18n-placeholder], [data-i18n-aria-label]")].flatMap((n) =>
      [n.dataset.i18n, n.dataset.i18nPlaceholder, n.dataset.i18nAriaLabel].filter(Boolean),
    ),
  );
  const untranslated = [...new Set([...Object.keys(TEXTS.fr), ...Object.keys(TEXTS.en), ...markupKeys])].filter(
    (k) => !(k in TEXTS.fr) || !(k in TEXTS.en),
  );
  check(untranslated.length === 0, `texts missing in French or English: ${untranslated}`);
  await page.fill("#setup-form [name=name]", ADMIN.name);
  await page.fill("#setup-form [name=password]", ADMIN.password);
  await page.fill("#setup-form [name=confirm]", "something else");
  await page.click("#setup-form button[type=submit]");
  await visible("#setup-form .form-error");
  check((await textOf("#setup-form .form-error")) === "Les deux mots de passe ne sont pas identiques.", "mismatch shown");
  await page.fill("#setup-form [name=confirm]", ADMIN.password);
  await shot("01-setup");
  if (!haveLibrary) expectHttpError(501, "/api/v1/artists");
  await page.click("#setup-form button[type=submit]");
  await visible("#view-admin");
  check((await textOf("#whoami")) === ADMIN.name, "the administrator is signed in");

  // ---- Sign-in, with a wrong password first.
  step("sign-in");
  await page.click("#sign-out");
  await visible("#view-login");
  expectHttpError(401, "/api/v1/auth/login");
  await signIn({ name: ADMIN.name, password: "not the password" });
  await visible("#login-form .form-error");
  check((await textOf("#login-form .form-error")) === "nom ou mot de passe incorrect", "bad login shown in French");
  await shot("02-login");
  if (!haveLibrary) expectHttpError(501, "/api/v1/artists");
  await signIn({ name: ADMIN.name.toUpperCase(), password: ADMIN.password });
  await visible("#view-admin");
  check((await page.getAttribute("#tab-library", "aria-selected")) === "true", "the library tab comes first");
  await checkHeader("at 1280 px in French");

  // ---- Sources: add the library through the folder browser, then scan it.
  step("sources");
  if (!haveLibrary) expectHttpError(501, "/api/v1/libraries");
  await openTab("sources");
  if (haveLibrary) {
    await visible("#src-list .empty");
    await page.click("#src-add");
    await visible("#fs-dialog");
    const real = fs.realpathSync(musicDir);
    if (real.split("/").some((p) => /^[.@#]/.test(p))) {
      // A hidden folder on the way can't be clicked through: type the path.
      await page.fill("#fs-path", real);
      await page.click("#fs-path-form button[type=submit]");
      await page.waitForFunction((p) => document.getElementById("fs-path").value === p, real);
    } else {
      await browseTo(real);
    }
    const names = await page.locator("#fs-list .folder-name").allInnerTexts();
    check(names.join("|") === "Misc|The Quiet Ones|Élodie Martin", `sub-folders listed in order: ${names}`);
    await page.selectOption("#fs-kind", "music");
    await shot("03-folder-browser");
    await page.click("#fs-choose");
    await page.locator("#fs-dialog").waitFor({ state: "hidden" });
    const cardOf = (folder) => page.locator("#src-list .source", { has: page.getByText(folder, { exact: true }) });
    const card = cardOf(real);
    await card.waitFor();
    check((await card.locator(".source-path").innerText()) === real, "the library card shows the folder");
    check((await card.locator(".badge").innerText()) === "Musique", "kind shown");
    // A film folder, typed; it comes first, by its path.
    const films = fs.realpathSync(filmsDir);
    await page.click("#src-add");
    await visible("#fs-dialog");
    await page.fill("#fs-path", films);
    await page.click("#fs-path-form button[type=submit]");
    await page.locator("#fs-list .empty").waitFor(); // the film folder's listing, which is empty
    await page.selectOption("#fs-kind", "video");
    await page.click("#fs-choose");
    await page.locator("#fs-dialog").waitFor({ state: "hidden" });
    const filmCard = cardOf(films);
    await filmCard.locator(".scan-offer button").waitFor();

    step("scan");
    if (!haveScan) expectHttpError(scanStatus, "/scan");
    // Each folder just added is offered its first scan, the last one with
    // the focus.
    check(
      await filmCard.locator(".scan-offer button").evaluate((b) => b === document.activeElement),
      "the last folder's scan offer has the focus",
    );
    const offer = card.locator(".scan-offer button");
    check((await offer.count()) === 1, "the first folder keeps its scan offer");
    await offer.click();
    await card.locator(".scan-report").waitFor();
    check(await page.locator("#toast").isHidden(), "the toast goes once the scan it asked for has run");
    if (haveScan) {
      const stats = await card.locator(".stat").allInnerTexts();
      check(stats[0] === "6 Ajoutés" && stats[3] === "1 En échec", `scan added the six tracks, one failed: ${stats}`);
      check((await card.locator(".scan-offer").count()) === 0, "the offer goes once the folder is scanned");
      check((await filmCard.locator(".scan-offer").count()) === 1, "a folder never scanned keeps its offer");
      const failures = await card.locator(".scan-errors li").allInnerTexts();
      check(failures.length === 1 && failures[0].includes("broken.flac"), `the broken file is reported: ${failures}`);
      await page.waitForFunction(() => /6 éléments indexés/.test(document.getElementById("src-list").innerText));
    } else {
      check(/Le scan a échoué/.test(await card.locator(".scan-report").innerText()), "a failed scan is reported");
    }
  } else {
    await page.waitForFunction(() => document.getElementById("src-status").classList.contains("error"));
    check(/pas encore disponible/.test(await textOf("#src-status")), "unbuilt route reported");
  }
  await shot("04-sources");

  // ---- Library: browse and search.
  if (haveScan) {
    step("library");
    await openTab("library");
    await page.click("#panel-library [data-view=artists]");
    const artist = page.locator(".artist", { hasText: "Élodie Martin" });
    await artist.waitFor();
    const artists = await page.locator(".artist .name").allInnerTexts();
    check(artists.includes("<b>Bold</b> & Co"), `a name that looks like markup shows as text: ${artists}`);
    check((await page.locator("#lib-body b").count()) === 0, "no markup from tags");
    await shot("05-library-artists");
    check(await accentWhole(artist.locator(".name")), "the accent of a capital is whole in a name");
    await artist.click();
    const album = page.locator(".album", { hasText: "Lumière du soir" });
    await album.waitFor();
    check((await page.locator(".album").count()) === 1, "the artist's albums only");
    // The artist's song without album is listed too.
    const ete = page.locator(".loose-songs .title", { hasText: "Été" });
    await ete.waitFor();
    check((await page.locator(".loose-songs .song").count()) === 1, "the artist's one song without album");
    check(await accentWhole(ete), "the accent of a capital is whole in a song title");
    check((await textOf("#lib-filters")).includes("Artiste : Élodie Martin"), "artist filter shown");
    // The album's cover file is shown on its card, loaded for real.
    await page.waitForFunction(() => {
      const img = document.querySelector(".album img.cover");
      return img && img.complete && img.naturalWidth > 0;
    });
    check((await page.locator(".album .tile").count()) === 0, "the album card shows its cover, not initials");
    await shot("06-library-albums");
    await album.click();
    await page.locator(".song:not(.head)").first().waitFor();
    const titles = await page.locator(".song:not(.head) .title").allInnerTexts();
    check(titles.join("|") === "Lumière|Nuit blanche", `the album's songs in order: ${titles}`);
    await shot("07-library-album");
    // Back returns to the artist's albums, and forward to the album again.
    check(page.url().includes("#library?"), `the album has its own address: ${page.url()}`);
    await page.goBack();
    await page.locator(".album", { hasText: "Lumière du soir" }).waitFor();
    check((await page.getAttribute("#panel-library [data-view=albums]", "aria-pressed")) === "true", "Back shows the albums");
    check((await textOf("#lib-filters")).includes("Artiste : Élodie Martin"), "Back keeps the artist");
    await page.goForward();
    await page.waitForFunction(() => document.querySelectorAll(".song:not(.head)").length === 2);

    step("search");
    await page.click("#panel-library [data-view=songs]");
    // Removing the artist's filter removes the album's too: one at a time.
    const chips = page.locator("#lib-filters .chip");
    for (let n = await chips.count(); n > 0; n = await chips.count()) {
      await chips.first().click();
      await page.waitForFunction((before) => document.querySelectorAll("#lib-filters .chip").length < before, n);
    }
    await page.waitForFunction(() => document.querySelectorAll(".song:not(.head)").length === 6);
    await page.fill("#lib-search", "Tide");
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll(".song:not(.head) .title")].map((n) => n.textContent);
      return rows.length === 1 && rows[0] === "Tide";
    });
    await page.locator(".song:not(.head)").first().click();
    await visible("#track-dialog");
    check((await textOf("#track-title")) === "Tide", "track details open");
    check((await textOf("#track-info")).includes("Harbour Lights"), "track details list the album");
    check((await textOf("#track-info")).includes("2005"), "the year without digit grouping");
    // The picture embedded in the file.
    await page.waitForFunction(() => {
      const img = document.querySelector("#track-art img");
      return img && img.complete && img.naturalWidth === 64;
    });
    await shot("08-track");
    await page.locator("#track-dialog [data-close]").first().click();
    await page.locator("#track-dialog").waitFor({ state: "hidden" });
    await page.fill("#lib-search", "onerror");
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll(".song:not(.head) .title")].map((n) => n.textContent);
      return rows.length === 1 && rows[0] === "<img src=x onerror=alert(1)>";
    });
    check((await page.locator("img[src=x]").count()) === 0, "a title that looks like a picture is text");
    check((await page.locator("script").count()) === 1, "no script element but the page's own");
    await page.fill("#lib-search", "");
    await page.waitForFunction(() => document.querySelectorAll(".song:not(.head)").length === 6);
    check(!(await durationHeaderCut()), "the duration header is whole");
    const heights = await page
      .locator(".song:not(.head)")
      .evaluateAll((rows) => rows.map((r) => Math.round(r.getBoundingClientRect().height)));
    check(new Set(heights).size === 1, `song rows of one height, with a cover or without: ${heights}`);
    await shot("09-library-songs");
  }

  // ---- English.
  step("English");
  await page.click("#lang-switch");
  check((await page.getAttribute("html", "lang")) === "en", "page in English");
  if (haveScan) check(!(await durationHeaderCut()), "the duration header is whole in English");
  check((await textOf("#tab-library")) === "Library", "tab names in English");
  check((await textOf("#lang-switch")) === "Français", "the switch offers French");
  await checkHeader("at 1280 px in English");

  // ---- Accounts: create a member, change its password.
  step("accounts");
  await openTab("accounts");
  await page.locator("#acc-list .account").first().waitFor();
  check((await textOf("#acc-list")).includes("(you)"), "own account marked");
  await page.fill("#acc-form [name=name]", MEMBER.name);
  await page.fill("#acc-form [name=password]", "short");
  expectHttpError(400, "/api/v1/users");
  await page.click("#acc-form button[type=submit]");
  await visible("#acc-form .form-error");
  check(
    (await textOf("#acc-form .form-error")) === "password too short (at least 8 characters)",
    "server error rendered in English from its message code",
  );
  await page.fill("#acc-form [name=password]", MEMBER.password);
  await page.click("#acc-form button[type=submit]");
  const bob = page.locator("#acc-list .account", { hasText: MEMBER.name });
  await bob.waitFor();
  check((await bob.locator(".badge").innerText()) === "Member", "new account is a member");
  await bob.locator("button", { hasText: "Change password" }).click();
  await visible("#password-dialog");
  check((await textOf("#password-title")) === `New password for “${MEMBER.name}”`, "password dialog title");
  await page.fill("#password-form [name=password]", MEMBER.changed);
  await page.fill("#password-form [name=confirm]", MEMBER.changed);
  await page.click("#password-form button[type=submit]");
  await page.locator("#password-dialog").waitFor({ state: "hidden" });
  await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Password of"));
  await shot("10-accounts");

  // ---- Online services: a secret is sent only when typed, and never shown.
  step("online services");
  await openTab("services");
  await visible("#svc-form");
  const tmdb = page.locator('.secret[data-key="tmdbKey"]');
  check((await tmdb.locator(".badge").innerText()) === "Not set", "no TMDB key at first");
  // Never chosen, the search language is the page's.
  const language = () => page.inputValue("#svc-form [name=language]");
  check((await language()) === "en", `the search language in the English page: ${await language()}`);
  await page.click("#lang-switch");
  check((await language()) === "fr", `the search language in the French page: ${await language()}`);
  await page.click("#lang-switch");
  check((await language()) === "en", "the search language follows the page back to English");
  await page.fill("#svc-tmdbKey", "tmdb-secret-123");
  await page.selectOption("#svc-form [name=language]", "de");
  await page.click("#svc-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Settings saved.");
  check(
    await page.evaluate(() => {
      const a = document.getElementById("toast").getBoundingClientRect();
      const b = document.querySelector("#svc-form .sticky-actions").getBoundingClientRect();
      return a.bottom <= b.top || a.top >= b.bottom;
    }),
    "the toast leaves the save bar free",
  );
  check(JSON.stringify(patches[0]) === JSON.stringify({ language: "de", tmdbKey: "tmdb-secret-123" }), `sent: ${JSON.stringify(patches[0])}`);
  check((await tmdb.locator(".badge").innerText()) === "Saved", "the key shows as set");
  check((await page.inputValue("#svc-tmdbKey")) === "", "the field is empty again");
  check(!(await page.content()).includes("tmdb-secret"), "the key appears nowhere in the page");
  let settings = await api("GET", "/api/v1/settings");
  check(settings.json.tmdbKey === "••••••••" && settings.json.language === "de", "stored");
  await shot("11-services");
  await page.click("#svc-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Nothing to save.");
  await tmdb.locator("button", { hasText: "Clear" }).click();
  check((await tmdb.locator(".badge").innerText()) === "Will be cleared", "clearing announced");
  await page.click("#svc-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Settings saved.");
  check(
    await page.evaluate(() => {
      const a = document.getElementById("toast").getBoundingClientRect();
      const b = document.querySelector("#svc-form .sticky-actions").getBoundingClientRect();
      return a.bottom <= b.top || a.top >= b.bottom;
    }),
    "the toast leaves the save bar free",
  );
  check(JSON.stringify(patches.at(-1)) === JSON.stringify({ tmdbKey: "" }), `sent: ${JSON.stringify(patches.at(-1))}`);
  settings = await api("GET", "/api/v1/settings");
  check(settings.json.tmdbKey === "", "key cleared");

  // ---- Server.
  step("server");
  await openTab("server");
  await page.locator("#srv-info .info-row").first().waitFor();
  const info = await textOf("#srv-info");
  check(info.includes("Salon") && info.includes("1.0") && info.includes(`:${port}`), `server facts: ${info}`);
  check(/[0-9a-f]{16}/.test(info), "server id shown");
  await shot("12-server");

  if (haveScan) await tasksTab();
  if (haveScan) await uploadsTab();

  // ---- Every tab at a phone's width.
  step("phone width");
  await page.setViewportSize({ width: 390, height: 844 });
  for (const tab of ["library", "tasks", "uploads", "sources", "accounts", "services", "server"]) {
    await openTab(tab);
    await page.waitForTimeout(150);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    check(width <= 390, `${tab} fits a phone's width (${width} px)`);
    await shot(`13-phone-${tab}`);
  }
  if (haveScan) {
    await openTab("library");
    await page.click("#panel-library [data-view=albums]");
    await page.locator(".album").first().waitFor();
    await shot("14-phone-library-albums");
    await page.click("#panel-library [data-view=songs]");
    await page.locator(".song:not(.head)").first().waitFor();
    await page.locator(".song:not(.head)").first().click();
    await visible("#track-dialog");
    await shot("15-phone-track");
    await page.keyboard.press("Escape");
  }
  if (haveScan) {
    await openTab("tasks");
    await page.locator('#tasks-list [data-action="result"]').first().click();
    await page.locator("#task-result .scan-report, #task-result .result-json, #task-result .scan-title").first().waitFor();
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    check(width <= 390, `a task's result fits a phone's width (${width} px)`);
    await shot("15-phone-task-result");
    await page.keyboard.press("Escape");
  }
  if (haveLibrary) {
    await openTab("sources");
    await page.click("#src-add");
    await visible("#fs-dialog");
    await page.locator("#fs-roots button", { hasText: /^Racine$|^Root$/ }).click();
    await page.locator("#fs-list .folder").first().waitFor();
    // The path field takes the row's width, enough for its placeholder.
    const field = await page.evaluate(() => {
      const input = document.getElementById("fs-path");
      const cs = getComputedStyle(input);
      const ctx = document.createElement("canvas").getContext("2d");
      ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const cut = ctx.measureText(input.placeholder).width > room;
      return { input: input.offsetWidth, row: document.getElementById("fs-path-form").clientWidth, cut };
    });
    check(field.input >= field.row - 1 && !field.cut, `the folder path field at a phone's width: ${JSON.stringify(field)}`);
    await shot("16-phone-folder-browser");
    await page.keyboard.press("Escape");
  }
  await checkHeader("at 390 px in English");
  await page.click("#lang-switch");
  await checkHeader("at 390 px in French");
  await shot("16b-phone-header-fr");
  await page.click("#lang-switch");
  await page.setViewportSize({ width: 1280, height: 800 });

  // ---- The member sees the notice.
  step("member");
  await page.click("#sign-out");
  await signIn({ name: MEMBER.name, password: MEMBER.changed });
  await visible("#view-member");
  check((await textOf("#view-member h1")) === "For administrators only", "member notice");
  check((await textOf("#member-body")).includes(`“${MEMBER.name}”`), "the notice names the account");
  check(await page.locator("#view-admin").isHidden(), "no tabs for a member");
  await shot("17-member");
  await page.click("#member-sign-out");
  await visible("#view-login");

  // ---- Nothing went wrong behind the scenes.
  check(offSite.length === 0, `requests beyond the test server: ${offSite}`);
  const csp = await page.evaluate(() => window.__cspViolations);
  check(csp.length === 0, `content-security-policy violations: ${csp}`);
  for (const e of httpErrors) {
    // An artist without a picture answers 404 and keeps its initials.
    if (e.status === 404 && e.url.includes("/api/v1/artists/image?")) continue;
    const i = expected.findIndex((x) => x.status === e.status && e.url.includes(x.urlPart));
    if (i < 0) problems.push(`unexpected HTTP ${e.status} from ${e.url}`);
    else expected.splice(i, 1);
  }
  for (const x of expected) problems.push(`the HTTP ${x.status} expected from ${x.urlPart} did not happen`);
  check(problems.length === 0, `problems in the page:\n  ${problems.join("\n  ")}`);
}

// The metadata of a FLAC file as an independent tool reads it.
function flacTag(file, name) {
  const out = execFileSync("metaflac", [`--show-tag=${name}`, file], { encoding: "utf8" });
  return out.split("\n").filter(Boolean).map((l) => l.slice(l.indexOf("=") + 1));
}

async function taskState(id) {
  return (await api("GET", `/api/v1/tasks/${id}`)).json.state;
}

// The task queue: tasks queued through the API, followed by the page while
// a slow scan runs; a queued and the running task cancelled from the page; a
// done scan's result; a tag edit undone from the history.
async function tasksTab() {
  step("tasks");
  const slowDir = path.join(work, "slow");
  for (let i = 0; i < 80; i++) fs.mkdirSync(path.join(slowDir, `folder ${String(i).padStart(2, "0")}`), { recursive: true });
  const slow = await api("POST", "/api/v1/libraries", { path: slowDir, kind: "music" });
  check(slow.status === 201, `the slow library is added: ${slow.status}`);
  const music = (await api("GET", "/api/v1/libraries")).json.find((l) => l.path === fs.realpathSync(musicDir));
  const tideFile = path.join(musicDir, "The Quiet Ones", "Harbour Lights", "02 Tide.flac");
  const tide = (await api("GET", "/api/v1/tracks?q=Tide")).json.items[0];
  check(tide && flacTag(tideFile, "TITLE")[0] === "Tide", "the track to edit");

  const queued = [];
  const queue = async (method, p, body) => {
    const r = await api("POST", "/api/v1/tasks", { method, path: p, body });
    check(r.status === 202, `${method} ${p} queued: ${r.status}`);
    queued.push(r.json.id);
    return r.json.id;
  };
  const slowScan = await queue("POST", `/libraries/${slow.json.id}/scan`);
  const cancelled = await queue("POST", `/api/v1/libraries/${music.id}/scan`);
  const scan = await queue("POST", `/libraries/${music.id}/scan`);
  const edit = await queue("PATCH", "/tracks", { ids: [tide.id], changes: { title: "Marée" } });
  for (let i = 0; i < 200 && (await taskState(slowScan)) !== "running"; i++) await new Promise((r) => setTimeout(r, 50));
  check((await taskState(slowScan)) === "running", "the slow scan runs");

  const taskRequests = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/v1/tasks")) taskRequests.push(r.url());
  });
  await openTab("tasks");
  const row = (id) => page.locator(`#tasks-list [data-task-id="${id}"]`);
  await row(edit).waitFor();
  const ids = await page.locator("#tasks-list [data-task-id]").evaluateAll((rows) => rows.map((n) => Number(n.dataset.taskId)));
  check(JSON.stringify(ids.slice(0, 4)) === JSON.stringify([edit, scan, cancelled, slowScan]), `newest first: ${ids}`);
  check((await row(slowScan).getAttribute("data-state")) === "running", "the running scan");
  check((await row(slowScan).locator("progress").count()) === 1, "a running task has a bar");
  check((await row(cancelled).innerText()).includes("No. 1 in the queue"), "a queued task's place");
  check((await row(edit).innerText()).includes("No. 3 in the queue"), "the last task's place");
  check((await row(edit).locator(".task-title").innerText()) === "Tags edited", "a title in English from its message");
  check((await row(slowScan).locator(".task-title").innerText()) === "Scan of a source", "the scan's title");
  check((await row(edit).innerText()).includes(`by ${ADMIN.name}`) === false, "a task queued with the local token has no user");
  // The list follows the queue: a task queued now shows without any click.
  const later = await queue("POST", `/libraries/${music.id}/scan`);
  await row(later).waitFor();
  check((await row(later).getAttribute("data-state")) === "queued", "a task queued later shows");
  await shot("12a-tasks");

  // Cancel a queued task, then the running one.
  await row(cancelled).locator('[data-action="cancel"]').click();
  await page.waitForFunction((id) => document.querySelector(`[data-task-id="${id}"]`)?.dataset.state === "canceled", cancelled);
  check((await taskState(slowScan)) === "running", "the slow scan still runs");
  await row(slowScan).locator('[data-action="cancel"]').click();
  await page.waitForFunction((id) => document.querySelector(`[data-task-id="${id}"]`)?.dataset.state === "canceled", slowScan);
  check((await taskState(cancelled)) === "canceled", "the API reads the queued task cancelled");
  check((await taskState(slowScan)) === "canceled", "the API reads the running task cancelled");
  check((await row(slowScan).locator(".task-error").innerText()).startsWith("stopped by the user"), "the reason of the stop");

  // The tasks behind them run to their end, and the page shows it.
  await page.waitForFunction((id) => document.querySelector(`[data-task-id="${id}"]`)?.dataset.state === "done", later);
  check((await taskState(edit)) === "done", "the tag edit is done");
  check(flacTag(tideFile, "TITLE")[0] === "Marée", "the edit is in the file");
  await row(scan).locator('[data-action="result"]').click();
  await visible("#task-result");
  await page.locator("#task-result .scan-report").waitFor();
  const report = await textOf("#task-result");
  check(/Scan finished/.test(report) && report.includes("broken.flac"), `the scan's counts and errors: ${report}`);
  check((await page.locator("#task-result .stat").count()) === 4, "the scan's four counts");
  await shot("12b-task-result");
  await page.locator("#task-result [data-close]").click();
  await row(edit).locator('[data-action="result"]').click();
  await page.locator("#task-result .result-tracks li").first().waitFor();
  check((await textOf("#task-result")).includes("1 track changed"), "an edit's result");
  check((await textOf("#task-result .result-tracks")).includes("Marée"), "the edited track");
  await page.keyboard.press("Escape");

  // Paths from tags (a preview): its result reads as moves, not as JSON.
  const paths = await queue("POST", "/tracks/path-from-tags", { ids: [tide.id], pattern: "{artist}/{title}" });
  await page.waitForFunction((id) => document.querySelector(`[data-task-id="${id}"]`)?.dataset.state === "done", paths);
  await row(paths).locator('[data-action="result"]').click();
  await page.locator("#task-result .result-moves li").first().waitFor();
  const move = await textOf("#task-result .result-moves li");
  check(
    move.includes("The Quiet Ones/Harbour Lights/02 Tide.flac") && move.includes("→ The Quiet Ones/") && /to move/.test(move),
    `a move from, to and its status: ${move}`,
  );
  check((await page.locator("#task-result .result-json").count()) === 0, "no raw JSON");
  await shot("12d-paths-result");
  await page.keyboard.press("Escape");

  // The history: the edit's batch, its entries, its undo.
  const batch = page.locator("#journal-list [data-batch-id]", { hasText: "Tags edited" }).first();
  await batch.waitFor();
  check((await batch.innerText()).includes("1 tag edit"), "the batch's counts");
  await batch.locator('[data-action="entries"]').click();
  await batch.locator(".batch-entries li").first().waitFor();
  const entry = await batch.locator(".batch-entries li").first().innerText();
  check(entry.includes("Title: “Tide” → “Marée”"), `the entry described in English: ${entry}`);
  await batch.locator('[data-action="undo"]').click();
  await visible("#confirm-dialog");
  check((await textOf("#confirm-text")).startsWith("Undo “Tags edited”"), "the undo asks first");
  await page.click("#confirm-ok");
  await page.locator("#confirm-dialog").waitFor({ state: "hidden" });
  await batch.locator(".undo-report").waitFor();
  check((await batch.locator(".undo-report").innerText()).includes("1 change undone"), "the count undone");
  check((await batch.locator('[data-action="undo"]').count()) === 0, "an undone batch offers no undo");
  check(flacTag(tideFile, "TITLE")[0] === "Tide", "the tag is back in the file");
  await shot("12c-journal");

  // Nothing is asked once the tab is left.
  await openTab("server");
  const asked = taskRequests.length;
  await page.locator("#srv-info .info-row").first().waitFor();
  await page.waitForTimeout(2500);
  check(taskRequests.length === asked, `no task requests once the tab is left: ${taskRequests.slice(asked)}`);
}

// Uploads: a FLAC file dropped with the arrange option and tags lands at its
// place in the library; another sent through the file input stays in
// "Importés".
async function uploadsTab() {
  step("uploads");
  const music = (await api("GET", "/api/v1/libraries")).json.find((l) => l.path === fs.realpathSync(musicDir));
  await openTab("uploads");
  await page.locator(`#upload-library option[value="${music.id}"]`).waitFor({ state: "attached" });
  // The film library comes first; the music library is chosen, and named.
  const films = (await api("GET", "/api/v1/libraries")).json.find((l) => l.kind === "video");
  const listed = await page.locator("#upload-library option").first().getAttribute("value");
  check(films && listed === String(films.id), `the film library is listed first: ${listed}`);
  check((await page.inputValue("#upload-library")) === String(music.id), "the music library is chosen");
  const target = await textOf("#upload-target");
  check(target === `Files will go into ${music.path} (Music).`, `the chosen library is said: ${target}`);
  await page.click("#lang-switch");
  const cible = await textOf("#upload-target");
  check(cible === `Les fichiers iront dans ${music.path} (Musique).`, `the chosen library is said in French: ${cible}`);
  await page.click("#lang-switch");
  check(await page.locator("#upload-tags").isHidden(), "the tags show with the arrange option only");
  await page.check("#upload-arrange");
  await page.fill('#upload-tags [name="artist"]', "Vento Sul");
  await page.fill('#upload-tags [name="album"]', "Mar Aberto");
  await page.fill('#upload-tags [name="year"]', "1972");
  check(
    (await page.getAttribute("#upload-pattern", "placeholder")) === "{albumartist,artist}/{album}[ ({year})]/[{disc}-]{track:2} - {title}",
    "the default pattern as placeholder",
  );
  const sent = [];
  page.on("request", (r) => {
    if (r.method() === "PUT" && r.url().includes("/import")) sent.push(new URL(r.url()));
  });
  // A drop built by a script: its items give no file-system entry.
  const cais = fs.readFileSync(path.join(libraryFixture, "upload", "Cais.flac")).toString("base64");
  await page.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], "Cais.flac", { type: "audio/flac" }));
    const zone = document.getElementById("upload-drop");
    for (const type of ["dragenter", "dragover", "drop"]) {
      zone.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    }
  }, cais);
  const first = page.locator('#upload-list [data-upload="0"]');
  await page.waitForFunction(() => document.querySelector('#upload-list [data-upload="0"]')?.dataset.state === "done");
  const placed = path.join(musicDir, "Vento Sul", "Mar Aberto (1972)", "01 - Cais.flac");
  check(fs.existsSync(placed), "the dropped file is arranged in the library");
  check(flacTag(placed, "ARTIST")[0] === "Vento Sul" && flacTag(placed, "ALBUM")[0] === "Mar Aberto", "with its tags");
  const firstText = await first.innerText();
  check(firstText.includes("Arranged") && firstText.includes("Vento Sul/Mar Aberto (1972)/01 - Cais.flac"), firstText);
  const q = sent[0].searchParams;
  check(q.get("arrange") === "1" && q.get("path") === "Cais.flac" && q.get("artist") === "Vento Sul", `sent: ${sent[0].search}`);
  check(!q.has("genre") && !q.has("pattern"), "empty fields are not sent");

  // Without the option, neither tags nor arrangement go with the files; a
  // file the server refuses does not stop the next one.
  await page.uncheck("#upload-arrange");
  const notes = path.join(work, "notes.txt");
  fs.writeFileSync(notes, "not media\n");
  expectHttpError(400, "/import");
  await page.setInputFiles("#upload-files", [notes, path.join(libraryFixture, "upload", "Onda.flac")]);
  await page.waitForFunction(() => document.querySelector('#upload-list [data-upload="2"]')?.dataset.state === "done");
  check((await page.getAttribute('#upload-list [data-upload="1"]', "data-state")) === "failed", "the refused file failed");
  const refused = await page.locator('#upload-list [data-upload="1"] .upload-outcome').innerText();
  check(refused === "file refused: notes.txt", `the server's refusal in English: ${refused}`);
  check(fs.existsSync(path.join(musicDir, "Importés", "Onda.flac")), "the file sent without the option lands in Importés");
  const stored = await page.locator('#upload-list [data-upload="2"]').innerText();
  check(stored.includes("Stored") && stored.includes("Importés/Onda.flac"), stored);
  check([...sent[2].searchParams.keys()].join() === "path", `sent: ${sent[2].search}`);
  check((await textOf("#upload-summary")) === "2 files sent · 1 failed", "the summary");
  await shot("12d-uploads");
}

// Stops the browser and the server and removes the work folder, once,
// whichever way the test ends: its end, a failure, its own deadline or a
// signal from CTest.
let cleaning = null;
function cleanUp() {
  cleaning ??= (async () => {
    if (context) await context.close().catch(() => {});
    await server.stop(stopServer);
    fs.rmSync(work, { recursive: true, force: true });
  })();
  return cleaning;
}
await runWalk({
  test: "admin_page",
  server,
  walk,
  problems,
  cleanUp,
  onFailure: () =>
    page ? page.screenshot({ path: path.join(shotDir, "failure.png"), fullPage: true }).catch(() => {}) : null,
  summary: (failed) => `${checks} checks passed${failed ? " before the failure" : ""}; screenshots in ${shotDir}`,
});
