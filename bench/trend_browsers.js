// What four browsers on the trend page cost the controller: the longest
// cycle, as the hostile-peer tool measures it (the run-time's own -STATS=
// figures, reset at the start of each phase), with four headless Chromium
// windows on an empty page and then on the trend page, each charting three
// variables. Loopback only; every process is ended at the end.
//
//   node bench/trend_browsers.js <veltrona-rt> <veltrona-link> <built page folder> [seconds [rounds]]
//
// bench/trend_browsers.sh builds what it needs and runs it. The figures are
// printed, never judged: the machine may be shared.
"use strict";
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const { fail, freePort, startRunTime, post, run, launchBrowser, runMain } =
  require("../tests/web/browser/support");

const [rtPath, linkPath, pageFolder] = process.argv.slice(2, 5).map(p => path.resolve(p));
const SECONDS = Number(process.argv[5] || 5);
const ROUNDS = Number(process.argv[6] || 3);
const BROWSERS = 4;
const PASSWORD = "bench";
const STATS = 100;                 // L101.. the figures, L100 the reset request
const CYCLE_MAX = STATS + 8;       // the longest cycle since the reset, in microseconds
const CYCLE_MEAN = STATS + 9;      // the mean of the last 1000 cycles
const VARIABLES = "L5,M10,O0";     // what the program moves
// Counts its passes in L5 and M10 (which wraps), O0 follows a time base.
const PROGRAM = "    INC L5\n    INC M10\n    ASSIGN O0 IF U31\n";

const sleep = ms => new Promise(r => setTimeout(r, ms));

// Logs this address in, as a browser's first page does.
function logIn(port) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: "127.0.0.1", port, agent: false, timeout: 3000,
                               path: "/index.html?password=" + PASSWORD }, reply => {
      reply.resume();
      reply.on("end", resolve);
    });
    request.on("timeout", () => request.destroy(new Error("login timed out")));
    request.on("error", reject);
  });
}

async function cycleFigures(port) {
  const answer = await post(port, `L${CYCLE_MAX}(%u);L${CYCLE_MEAN}(%u)`);
  const [longest, mean] = answer.split(";").map(Number);
  if (!Number.isInteger(longest) || !Number.isInteger(mean)) fail("no cycle figures: " + answer);
  return { longest, mean };
}

// One phase: the figures reset, then SECONDS of whatever runs now.
async function phase(port) {
  await post(port, `L${STATS}=1`);
  await sleep(SECONDS * 1000);
  return cycleFigures(port);
}

async function main() {
  if (!(SECONDS >= 1 && SECONDS <= 600)) fail("seconds from 1 to 600");
  if (!(ROUNDS >= 1 && ROUNDS <= 20)) fail("rounds from 1 to 20");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrona-trend-bench-"));
  const profiles = [];
  const contexts = [];
  let rt = null;
  try {
    const [webPort, linkPort] = [await freePort(), await freePort()];
    const started = startRunTime(rtPath, dir, ["-IPPORT=" + linkPort, "-HTTPP=" + webPort,
                                               "-WEBPW=" + PASSWORD, "-STATS=" + STATS]);
    rt = started.rt;
    await started.started;
    const source = path.join(dir, "moving.vasm");
    fs.writeFileSync(source, PROGRAM);
    for (const step of [["upload", pageFolder], ["download", source], ["run"]]) {
      const r = await run(linkPath, ["-p", String(linkPort), ...step]);
      if (r.code !== 0) fail(`veltrona-link ${step[0]}: ${r.stderr}`);
    }
    await logIn(webPort);
    let answered = 0;
    const pages = [];
    for (let i = 0; i < BROWSERS; ++i) {
      const profile = fs.mkdtempSync(path.join(os.tmpdir(), "veltrona-chromium-"));
      profiles.push(profile);
      const context = await launchBrowser(profile, { width: 1200, height: 700 });
      contexts.push(context);
      const page = context.pages()[0] || await context.newPage();
      page.on("response", r => { if (r.request().method() === "POST" && r.ok()) answered += 1; });
      await page.goto(`http://127.0.0.1:${webPort}/index.html?password=${PASSWORD}`);
      pages.push(page);
    }
    // Rounds of a phase with the browsers on an empty page and one with them
    // on the trend page, so that both see the machine as it is at the time.
    const without = [];
    const withPages = [];
    let rate = 0;
    for (let round = 0; round < ROUNDS; ++round) {
      for (const page of pages) await page.goto("about:blank");
      await sleep(300);
      without.push(await phase(webPort));
      for (const page of pages) {
        await page.goto(`http://127.0.0.1:${webPort}/diag/trend.html?vars=${VARIABLES}`);
      }
      for (const page of pages) {
        await page.waitForFunction(
          () => document.getElementById("link").textContent === "controller answers", null,
          { timeout: 10000 });
      }
      answered = 0;
      withPages.push(await phase(webPort));
      rate = answered / SECONDS;
    }

    const median = list => list.map(f => f.longest).sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const figures = list => list.map(f => String(f.longest).padStart(6)).join(" ");
    console.log(`longest cycle in us, ${ROUNDS} rounds of ${SECONDS} s a phase, free running, `
                + `-STATS=${STATS}:`);
    console.log(`  browsers on an empty page      ${figures(without)}   median ${median(without)}`);
    console.log(`  ${BROWSERS} browsers on the trend page   ${figures(withPages)}   median `
                + `${median(withPages)}`);
    console.log(`  medians' difference: ${median(withPages) - median(without)} us; item requests `
                + `answered: ${rate.toFixed(1)} a second (${VARIABLES} on each page)`);
  } finally {
    for (const context of contexts) await context.close().catch(() => {});
    if (rt) rt.kill("SIGTERM");
    fs.rmSync(dir, { recursive: true, force: true });
    for (const p of profiles) fs.rmSync(p, { recursive: true, force: true });
  }
}

runMain(main, (2 * ROUNDS * (SECONDS + 15) + 60) * 1000);
