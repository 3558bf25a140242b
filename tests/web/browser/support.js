// What the browser tests share: free loopback ports, a run-time started in a
// folder of its own, items posted as a page posts them, headless Chromium.
"use strict";
const { chromium } = require("playwright-core");
const { spawn, execFile } = require("child_process");
const http = require("http");
const fs = require("fs");
const path = require("path");
const { freePort } = require("../../support/free_port");

// The CHROMIUM setting, else the first chromium on PATH.
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch (error) {
        // not here
      }
    }
  }
  return "/usr/bin/chromium";
}
const CHROMIUM = findChromium();

function fail(message) {
  console.error("browser test: " + message);
  process.exitCode = 1;
  throw new Error(message);
}

// The run-time in dir with the given options; started resolves once the web
// server says it is up.
function startRunTime(rtPath, dir, args) {
  const rt = spawn(rtPath, args, { cwd: dir, stdio: ["ignore", "pipe", "inherit"] });
  let seen = "";
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no start-up: " + seen.slice(0, 300))), 5000);
    // The status line keeps coming; reading it all keeps the run-time from waiting on it.
    rt.stdout.on("data", chunk => {
      if (seen.length < 4096) seen += chunk.toString("latin1");
      if (seen.includes("VELTRONA WEB SERVER INITIALIZED\n")) {
        clearTimeout(timer);
        resolve();
      }
    });
    rt.on("exit", code => reject(new Error("run-time ended with " + code)));
    rt.on("error", reject);
  });
  return { rt, started };
}

// The run-time on free loopback ports: makeArgs(ports) gives its options for
// `count` ports. A port found free can be taken by another process before
// the run-time binds it (the link then ends the start with 254): the start
// is tried again on new ports, up to three times.
async function startOnFreePorts(rtPath, dir, count, makeArgs) {
  for (let attempt = 1; ; ++attempt) {
    const ports = [];
    for (let i = 0; i < count; ++i) ports.push(await freePort());
    const started = startRunTime(rtPath, dir, ["-BIND=127.0.0.1", ...makeArgs(ports)]);
    try {
      await started.started;
      return { rt: started.rt, ports };
    } catch (error) {
      started.rt.kill("SIGKILL");
      if (attempt >= 3 || !/ended with 254/.test(String(error))) throw error;
    }
  }
}

// Items posted the way a page does, from this address (so logged in with the browser).
function post(port, items) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: "127.0.0.1", port, method: "POST", path: "/", agent: false,
                                   headers: { "Content-Length": Buffer.byteLength(items) },
                                   timeout: 3000 }, reply => {
      let body = "";
      reply.on("data", chunk => { body += chunk; });
      reply.on("end", () => resolve(body));
    });
    request.on("timeout", () => request.destroy(new Error("post timed out")));
    request.on("error", reject);
    request.end(items);
  });
}

async function waitForAnswer(port, item, wanted, what) {
  const until = Date.now() + 5000;
  let last = "";
  while (Date.now() < until) {
    last = await post(port, item);
    if (last === wanted) return;
    await new Promise(r => setTimeout(r, 50));
  }
  fail(`${what}: ${item} reads ${JSON.stringify(last)}, wanted ${JSON.stringify(wanted)}`);
}

// A tool run to its end: its exit status and output.
function run(file, args, timeoutMs = 20000) {
  return new Promise(resolve => {
    execFile(file, args, { timeout: timeoutMs }, (error, stdout, stderr) => {
      resolve({ code: error ? (typeof error.code === "number" ? error.code : -1) : 0, stdout, stderr });
    });
  });
}

// profile: a new empty folder, the browser's user data directory.
async function launchBrowser(profile, viewport) {
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args, viewport,
  });
}

// Runs main with a deadline over the whole test.
function runMain(main, deadlineMs) {
  const guard = setTimeout(() => { console.error("browser test: deadline passed"); process.exit(1); },
                           deadlineMs);
  main().then(() => clearTimeout(guard), error => {
    console.error("browser test: " + (error && error.stack || error));
    clearTimeout(guard);
    process.exitCode = 1;
  });
}

module.exports = { fail, freePort, startRunTime, startOnFreePorts, post, waitForAnswer, run, launchBrowser, runMain };
