// What the browser tests share: their environment, the server each starts on
// loopback with a local administrator token, and Debian's Chromium, which may
// reach nothing but that server.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { createRequire } from "node:module";

export const CHROMIUM = "/usr/bin/chromium";
export const DEADLINE_S = 240; // CTest stops a test at 300 s
// How long a page waits for a state: on a machine busy with a build and the
// other tests, a sanitizer server can take far longer than a quiet one.
export const WAIT_MS = 60000;

// Ends the test at once, before it starts anything, on what the machine lacks.
export function giveUp(test, text) {
  console.error(`${test}: ${text}`);
  process.exit(1);
}

export function need(test, name) {
  const v = process.env[name];
  if (!v) giveUp(test, `${name} is not set (run the test through CTest)`);
  return v;
}

// A program from Debian that `make test` installs.
export function needProgram(test, file, pkg) {
  if (!fs.existsSync(file)) giveUp(test, `${file} is missing; \`make test\` installs Debian's ${pkg}`);
}

// What load returns, given a require that reads the packages install.sh put
// in nodeModules (named by what).
export function fromNodeModules(test, nodeModules, what, load) {
  try {
    return load(createRequire(path.join(nodeModules, "index.js")));
  } catch {
    return giveUp(test, `${what} is not in ${nodeModules}; \`make test\` installs it (tests/e2e/install.sh)`);
  }
}

export function step(text) {
  console.log(`- ${text}`);
}

export function freePort() {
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

// The server on a free loopback port, its data in dataDir, its output in
// logFile; wrap is a command line it runs under. It is told the local token on
// its standard input, which no other process can read. env adds to its
// environment (the addresses of fake online services).
export class TestServer {
  static async start({ program, dataDir, logFile, wrap = [], env = {} }) {
    return new TestServer(program, dataDir, logFile, wrap, await freePort(), env);
  }

  constructor(program, dataDir, logFile, wrap, port, env = {}) {
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.token = crypto.randomBytes(24).toString("hex");
    this.logFile = logFile;
    this.exited = false;
    const log = fs.openSync(logFile, "w");
    const args = ["-addr", `127.0.0.1:${port}`, "-data", dataDir, "-name", "Salon", "-local-token-stdin"];
    const [file, ...before] = [...wrap, program];
    this.process = spawn(file, [...before, ...args], {
      env: { ...process.env, SUMBRA_BONJOUR: "off", SUMBRA_ONLINE: "off", ...env },
      stdio: ["pipe", log, log],
    });
    this.process.stdin.end(`${this.token}\n`);
    this.process.on("exit", () => {
      this.exited = true;
    });
  }

  // Resolves once the server has stopped.
  stopped() {
    return new Promise((r) => (this.exited ? r() : this.process.once("exit", () => r())));
  }

  // Asks the server to stop and kills it if it has not within 10 s. signal
  // sends a signal where it must go (the program under a wrapper, say); the
  // kill also reaches the process started.
  async stop(signal = (sig) => this.process.kill(sig)) {
    if (this.exited) return;
    signal("SIGTERM");
    const stopped = await Promise.race([
      this.stopped().then(() => true),
      new Promise((r) => setTimeout(() => r(false), 10000)),
    ]);
    if (!stopped) {
      signal("SIGKILL");
      this.process.kill("SIGKILL");
    }
  }

  // The API as the test itself sees it, with the local administrator token.
  async api(method, p, body) {
    const res = await fetch(this.base + p, {
      method,
      headers: { Authorization: `Bearer ${this.token}`, ...(body ? { "Content-Type": "application/json" } : {}) },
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
  async waitUntilUp() {
    for (let i = 0; i < 600; i++) {
      if (this.exited) throw new Error(`the server stopped at start; see ${path.basename(this.logFile)}`);
      try {
        const r = await fetch(`${this.base}/api/v1/health`);
        if (r.ok) return;
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error("the server did not answer within 60 s");
  }
}

// Chromium with a profile of its own; args and options add to the ones every
// test needs. Every name but the test server's resolves to nothing, so that the
// browser cannot reach beyond loopback whatever it tries.
export function launchBrowser(chromium, profile, { args = [], ...options } = {}) {
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--no-proxy-server",
      ...args,
    ],
    ...options,
  });
}

// The requests of the browser to anything but the server at base, bar the
// addresses that start with one of local (blob:, data:), as they happen.
export function offSiteRequests(context, base, local) {
  const seen = [];
  context.on("request", (r) => {
    const url = r.url();
    if (!url.startsWith(`${base}/`) && !local.some((l) => url.startsWith(l))) seen.push(url);
  });
  return seen;
}

// Runs a browser walk to its end and exits: the server first answers, then
// `walk`; a failure, a signal or the deadline (well before CTest's own
// time-out, so that the clean-up still runs) report the problems seen so far,
// and `cleanUp` runs on every way out. `onFailure` may keep a screenshot;
// `summary(failed)` is the last line's text after the test's name.
export async function runWalk({ test, server, walk, problems, cleanUp, onFailure, summary }) {
  async function abandon(why) {
    console.error(`${test}: FAILED: ${why}`);
    if (problems.length) console.error(`problems so far:\n  ${problems.join("\n  ")}`);
    await cleanUp();
    process.exit(1);
  }
  for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(sig, () => abandon(`stopped by ${sig}`));
  const deadline = setTimeout(() => abandon(`not finished after ${DEADLINE_S} s`), DEADLINE_S * 1000);

  let failed = false;
  try {
    await server.waitUntilUp();
    await walk();
  } catch (err) {
    failed = true;
    console.error(`${test}: FAILED: ${err.stack || err}`);
    if (problems.length) console.error(`problems so far:\n  ${problems.join("\n  ")}`);
    await onFailure();
  } finally {
    clearTimeout(deadline);
    await cleanUp();
  }
  console.log(`${test}: ${summary(failed)}`);
  process.exit(failed ? 1 : 0);
}
