// Loads the example operator page in headless Chromium (the Debian binary,
// driven over the DevTools protocol) against the real run-time: logs in with
// the password query, sees values the test writes appear on the page, and
// finds the writes of the page's buttons and input in the controller.
// Usage: node browser_test.js <veltrona-rt> <page folder> [screenshot.png]
"use strict";
const { chromium } = require("playwright-core");
const { spawn } = require("child_process");
const fs = require("fs");
const http = require("http");
const net = require("net");
const os = require("os");
const path = require("path");

const [rtPath, pageFolder, screenshot] = process.argv.slice(2).map(p => path.resolve(p));
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const PASSWORD = "secret";
const DEADLINE_MS = 60000;
const END_MARKER = 0xfe;  // a program of no steps: the controller runs and commits bit writes

function fail(message) {
  console.error("browser test: " + message);
  process.exitCode = 1;
  throw new Error(message);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function startRunTime(dir, port) {
  const rt = spawn(rtPath, ["-IPPORT=0", "-HTTPP=" + port, "-WEBPW=" + PASSWORD],
                   { cwd: dir, stdio: ["ignore", "pipe", "inherit"] });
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

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrona-browser-"));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "veltrona-chromium-"));
  let rt = null;
  let context = null;
  try {
    fs.mkdirSync(path.join(dir, "vhtml"));
    for (const name of ["index.html", "password.html"]) {
      fs.copyFileSync(path.join(pageFolder, name), path.join(dir, "vhtml", name));
    }
    fs.writeFileSync(path.join(dir, "veltrona_prog.bin"), Buffer.from([END_MARKER]));
    const port = await freePort();
    const started = startRunTime(dir, port);
    rt = started.rt;
    await started.started;

    const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM, headless: true, args, viewport: { width: 1000, height: 520 },
    });
    const page = context.pages()[0] || await context.newPage();
    const base = `http://127.0.0.1:${port}`;

    await page.goto(base + "/index.html");
    if (!(await page.content()).includes('id="password"')) fail("no password page before the login");

    await page.goto(`${base}/index.html?password=${PASSWORD}`);
    await page.waitForFunction(() => document.getElementById("M100").textContent !== "-",
                               null, { timeout: 5000 });

    // Values changed in the controller show on the page by its own refresh.
    if (await post(port, "M100=4321;F10=21.5;M102=4660;U102=1") !== "") fail("write reply not empty");
    await page.waitForFunction(() =>
      document.getElementById("M100").textContent === "4321"
      && document.getElementById("F10").textContent === "21.5"
      && document.getElementById("M102").textContent === "1234"
      && document.getElementById("lamp-U102").classList.contains("on")
      && document.getElementById("lamp-U11").classList.contains("on"), null, { timeout: 5000 });

    // A word with its top bit set shows as four digits, not sign-extended.
    if (await post(port, "M102=48879") !== "") fail("write reply not empty");
    await page.waitForFunction(() => document.getElementById("M102").textContent === "BEEF",
                               null, { timeout: 5000 });

    // The page's buttons and input write into the controller.
    await page.click("#motor-on");
    await waitForAnswer(port, "U100", "1", "motor button");
    await page.waitForSelector("#lamp-U100.on", { timeout: 5000 });
    await page.click("#pump-toggle");
    await waitForAnswer(port, "U101", "1", "pump button");
    await page.fill("#setpoint", "250");
    await page.click("#setpoint-send");
    await waitForAnswer(port, "M101", "250", "set point input");
    await page.waitForFunction(() => document.getElementById("M101").textContent === "250",
                               null, { timeout: 5000 });
    if (screenshot) await page.screenshot({ path: screenshot });
    console.log("browser test: page loaded, values shown, writes found");
  } finally {
    if (context) await context.close().catch(() => {});
    if (rt) rt.kill("SIGTERM");
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

const guard = setTimeout(() => { console.error("browser test: deadline passed"); process.exit(1); },
                         DEADLINE_MS);
main().then(() => clearTimeout(guard), error => {
  console.error("browser test: " + (error && error.stack || error));
  clearTimeout(guard);
  process.exitCode = 1;
});
