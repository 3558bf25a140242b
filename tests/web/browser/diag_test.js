// The diagnostics pages in headless Chromium against the real run-time and a
// program that moves its variables, set up as a user would with
// veltrona-link (pages, stations' description and symbol file uploaded,
// the program downloaded and run). Each page: its charts draw (the canvas
// changes between two screenshots), values shown equal what the link
// reads, a write from the watch table arrives, the run state follows the
// controller, the browser console stays free of errors, and the pages mark
// a controller that no longer answers.
// Usage: node diag_test.js <veltrona-rt> <veltrona-link> <built page folder> [screenshot folder]
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { fail, freePort, startOnFreePorts, post, waitForAnswer, run, launchBrowser, runMain } =
  require("./support");

const [rtPath, linkPath, pageFolder, shotFolder] = process.argv.slice(2).map(p => path.resolve(p));
const PASSWORD = "secret";
const STATS = 9000;
const WAIT_MS = 8000;
const here = __dirname;

function ioFile(dir, silentPort) {
  // A station nobody answers: offline, its errors counting up.
  const text = `[[device]]
name = "press"
host = "127.0.0.1"
port = ${silentPort}
period_ms = 100
timeout_ms = 100
status_bit = "U200"
status_word = "M200"
poll_time = "L200"

[[device.read]]
table = "coils"
address = 0
count = 8
to = "I100"
`;
  const file = path.join(dir, "io.toml");
  fs.writeFileSync(file, text);
  return file;
}

async function canvasChanges(page, selector, what) {
  const canvas = page.locator(selector + " canvas").first();
  const first = await canvas.screenshot();
  const until = Date.now() + WAIT_MS;
  while (Date.now() < until) {
    await page.waitForTimeout(300);
    if (!first.equals(await canvas.screenshot())) return;
  }
  fail(what + ": the chart did not change");
}

async function text(page, selector) {
  return (await page.locator(selector).first().textContent()).trim();
}

async function waitText(page, selector, wanted, what) {
  try {
    await page.waitForFunction(([s, w]) => {
      const el = document.querySelector(s);
      return el && (w instanceof RegExp ? w.test(el.textContent) : el.textContent.trim() === w);
    }, [selector, wanted], { timeout: WAIT_MS });
  } catch (error) {
    fail(`${what}: ${selector} shows ${JSON.stringify(await text(page, selector))}, wanted ${wanted}`);
  }
}

async function shot(page, name) {
  if (shotFolder) await page.screenshot({ path: path.join(shotFolder, name), fullPage: true });
}

async function statusPage(page, base, link, port) {
  await page.goto(`${base}/diag/index.html?password=${PASSWORD}`);
  await waitText(page, "#state", "RUN", "status");
  await waitText(page, "#program", "moving", "program name from the symbol file");
  await waitText(page, "#uptime", /^\d\d:\d\d:\d\d$/, "time since start");
  await shot(page, "diag-status.png");

  // The stop shows by the page's own polling; how long it took is a figure.
  const stop = await link("stop");
  if (stop.code !== 0) fail("stop: " + stop.stderr);
  const stopped = Date.now();
  await waitText(page, "#state", "STOP", "stop");
  console.log(`browser test: the stop showed ${Date.now() - stopped} ms after the link's reply`);
  if ((await link("run")).code !== 0) fail("run after the stop");
  await waitText(page, "#state", "RUN", "run again");

  // A bit write with an invalid kind is a fault: the page names it.
  await post(port, "U5=7");
  await waitText(page, "#state", "STOPPED ON FAULT", "fault");
  await waitText(page, "#code", "8009", "fault code");
  await waitText(page, "#fault-name", "write kind not valid for a bit", "fault name");
  await shot(page, "diag-status-fault.png");

  // The page's reset clears the fault variables behind its confirmation.
  await page.click("#reset");
  await page.click("#reset-yes");
  await waitForAnswer(port, "U12;M21;L20", "1;0;0", "reset written (U12 shows at the next pass)");
  // The first pass after the reset still sees U12 and stops; the second runs on.
  await link("run");
  if ((await link("run")).code !== 0) fail("run after the page's reset");
  await waitText(page, "#state", "RUN", "run after the reset");
}

async function cyclePage(page, base) {
  await page.goto(`${base}/diag/cycle.html?stats=${STATS}`);
  await waitText(page, "#passes", /^\d+$/, "cycle figures");
  await waitText(page, "#cycle-mean", /^\d{4,5}$/, "mean cycle of -CYCLE=10");
  await canvasChanges(page, "#chart", "cycle chart");
  await canvasChanges(page, "#histogram", "cycle histogram");
  await shot(page, "diag-cycle.png");
  // Where no statistics count, the page says how to turn them on.
  await page.goto(`${base}/diag/cycle.html?stats=100`);
  await waitText(page, "#off", /Start the run-time with -STATS=100/, "statistics off");
  await waitText(page, "#passes", "-", "no figures where no statistics count");
}

async function trendPage(page, base) {
  await page.goto(`${base}/diag/trend.html`);
  // The names offered follow what is typed.
  await page.fill("#name", "PUMP.");
  try {
    await page.waitForFunction(() => [...document.querySelectorAll("#names option")]
      .map(o => o.value).join(",") === "pump.running,pump.speed", null, { timeout: WAIT_MS });
  } catch (error) {
    fail("names offered for PUMP.: " + await page.locator("#names").innerHTML());
  }
  for (const [name, axis] of [["saw", "l"], ["M1001", "l"], ["lamp", "r"]]) {
    await page.fill("#name", name);
    await page.selectOption("#axis", axis);
    await page.press("#name", "Enter");
  }
  await page.fill("#name", "no.such.name");
  await page.press("#name", "Enter");
  await waitText(page, "#message", /neither an address/, "unknown name");
  await canvasChanges(page, "#chart", "trend chart");
  // The choice is kept in the browser: a new visit shows the same lines.
  await page.goto(`${base}/diag/trend.html`);
  await page.waitForFunction(() => document.querySelectorAll("#chosen .chip").length === 3, null,
                             { timeout: WAIT_MS });
  await canvasChanges(page, "#chart", "trend chart after a new visit");
  await page.waitForTimeout(3000);  // a few seconds of lines for the picture
  await shot(page, "diag-trend.png");

  // What the chart shows, as CSV: a column per line, a row per sample.
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#csv")]);
  const csv = fs.readFileSync(await download.path(), "utf8").trim().split("\n");
  if (csv[0] !== "time,saw,M1001,lamp" || csv.length < 5
      || !/^\d{4}-\d\d-\d\dT[\d:.]+Z,\d+,\d+,[01]$/.test(csv[csv.length - 1])) {
    fail("the CSV export: " + csv.slice(0, 3).join(" | ") + " ... " + csv[csv.length - 1]);
  }
}

async function watchPage(page, base, link, port) {
  const w = await link("write", "M300=-1234", "L301=100000", "F302=2.5", "U303=1", "M1000=8");
  if (w.code !== 0) fail("write: " + w.stderr);
  await page.goto(`${base}/diag/watch.html`);
  for (const name of ["M300", "L301", "F302", "U303", "pump.running", "passes"]) {
    await page.fill("#name", name);
    await page.press("#name", "Enter");
  }
  const cell = (row, col) => `#table tbody tr:nth-child(${row}) td:nth-child(${col})`;
  const shown = { 1: "-1234", 2: "100000", 3: "2.5", 4: "1", 5: "1" };
  for (const [row, value] of Object.entries(shown)) {
    await waitText(page, cell(row, 4), value, "watch value of row " + row);
  }
  // What the link reads, by cell and by name, is what the page shows.
  const read = await link("--symbols", path.join(here, "moving.sym"), "read", "M300", "L301",
                          "F302", "U303", "pump.running");
  if (read.code !== 0) fail("read: " + read.stderr);
  for (const value of ["-1234", "100000", "2.5"]) {
    if (!read.stdout.includes(value)) fail(`the link reads ${read.stdout}, the page shows ${value}`);
  }
  if (!/pump\.running\s+M1000\.3\s+1/.test(read.stdout)) fail("named read: " + read.stdout);

  // A write on Enter, checked for its type first.
  await page.fill(cell(1, 5) + " input", "777");
  await page.press(cell(1, 5) + " input", "Enter");
  await waitForAnswer(port, "M300", "777", "watch write");
  await waitText(page, cell(1, 4), "777", "watch value after the write");
  await page.fill(cell(2, 5) + " input", "1.5");
  await page.press(cell(2, 5) + " input", "Enter");
  await waitText(page, cell(2, 6), /whole number/, "a long refuses a fraction");
  await page.fill(cell(3, 5) + " input", "-0.125");
  await page.press(cell(3, 5) + " input", "Enter");
  await waitForAnswer(port, "F302", "-0.125000", "float write");
  await page.fill(cell(1, 5) + " input", "70000");
  await page.press(cell(1, 5) + " input", "Enter");
  await waitText(page, cell(1, 6), /takes -32768 to 65535/, "a word refuses 70000");
  if (await post(port, "M300;L301") !== "777;100000") fail("a refused write reached the controller");
  await shot(page, "diag-watch.png");
}

async function ioPage(page, base, link, ioPath) {
  await page.goto(`${base}/diag/io.html`);
  await waitText(page, "#station-press td:nth-child(4)", "offline", "station state");
  await waitText(page, "#station-press td:nth-child(5)", /^[1-9]\d*$/, "station errors");
  const io = await link("io", "--conf", ioPath);
  if (io.code !== 0 || !/press\s.*offline/.test(io.stdout)) fail("veltrona-link io: " + io.stdout);
  await shot(page, "diag-io.png");
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrona-diag-"));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "veltrona-chromium-"));
  let rt = null;
  let context = null;
  try {
    if (shotFolder) fs.mkdirSync(shotFolder, { recursive: true });
    const silentPort = await freePort();
    const ioPath = ioFile(dir, silentPort);
    const started = await startOnFreePorts(rtPath, dir, 2, ([web, linkP]) => [
      "-IPPORT=" + linkP, "-HTTPP=" + web, "-WEBPW=" + PASSWORD, "-CYCLE=10",
      "-STATS=" + STATS, "-IOCONF=" + ioPath]);
    rt = started.rt;
    const [webPort, linkPort] = started.ports;
    const link = (...args) => run(linkPath, ["-p", String(linkPort), ...args]);
    for (const step of [["upload", pageFolder, "--conf", ioPath, "--symbols",
                         path.join(here, "moving.sym")],
                        ["download", path.join(here, "moving.st")], ["run"]]) {
      const r = await link(...step);
      if (r.code !== 0) fail(`veltrona-link ${step[0]}: ${r.stderr}`);
    }

    context = await launchBrowser(profile, { width: 1200, height: 760 });
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    page.on("console", m => { if (m.type() === "error") problems.push(m.text()); });
    page.on("pageerror", e => problems.push(String(e)));
    page.on("response", r => { if (r.status() >= 400) problems.push(r.status() + " " + r.url()); });
    const base = `http://127.0.0.1:${webPort}`;

    await statusPage(page, base, link, webPort);
    await cyclePage(page, base);
    await trendPage(page, base);
    await watchPage(page, base, link, webPort);
    await ioPage(page, base, link, ioPath);
    if (problems.length > 0) fail("the browser console shows errors: " + problems.join(" | "));

    // A controller that is gone: a mark, and no stale numbers.
    await page.goto(`${base}/diag/watch.html`);
    await waitText(page, "#table tbody tr:nth-child(1) td:nth-child(4)", "777", "watch before the end");
    rt.kill("SIGTERM");
    await waitText(page, "#link", /^no answer/, "the link mark once the controller is gone");
    await waitText(page, "#table tbody tr:nth-child(1) td:nth-child(4)", "-", "no stale value");
    console.log("browser test: diagnostics pages drawn, values and writes found, stop and loss shown");
  } finally {
    if (context) await context.close().catch(() => {});
    if (rt) rt.kill("SIGTERM");
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

runMain(main, 150000);
