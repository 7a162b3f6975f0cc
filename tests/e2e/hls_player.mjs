// Browser test of HLS playback: hls.js in Debian's Chromium, driven by
// playwright-core, plays a Matroska film (H.264 and two AAC tracks) from a
// server started on loopback, past its first segment boundary, lists the two
// audio renditions, switches to the second and plays on, without a fatal
// error. A second film, with French in AAC and English in AC-3 (the default),
// plays too, with its AAC track: a browser that cannot decode AC-3 is never
// handed that track. The page is a bare player served to the browser at the server's
// origin by the test itself, as a player of another program would be.
//
// Environment (set by CTest):
//   SUMBRA_SERVER            the sumbra-server program
//   SUMBRA_E2E_NODE_MODULES  the node_modules folder that install.sh filled
//   SUMBRA_E2E_FILM          the folder made by make-film.sh
//   SUMBRA_E2E_OUT           where the screenshot and the server's log go
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  CHROMIUM,
  DEADLINE_S,
  TestServer,
  WAIT_MS,
  fromNodeModules,
  launchBrowser,
  need,
  needProgram,
  offSiteRequests,
  step,
} from "./harness.mjs";

const TEST = "hls_player";
const serverProgram = need(TEST, "SUMBRA_SERVER");
const nodeModules = need(TEST, "SUMBRA_E2E_NODE_MODULES");
const filmFixture = need(TEST, "SUMBRA_E2E_FILM");
const outDir = need(TEST, "SUMBRA_E2E_OUT");

const { chromium, hlsScript } = fromNodeModules(TEST, nodeModules, "playwright-core or hls.js", (require) => ({
  chromium: require("playwright-core").chromium,
  hlsScript: fs.readFileSync(require.resolve("hls.js/dist/hls.min.js")),
}));
needProgram(TEST, CHROMIUM, "chromium");

const work = fs.mkdtempSync(path.join(os.tmpdir(), "sumbra-hls-e2e-"));
const filmDir = path.join(work, "films");
fs.cpSync(path.join(filmFixture, "films"), filmDir, { recursive: true });
fs.mkdirSync(outDir, { recursive: true });

const server = await TestServer.start({
  program: serverProgram,
  dataDir: path.join(work, "data"),
  logFile: path.join(outDir, "hls-server.log"),
});
const { base, token } = server;
const api = (...a) => server.api(...a);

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
    server.process.kill("SIGTERM");
  } catch {
    // already gone
  }
}

try {
  await server.waitUntilUp();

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
  context = await launchBrowser(chromium, profile, {
    args: ["--autoplay-policy=no-user-gesture-required"],
    viewport: { width: 400, height: 240 },
  });
  const offSite = offSiteRequests(context, base, ["blob:"]);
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
  page.setDefaultTimeout(WAIT_MS);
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

  step("a film with AAC (fr) and AC-3 (en, the default)");
  const codecsFilm = (tracks.json?.items || []).find((t) => t.path.endsWith("/codecs.mkv"));
  assert.ok(codecsFilm, `the second film among the tracks: ${tracks.text}`);
  const codecsBase = `${base}/t/${token}/api/v1/hls/${codecsFilm.id}`;
  const codecsMaster = await (await fetch(`${codecsBase}/master.m3u8`)).text();
  const variants = codecsMaster.split("\n").filter((l) => l.startsWith("#EXT-X-STREAM-INF:"));
  assert.equal(variants.length, 2, `a variant per audio codec: ${codecsMaster}`);
  assert.match(variants[0], /CODECS="avc1\.[0-9A-F]+,ac-3",.*AUDIO="audio-ac-3"/, codecsMaster);
  assert.match(variants[1], /CODECS="avc1\.[0-9A-F]+,mp4a\.40\.2",.*AUDIO="audio-mp4a\.40\.2"/, codecsMaster);
  const codecsFirst = Number(/#EXTINF:([\d.]+),/.exec(await (await fetch(`${codecsBase}/v.m3u8`)).text())?.[1]);
  const ac3Decodes = await page.evaluate(() => MediaSource.isTypeSupported('audio/mp4; codecs="ac-3"'));
  segments.length = 0;
  await page.goto(`${base}/e2e/player.html?src=${encodeURIComponent(`${codecsBase}/master.m3u8`)}`);
  await passed(codecsFirst + 0.5);
  const codecsState = await page.evaluate(() => ({
    audioTracks: window.player.audioTracks,
    width: document.getElementById("v").videoWidth,
  }));
  step(`at ${codecsFirst + 0.5} s (AC-3 decodes: ${ac3Decodes}): ${JSON.stringify(codecsState)}`);
  assert.equal(codecsState.width, 320, "the picture decoded");
  assert.ok(segments.includes("v1.m4s 200"), `the second video segment fetched: ${segments}`);
  assert.ok(
    segments.some((s) => /^a2-\d+\.m4s 200$/.test(s)),
    `a segment of the AAC track fetched: ${segments}`,
  );
  assert.ok(
    codecsState.audioTracks.some((t) => t.lang === "fr"),
    `the AAC track listed: ${JSON.stringify(codecsState.audioTracks)}`,
  );
  if (!ac3Decodes) {
    assert.deepEqual(
      codecsState.audioTracks.map((t) => t.lang),
      ["fr"],
      `only the AAC track listed: ${JSON.stringify(codecsState.audioTracks)}`,
    );
    assert.ok(!segments.some((s) => /^a3[-.]/.test(s)), `nothing of the AC-3 track asked: ${segments}`);
  }
  await page.screenshot({ path: path.join(outDir, "hls-player-codecs.png") });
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
  await server.stopped();
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failed ? "hls_player: FAILED" : "hls_player: ok");
process.exit(failed ? 1 : 0);
