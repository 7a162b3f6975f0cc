// Browser test of the administration page's pictures and fixes: the image
// finder in the Tasks tab, the Album fixes tab (a folder fix applied through
// the plan dialog, a dismissal and its restoration, a retag from file names,
// an audiobook folder), auto-tagging against a fake MusicBrainz and the
// galleries of an album and an artist. Fakes of the online services answer on
// 127.0.0.1 with hand-written answers; Chromium may reach nothing but the
// server. Any console error, page error or content-security-policy violation
// fails the test, except the HTTP errors a step provokes on purpose.
//
// Environment (set by CTest): as admin_page.mjs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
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

const TEST = "admin_fixes";
const ADMIN = { name: "Camille", password: "correct horse battery" };

const serverProgram = need(TEST, "SUMBRA_SERVER");
const nodeModules = need(TEST, "SUMBRA_E2E_NODE_MODULES");
const libraryFixture = need(TEST, "SUMBRA_E2E_LIBRARY");
const outDir = need(TEST, "SUMBRA_E2E_OUT");
const shotDir = path.join(outDir, "screenshots-fixes");

const { chromium } = fromNodeModules(TEST, nodeModules, "playwright-core", (require) => require("playwright-core"));
needProgram(TEST, CHROMIUM, "chromium");

let checks = 0;
function check(cond, what) {
  assert.ok(cond, what);
  checks++;
}

// ---------------------------------------------------------------- Fake services

// A picture address of the fakes: on loopback, where nothing listens, so that
// a download tried by the server never leaves the machine.
const NOWHERE = "https://127.0.0.1:9";

const SEA_GLASS = {
  id: "5d1c3f7e-0000-4000-8000-00000000a001",
  title: "Sea Glass",
  "artist-credit": [{ name: "Ilha Norte", joinphrase: "" }],
  date: "2011-05-02",
  country: "PT",
};
const SEA_GLASS_LIVE = {
  id: "5d1c3f7e-0000-4000-8000-00000000a002",
  title: "Sea Glass (Live)",
  "artist-credit": [{ name: "Ilha Norte", joinphrase: "" }],
  date: "2014",
  country: "PT",
};

const mbAsked = [];
function musicBrainz(url) {
  mbAsked.push(url.pathname + url.search);
  if (url.pathname === "/ws/2/release-group/") return { "release-groups": [] };
  if (url.pathname === "/ws/2/release/") {
    const q = url.searchParams.get("query") || "";
    if (!q.includes("Sea Glass")) return { releases: [] };
    return {
      releases: [
        { ...SEA_GLASS, "track-count": 2, media: [{ format: "CD" }] },
        { ...SEA_GLASS_LIVE, "track-count": 5, media: [{ format: "Digital Media" }] },
      ],
    };
  }
  const id = url.pathname.replace("/ws/2/release/", "");
  const tracks = (titles) => titles.map((title, i) => ({ position: i + 1, title, length: 1000 }));
  if (id === SEA_GLASS.id) {
    return {
      ...SEA_GLASS,
      "release-group": { "first-release-date": "2011-05-02" },
      media: [{ position: 1, format: "CD", tracks: tracks(["Shore", "Drift"]) }],
    };
  }
  if (id === SEA_GLASS_LIVE.id) {
    return {
      ...SEA_GLASS_LIVE,
      "release-group": { "first-release-date": "2011-05-02" },
      media: [{ position: 1, format: "Digital Media", tracks: tracks(["Intro", "Shore", "Drift", "Tide", "Outro"]) }],
    };
  }
  return null;
}

const FAKES = {
  SUMBRA_MUSICBRAINZ_API: musicBrainz,
  SUMBRA_ITUNES_API: () => ({ resultCount: 0, results: [] }),
  SUMBRA_COVERART_API: () => null,
  SUMBRA_DEEZER_API: (url) => {
    const q = url.searchParams.get("q") || "";
    if (!q.includes("Ilha Norte")) return { data: [] };
    return {
      data: [
        {
          name: "Ilha Norte",
          nb_fan: 1200,
          nb_album: 3,
          picture_medium: `${NOWHERE}/artist/1/250x250.jpg`,
          picture_xl: `${NOWHERE}/artist/1/1000x1000.jpg`,
        },
      ],
    };
  },
  SUMBRA_WIKIDATA_API: (url) => (url.searchParams.get("action") === "wbsearchentities" ? { search: [] } : { entities: {} }),
};

const fakeServers = [];
async function startFakes() {
  const env = {};
  for (const [name, answer] of Object.entries(FAKES)) {
    const srv = http.createServer((req, res) => {
      const body = answer(new URL(req.url, "http://127.0.0.1"));
      if (body === null) {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end('{"error":"Not Found"}');
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    });
    await new Promise((r) => srv.listen(0, "127.0.0.1", r));
    fakeServers.push(srv);
    env[name] = `http://127.0.0.1:${srv.address().port}`;
  }
  env.SUMBRA_DEEZER_PICTURE_DOMAIN = "pictures.invalid";
  env.SUMBRA_ITUNES_ARTWORK_DOMAIN = "artwork.invalid";
  return env;
}

// ---------------------------------------------------------------- The server

const work = fs.mkdtempSync(path.join(os.tmpdir(), "sumbra-e2e-fixes-"));
const musicDir = path.join(work, "music");
fs.cpSync(path.join(libraryFixture, "music"), musicDir, { recursive: true });
fs.cpSync(path.join(libraryFixture, "fixes"), musicDir, { recursive: true });
fs.mkdirSync(shotDir, { recursive: true });

const server = await TestServer.start({
  program: serverProgram,
  dataDir: path.join(work, "data"),
  logFile: path.join(outDir, "server-fixes.log"),
  env: await startFakes(),
});
const { base } = server;
const api = (...a) => server.api(...a);

// ---------------------------------------------------------------- The browser

let context;
let page;
const problems = [];
const httpErrors = [];
const expected = [];
let offSite = [];

function watch(p) {
  p.on("console", (m) => {
    if (m.type() !== "error") return;
    const failed = /Failed to load resource: the server responded with a status of (\d+)/.exec(m.text());
    if (failed) httpErrors.push({ status: Number(failed[1]), url: m.location().url || "" });
    else problems.push(`console error: ${m.text()}`);
  });
  p.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
}

function expectHttpError(status, urlPart) {
  expected.push({ status, urlPart });
}

async function shot(name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage: true });
}

const visible = (sel) => page.locator(sel).first().waitFor({ state: "visible" });
const hidden = (sel) => page.locator(sel).first().waitFor({ state: "hidden" });
const textOf = (sel) => page.locator(sel).first().innerText();

async function openTab(name) {
  await page.click(`#tab-${name}`);
  await visible(`#panel-${name}`);
}

async function until(what, cond, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting: ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function flacTag(file, name) {
  const out = execFileSync("metaflac", [`--show-tag=${name}`, file], { encoding: "utf8" });
  return out.split("\n").filter(Boolean).map((l) => l.slice(l.indexOf("=") + 1));
}

function mp3Tag(file, name) {
  return execFileSync(
    "ffprobe",
    ["-v", "error", "-show_entries", `format_tags=${name}`, "-of", "default=noprint_wrappers=1:nokey=1", file],
    { encoding: "utf8" },
  ).trim();
}

// Neither the page nor a dialog scrolls sideways at the current width.
async function fits(what) {
  const width = await page.evaluate(() => {
    const d = document.querySelector("dialog[open]");
    return Math.max(document.documentElement.scrollWidth, d ? d.scrollWidth - d.clientWidth + window.innerWidth : 0);
  });
  const vw = page.viewportSize().width;
  check(width <= vw, `${what} fits ${vw} px (${width} px)`);
}

const suspectRow = (text) => page.locator("#fixes-list [data-suspect-key]", { hasText: text }).first();

// ---------------------------------------------------------------- Steps

async function finder() {
  step("image finder");
  await openTab("tasks");
  await page.waitForFunction(() => !document.getElementById("finder-enabled").disabled);
  check(await page.isChecked("#finder-enabled"), "the finder is on by default");
  await page.uncheck("#finder-enabled");
  await until("the finder reads off", async () => (await api("GET", "/api/v1/images/background")).json.enabled === false);
  await page.waitForFunction(() => !document.getElementById("finder-enabled").disabled);
  await page.check("#finder-enabled");
  await until("the finder reads on", async () => (await api("GET", "/api/v1/images/background")).json.enabled === true);
  // Switched on, a pass runs; the status shows its counters and, once it
  // is over, its time. The pass takes a second or more per artist, paced
  // like every search of the online services.
  await page.waitForFunction(() => !document.getElementById("finder-run").disabled, null, { timeout: 120000 });
  await page.click("#finder-run");
  await page.waitForFunction(() => /Last search/.test(document.getElementById("finder-status").innerText), null, {
    timeout: WAIT_MS,
  });
  const status = await textOf("#finder-status");
  check(/albums \d+ of \d+, \d+ found|every album was already searched/.test(status), `the finder's counters: ${status}`);
  // Once every album was searched, a pass has none left to search, and says
  // so in either language.
  await until("no pass runs", async () => !(await api("GET", "/api/v1/images/background")).json.running, WAIT_MS);
  await page.waitForFunction(() => !document.getElementById("finder-run").disabled);
  await page.click("#finder-run");
  const none = (text) => document.getElementById("finder-status").innerText.includes(text);
  await page.waitForFunction(none, "every album was already searched", { timeout: WAIT_MS });
  check(!(await textOf("#finder-status")).includes("albums 0 of 0"), "no pass of albums 0 of 0");
  await page.click("#lang-switch");
  await page.waitForFunction(none, "tous les albums ont déjà été cherchés");
  await shot("01b-finder-fr");
  await page.click("#lang-switch");
  // Nothing is asked once the tab is left.
  const asked = [];
  const listen = (r) => {
    if (r.url().includes("/api/v1/images/background")) asked.push(r.url());
  };
  // A poll sent as the tab is left may still be on its way; a timer the
  // tab failed to stop would send again within the next poll's interval.
  await openTab("server");
  page.on("request", listen);
  await page.waitForTimeout(2500);
  page.off("request", listen);
  check(asked.length === 0, `no finder requests once the tab is left: ${asked}`);
  await openTab("tasks");
  const missing = page.locator('#missing-covers [data-album="Shared Harbour"][data-artist="Rui Mar"]');
  await missing.waitFor();
  check((await missing.getAttribute("data-artist")) !== null, "a missing cover names its artist");
  await missing.locator('[data-action="find-cover"]').click();
  // The answer replaces what the list said (it may have been searched by
  // the finder already).
  await page.waitForFunction(() => {
    const n = document.querySelector('#missing-covers [data-album="Shared Harbour"][data-artist="Rui Mar"] .cover-note');
    return n && (n.textContent === "No cover found" || n.classList.contains("error"));
  });
  const note = await missing.locator(".cover-note").innerText();
  check(note === "No cover found", `a search without result says so: ${note}`);
  await shot("01-finder");
}

async function fixes() {
  step("album fixes");
  await openTab("fixes");
  await suspectRow("Quiet Rooms (Remastered)").waitFor();
  await shot("02-fixes");

  // A folder fix, previewed and applied.
  const attic = path.join(musicDir, "Nora Vale", "Quiet Rooms", "03 Attic.flac");
  const folderRow = suspectRow("Quiet Rooms (Remastered)");
  const folderKey = await folderRow.getAttribute("data-suspect-key");
  check((await folderRow.innerText()).includes("Nora Vale/Quiet Rooms"), "the row shows its folder");
  await folderRow.locator('[data-action="apply"]').click();
  await visible("#plan-dialog");
  await page.locator('#plan-body [data-track-id]').first().waitFor();
  const preview = await textOf("#plan-body");
  check(preview.includes("Quiet Rooms (Remastered)") && preview.includes("Attic"), `the preview: ${preview}`);
  await shot("03-plan-dialog");
  await page.click("#plan-apply");
  await visible("#plan-result .plan-applied");
  check((await textOf("#plan-result")).includes("1 change applied"), "the applied count");
  check(flacTag(attic, "ALBUM")[0] === "Quiet Rooms", "the fix is in the file");
  await page.waitForFunction((k) => ![...document.querySelectorAll("[data-suspect-key]")].some((n) => n.dataset.suspectKey === k), folderKey);
  await page.keyboard.press("Escape");

  // A dismissal, the switch that shows it, and its restoration.
  const split = suspectRow("Shared Harbour");
  check((await split.getAttribute("data-kind")) === "split", "an album split between two artists");
  await split.locator('[data-action="dismiss"]').click();
  await page.waitForFunction(() => !document.querySelector("#fixes-list").innerText.includes("Shared Harbour"));
  await page.check("#fixes-dismissed");
  await suspectRow("Shared Harbour").locator('[data-action="restore"]').waitFor();
  await shot("04-fixes-dismissed");
  await suspectRow("Shared Harbour").locator('[data-action="restore"]').click();
  await suspectRow("Shared Harbour").locator('[data-action="dismiss"]').waitFor();
  await page.uncheck("#fixes-dismissed");
  await suspectRow("Shared Harbour").waitFor();

  // Retagging from file names: an empty form first reads as a note.
  const book = suspectRow("Mon livre");
  check((await book.innerText()).includes("Livres audio"), "the audiobook hint names its folder");
  await book.locator('[data-action="retag"]').click();
  await visible("#retag-dialog");
  for (const name of ["artist", "albumArtist", "album", "genre", "year", "discNumber"]) {
    await page.fill(`#retag-form [name="${name}"]`, "");
  }
  expectHttpError(500, "/api/v1/albums/retag");
  await page.click("#retag-preview");
  await visible("#retag-note");
  check((await textOf("#retag-note")) === "no tag to change", `the empty form's note: ${await textOf("#retag-note")}`);
  await page.check('#retag-form [name="fromNames"]');
  await page.click("#retag-preview");
  await page.locator("#retag-changes [data-track-id]").first().waitFor();
  const changes = await textOf("#retag-changes");
  check(changes.includes("Mon livre 3 sur 12.mp3") && changes.includes("Mon livre (3/12)"), `the retag's changes: ${changes}`);
  await shot("05-retag-dialog");
  await page.click("#retag-apply");
  await visible("#plan-dialog");
  await page.waitForFunction(() => !document.getElementById("plan-apply").disabled);
  await page.click("#plan-apply");
  await visible("#plan-result .plan-applied");
  const third = path.join(musicDir, "Livres audio", "Mon livre", "Mon livre 3 sur 12.mp3");
  check(mp3Tag(third, "title") === "Mon livre (3/12)", `the title from the file name: ${mp3Tag(third, "title")}`);
  check(mp3Tag(third, "track") === "3", "the number from the file name");
  await page.keyboard.press("Escape");

  // The audiobook folder.
  await suspectRow("Mon livre").locator('[data-action="audiobook"]').click();
  await visible("#confirm-dialog");
  await page.click("#confirm-ok");
  await hidden("#confirm-dialog");
  await until("the folder's tracks are audiobooks", async () => {
    const items = (await api("GET", `/api/v1/tracks?q=${encodeURIComponent("Mon livre")}&limit=50`)).json.items || [];
    const book = items.filter((t) => t.album === "Mon livre");
    return book.length === 3 && book.every((t) => t.content === "audiobook");
  });
  check(true, "the audiobook folder's tracks are audiobooks");
}

async function openAlbum(artist, album) {
  await page.goto(`${base}/#library?view=songs&artist=${encodeURIComponent(artist)}&album=${encodeURIComponent(album)}`);
  await visible("#lib-head");
}

async function autotag() {
  step("auto-tag");
  await openAlbum("Ilha Norte", "Sea Glass");
  await page.click('#lib-head [data-action="autotag"]');
  await visible("#autotag-dialog");
  await page.locator(`#autotag-body [data-release-id="${SEA_GLASS.id}"]`).waitFor({ timeout: WAIT_MS });
  check((await page.getAttribute(`[data-release-id="${SEA_GLASS.id}"]`, "aria-pressed")) === "true", "the best release is chosen");
  check((await page.locator(`[data-release-id="${SEA_GLASS.id}"] .score`).innerText()) === "100%", "its score");
  check((await textOf("#autotag-body")).includes("Shore"), "the tracks with their tags");
  await shot("06-autotag-dialog");
  // Another release asks again with its id.
  await page.click(`[data-release-id="${SEA_GLASS_LIVE.id}"]`);
  await page.waitForFunction(
    (id) => document.querySelector(`[data-release-id="${id}"]`)?.getAttribute("aria-pressed") === "true",
    SEA_GLASS_LIVE.id,
    { timeout: WAIT_MS },
  );
  check((await textOf("#autotag-body")).includes("Intro"), "the chosen release's unmatched tracks");
  await page.click(`[data-release-id="${SEA_GLASS.id}"]`);
  await page.waitForFunction(
    (id) => document.querySelector(`[data-release-id="${id}"]`)?.getAttribute("aria-pressed") === "true" &&
      !document.getElementById("autotag-apply").disabled,
    SEA_GLASS.id,
    { timeout: WAIT_MS },
  );
  await page.click("#autotag-apply");
  await visible("#autotag-result .plan-applied");
  for (const f of ["01 Shore.flac", "02 Drift.flac"]) {
    const file = path.join(musicDir, "Ilha Norte", "Sea Glass", f);
    check(flacTag(file, "DATE")[0] === "2011", `the release's year is in ${f}`);
  }
  await page.keyboard.press("Escape");
}

async function galleries() {
  step("galleries");
  const q = "/api/v1/images?artist=Ilha+Norte&album=Sea+Glass";
  await openAlbum("Ilha Norte", "Sea Glass");
  await page.click('#lib-head [data-action="gallery"]');
  await visible("#gallery-dialog");
  await page.locator("#gallery-list [data-image-id]").nth(1).waitFor();
  const ids = await page.locator("#gallery-list [data-image-id]").evaluateAll((n) => n.map((x) => x.dataset.imageId));
  check(ids.length === 2, `two pictures: ${ids}`);
  await shot("07-gallery-album");
  await page.locator(`[data-image-id="${ids[1]}"] [data-action="up"]`).click();
  await page.waitForFunction((id) => document.querySelector("#gallery-list [data-image-id]")?.dataset.imageId === id, ids[1]);
  let list = (await api("GET", q)).json;
  check(list.custom === true && list.images[0].id === ids[1], "the order is stored");
  await page.locator(`[data-image-id="${ids[0]}"] [data-action="hide"]`).click();
  await page.waitForFunction(() => /1 hidden/.test(document.getElementById("gallery-status").textContent));
  list = (await api("GET", q)).json;
  check(list.hidden === 1 && list.images.length === 1, "one picture hidden");
  await page.click("#gallery-reset");
  await page.waitForFunction(() => document.querySelectorAll("#gallery-list [data-image-id]").length === 2);
  list = (await api("GET", q)).json;
  check(list.custom === false && list.hidden === 0, "the preferences are forgotten");
  await page.keyboard.press("Escape");

  // The artist's gallery: the candidates found online and an upload.
  await page.goto(`${base}/#library?view=albums&artist=${encodeURIComponent("Ilha Norte")}`);
  await visible("#lib-head");
  await page.click('#lib-head [data-action="gallery"]');
  await visible("#gallery-photos");
  await page.locator('#gallery-candidates [data-action="choose"]').first().waitFor();
  check((await textOf("#gallery-candidates")).includes("1200 fans"), "a candidate with its detail");
  await page.setInputFiles("#photo-upload", path.join(libraryFixture, "photo.jpg"));
  await page.locator('#gallery-list [data-kind="photo"]').waitFor();
  await shot("08-gallery-artist");
  await page.keyboard.press("Escape");
  await page.locator(`#lib-head img.cover`).waitFor();
}

async function phone() {
  step("phone width");
  await page.setViewportSize({ width: 390, height: 844 });
  await openTab("tasks");
  await page.locator("#missing-covers [data-album]").first().waitFor();
  await fits("the Tasks tab");
  await shot("10-phone-tasks");
  await openTab("fixes");
  await page.locator("#fixes-list [data-suspect-key]").first().waitFor();
  await fits("the Album fixes tab");
  await shot("11-phone-fixes");
  const row = suspectRow("Shared Harbour");
  await row.locator('[data-action="apply"]').click();
  await page.locator("#plan-body [data-track-id]").first().waitFor();
  await fits("the plan dialog");
  await shot("12-phone-plan");
  await page.keyboard.press("Escape");
  await row.locator('[data-action="retag"]').click();
  await visible("#retag-dialog");
  await page.click("#retag-preview");
  await page.locator("#retag-changes [data-track-id]").first().waitFor();
  await fits("the retag dialog");
  await shot("13-phone-retag");
  await page.keyboard.press("Escape");
  await openAlbum("Ilha Norte", "Sea Glass");
  await fits("the album's heading");
  await page.click('#lib-head [data-action="autotag"]');
  await page.locator("#autotag-body [data-release-id]").first().waitFor({ timeout: WAIT_MS });
  await fits("the auto-tag dialog");
  await shot("14-phone-autotag");
  await page.keyboard.press("Escape");
  await page.click('#lib-head [data-action="gallery"]');
  await page.locator("#gallery-list [data-image-id]").first().waitFor();
  await fits("the gallery dialog");
  await shot("15-phone-gallery");
  await page.keyboard.press("Escape");
  await page.setViewportSize({ width: 1280, height: 800 });
}

async function walk() {
  const setup = await api("POST", "/api/v1/auth/setup", { ...ADMIN, device: "test" });
  check(setup.status === 200 || setup.status === 201, `the administrator: ${setup.status}`);
  const lib = await api("POST", "/api/v1/libraries", { path: musicDir, kind: "music" });
  check(lib.status === 201, `the library: ${lib.status}`);
  const scan = await api("POST", `/api/v1/libraries/${lib.json.id}/scan`);
  check(scan.status === 200, `the scan: ${scan.status}`);

  const profile = fs.mkdtempSync(path.join(work, "profile-"));
  context = await launchBrowser(chromium, profile, { locale: "en-GB", viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  offSite = offSiteRequests(context, base, ["data:", "blob:"]);
  page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(WAIT_MS);
  watch(page);

  await page.goto(`${base}/`);
  await visible("#view-login");
  await page.fill("#login-form [name=name]", ADMIN.name);
  await page.fill("#login-form [name=password]", ADMIN.password);
  await page.click("#login-form button[type=submit]");
  await visible("#view-admin");
  check((await textOf("#tab-fixes")) === "Album fixes", "the new tab in English");

  // Every text that the new modules ask for by its key exists in both
  // languages (the keys built at run time have their own prefixes).
  const texts = await page.evaluate(async () => (await import("/texts.js")).TEXTS);
  for (const file of ["finder.js", "fixes.js", "gallery.js", "autotag.js", "library.js"]) {
    const source = await (await fetch(`${base}/${file}`)).text();
    const missing = [...source.matchAll(/\bt\("([^"]+)"/g)].map((m) => m[1]).filter((k) => !(k in texts.fr) || !(k in texts.en));
    check(missing.length === 0, `texts of ${file} in French and English: ${missing}`);
  }
  for (const kind of ["embedded", "folder", "online", "photo", "album"]) {
    check(`gl.kind.${kind}` in texts.fr && `gl.kind.${kind}` in texts.en, `the picture kind ${kind} in both languages`);
  }

  // The artists' tiles ask for their pictures without an online search.
  await page.locator(".artist-list .artist").first().waitFor();

  await finder();
  await fixes();
  await autotag();
  await galleries();
  await phone();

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

// ---------------------------------------------------------------- Run

let cleaning = null;
function cleanUp() {
  cleaning ??= (async () => {
    if (context) await context.close().catch(() => {});
    for (const s of fakeServers) s.close();
    await server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  })();
  return cleaning;
}
await runWalk({
  test: TEST,
  server,
  walk,
  problems,
  cleanUp,
  onFailure: () =>
    page ? page.screenshot({ path: path.join(shotDir, "failure.png"), fullPage: true }).catch(() => {}) : null,
  summary: (failed) => `${checks} checks passed${failed ? " before the failure" : ""}; screenshots in ${shotDir}`,
});
