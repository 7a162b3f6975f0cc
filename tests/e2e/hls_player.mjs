// Browser test of HLS playback: hls.js in Debian's Chromium, driven by
// playwright-core, plays a Matroska film (H.264 and two AAC tracks) from a
// server started on loopback, past its first segment boundary, lists the two
// audio renditions, switches to the second and plays on, without a fatal
// error. The page is a bare player served to the browser at the server's
// origin by the test itself, as a player of another program would be.
//
// Environment (set by CTest):
//   SUMBRA_SERVER            the sumbra-server program
//   SUMBRA_E2E_NODE_MODULES  the node_modules folder that install.sh filled
//   SUMBRA_E2E_FILM          the folder made by make-film.sh
//   SUMBRA_E2E_OUT           where the screenshot and the server's log go
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const CHROMIUM = "/usr/bin/chromium";
const DEADLINE_S = 240; // CTest stops the test at 300 s

function need(name) {
  const v = process.env[name];
  if (!v) {
    console.error(`hls_player: ${name} is not set (run the test through CTest)`);
    process.exit(1);
  }
  return v;
}

const serverProgram = need("SUMBRA_SERVER");
const nodeModules = need("SUMBRA_E2E_NODE_MODULES");
const filmFixture = need("SUMBRA_E2E_FILM");
const outDir = need("SUMBRA_E2E_OUT");

const require = createRequire(path.join(nodeModules, "index.js"));
let chromium;
let hlsScript;
try {
  ({ chromium } = require("playwright-core"));
  hlsScript = fs.readFileSync(require.resolve("hls.js/dist/hls.min.js"));
} catch {
  console.error(
    `hls_player: playwright-core or hls.js is not in ${nodeModules}; \`make test\` installs them (tests/e2e/install.sh)`,
  );
  process.exit(1);
}
if (!fs.existsSync(CHROMIUM)) {
  console.error(`hls_player: ${CHROMIUM} is missing; \`make test\` installs Debian's chromium`);
  process.exit(1);
}

function step(text) {
  console.log(`- ${text}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "sumbra-hls-e2e-"));
const filmDir = path.join(work, "films");
fs.cpSync(path.join(filmFixture, "films"), filmDir, { recursive: true });
fs.mkdirSync(outDir, { recursive: true });

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const token = crypto.randomBytes(24).toString("hex");
const serverLog = fs.openSync(path.join(outDir, "hls-server.log"), "w");
const server = spawn(
  serverProgram,
  ["-addr", `127.0.0.1:${port}`, "-data", path.join(work, "data"), "-name", "Salon", "-local-token-stdin"],
  { env: { ...process.env, SUMBRA_BONJOUR: "off", SUMBRA_ONLINE: "off" }, stdio: ["pipe", serverLog, serverLog] },
);
server.stdin.end(`${token}\n`);
let serverExited = false;
server.on("exit", () => {
  serverExited = true;
});

async function api(method, p, body) {
  const res = await fetch(base + p, {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    json = null;
  }
  return { status: res.status, json, text };
}

// The sanitized server may start slowly on a loaded machine.
async function waitForServer() {
  for (let i = 0; i < 600; i++) {
    if (serverExited) throw new Error("the server stopped at start; see hls-server.log");
    try {
      const r = await fetch(`${base}/api/v1/health`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the server did not answer within 60 s");
}

// The player: hls.js on a muted video element (so that it may start without
// a gesture). What the page sees is kept in window.player for the test.
const PLAYER = `<!doctype html>
<html><head><meta charset="utf-8"><title>HLS</title><script src="/e2e/hls.min.js"></script></head>
<body><video id="v" muted playsinline width="320" height="180"></video>
<script>
  const player = (window.player = { fatal: [], errors: [], audioTracks: [], switched: [], parsed: false });
  const video = document.getElementById("v");
  player.supported = Hls.isSupported();
  const hls = new Hls({ debug: false });
  window.hls = hls;
  hls.on(Hls.Events.ERROR, (_, d) => {
    const what = d.type + " " + d.details + (d.response ? " " + d.response.code : "");
    (d.fatal ? player.fatal : player.errors).push(what);
  });
  hls.on(Hls.Events.MANIFEST_PARSED, () => {
    player.parsed = true;
    video.play().catch((e) => player.fatal.push("play: " + e.message));
  });
  hls.on(Hls.Events.AUDIO_TRACKS_UPDATED, (_, d) => {
    player.audioTracks = d.audioTracks.map((t) => ({ name: t.name, lang: t.lang, default: t.default }));
  });
  hls.on(Hls.Events.AUDIO_TRACK_SWITCHED, (_, d) => player.switched.push(d.id));
  video.addEventListener("error", () => player.fatal.push("video element: " + (video.error && video.error.message)));
  hls.loadSource(new URLSearchParams(location.search).get("src"));
  hls.attachMedia(video);
</script></body></html>`;

let context;
let failed = false;
const timer = setTimeout(() => {
  console.error(`hls_player: not finished after ${DEADLINE_S} s`);
  failed = true;
  stop();
}, DEADLINE_S * 1000);
timer.unref();

function stop() {
  try {
    server.kill("SIGTERM");
  } catch {
    // already gone
  }
}

try {
  await waitForServer();

  step("the film's library, scanned");
  const added = await api("POST", "/api/v1/libraries", { path: filmDir });
  assert.equal(added.status, 201, `adding the library: ${added.text}`);
  const scan = await api("POST", `/api/v1/libraries/${added.json.id}/scan`);
  assert.equal(scan.status, 200, `scan: ${scan.text}`);
  const tracks = await api("GET", "/api/v1/tracks");
  const film = (tracks.json?.items || []).find((t) => t.path.endsWith("/film.mkv"));
  assert.ok(film, `the film among the tracks: ${tracks.text}`);
  const decision = await api("GET", `/api/v1/tracks/${film.id}/playback`);
  assert.equal(decision.json?.method, "hls", `playback decision: ${decision.text}`);

  // The player's address form, with the token in the path as a player of
  // another program gets it; the first segment's length from the playlist.
  const hlsBase = `${base}/t/${token}/api/v1/hls/${film.id}`;
  const video = await (await fetch(`${hlsBase}/v.m3u8`)).text();
  const first = Number(/#EXTINF:([\d.]+),/.exec(video)?.[1]);
  assert.ok(first > 1 && first < 13, `the first segment's length: ${video}`);
  step(`first segment ${first} s`);

  const profile = fs.mkdtempSync(path.join(work, "profile-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
      // Every name but the test server's resolves to nothing, so that the
      // browser cannot reach beyond loopback whatever it tries.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--no-proxy-server",
    ],
    viewport: { width: 400, height: 240 },
  });
  const offSite = [];
  context.on("request", (r) => {
    if (!r.url().startsWith(`${base}/`) && !r.url().startsWith("blob:")) offSite.push(r.url());
  });
  // The page and hls.js come from the test, at the server's origin, so that
  // the media requests are same-origin ones; everything else goes to the
  // server.
  await context.route(`${base}/e2e/**`, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === "/e2e/player.html")
      return route.fulfill({ status: 200, contentType: "text/html", body: PLAYER });
    if (url.pathname === "/e2e/hls.min.js")
      return route.fulfill({ status: 200, contentType: "text/javascript", body: hlsScript });
    return route.fulfill({ status: 404, body: "" });
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(60000);
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  const segments = [];
  page.on("response", (r) => {
    const m = /\/api\/v1\/hls\/\d+\/([^/?]+)$/.exec(r.url());
    if (m) segments.push(`${m[1]} ${r.status()}`);
  });

  step("hls.js plays the film");
  await page.goto(`${base}/e2e/player.html?src=${encodeURIComponent(`${hlsBase}/master.m3u8`)}`);
  assert.ok(await page.evaluate(() => window.player.supported), "hls.js finds Media Source Extensions");
  const passed = async (t) => {
    await page.waitForFunction(
      (at) => window.player.fatal.length > 0 || document.getElementById("v").currentTime > at,
      t,
      { polling: 100 },
    );
    const fatal = await page.evaluate(() => window.player.fatal);
    assert.deepEqual(fatal, [], "no fatal error");
  };
  await passed(first + 0.5);
  const state = await page.evaluate(() => ({
    audioTracks: window.player.audioTracks,
    audioTrack: window.hls.audioTrack,
    width: document.getElementById("v").videoWidth,
  }));
  step(`at ${first + 0.5} s: ${JSON.stringify(state)}`);
  assert.deepEqual(
    state.audioTracks.map((t) => t.lang),
    ["fr", "en"],
    `two audio renditions: ${JSON.stringify(state.audioTracks)}`,
  );
  assert.equal(state.audioTrack, 0, "the default rendition first");
  assert.equal(state.width, 320, "the picture decoded");
  assert.ok(segments.includes("v1.m4s 200"), `the second video segment fetched: ${segments}`);
  assert.ok(segments.includes("a2-0.m4s 200"), `the first segment of the French audio: ${segments}`);

  step("the English rendition");
  await page.evaluate(() => {
    window.hls.audioTrack = 1;
  });
  await page.waitForFunction(() => window.player.switched.includes(1) || window.player.fatal.length > 0, null, {
    polling: 100,
  });
  const now = await page.evaluate(() => document.getElementById("v").currentTime);
  await passed(now + 1);
  assert.ok(
    segments.some((s) => /^a3-\d+\.m4s 200$/.test(s)),
    `a segment of the English audio fetched: ${segments}`,
  );
  await page.screenshot({ path: path.join(outDir, "hls-player.png") });
  assert.deepEqual(pageErrors, [], "no page error");
  assert.deepEqual(offSite, [], "no request beyond the test server");
  const others = await page.evaluate(() => window.player.errors);
  step(`segments asked: ${segments.join(", ")}; other errors: ${others.length ? others.join(", ") : "none"}`);
} catch (e) {
  failed = true;
  console.error(e.stack || String(e));
} finally {
  if (context) await context.close().catch(() => {});
  stop();
  if (!serverExited) await new Promise((r) => server.once("exit", r));
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failed ? "hls_player: FAILED" : "hls_player: ok");
process.exit(failed ? 1 : 0);
