// Loads the example operator page in headless Chromium (the Debian binary,
// driven over the DevTools protocol) against the real run-time running the
// quick start's blink program: logs in with the password query, sees the
// lamps the program drives blink and the words it uses, and finds the writes
// of the page's buttons and input in the controller.
// Usage: node browser_test.js <veltrona-rt> <veltrona-link> <page folder> <blink.vasm> [screenshot.png]
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { fail, startOnFreePorts, post, waitForAnswer, run, launchBrowser, runMain } =
  require("./support");

const [rtPath, linkPath, pageFolder, blink, screenshot] = process.argv.slice(2).map(p => path.resolve(p));
const PASSWORD = "secret";

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrona-browser-"));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "veltrona-chromium-"));
  let rt = null;
  let context = null;
  try {
    const started = await startOnFreePorts(rtPath, dir, 2, ([web, linkP]) => [
      "-IPPORT=" + linkP, "-HTTPP=" + web, "-WEBPW=" + PASSWORD]);
    rt = started.rt;
    const [webPort, linkPort] = started.ports;
    const port = webPort;
    for (const step of [["upload", pageFolder], ["download", blink], ["run"]]) {
      const r = await run(linkPath, ["-p", String(linkPort), ...step]);
      if (r.code !== 0) fail(`veltrona-link ${step[0]}: ${r.stderr}`);
    }
    context = await launchBrowser(profile, { width: 1000, height: 520 });
    const page = context.pages()[0] || await context.newPage();
    const base = `http://127.0.0.1:${port}`;

    await page.goto(base + "/index.html");
    if (!(await page.content()).includes('id="password"')) fail("no password page before the login");

    await page.goto(`${base}/index.html?password=${PASSWORD}`);
    // The lamps follow the time bases: the fast one goes on and off again.
    await page.waitForSelector("#lamp-O1.on", { timeout: 5000 });
    await page.waitForSelector("#lamp-O1:not(.on)", { timeout: 5000 });
    await page.waitForSelector("#lamp-U11.on", { timeout: 5000 });
    await page.waitForFunction(() => document.getElementById("M36").textContent === "5"
      && document.getElementById("M37").textContent === "10", null, { timeout: 5000 });

    // The page's buttons force and release the slow lamp.
    await page.click("#force-on");
    await waitForAnswer(port, "U39;O0", "1;1", "force button");
    await page.waitForFunction(() => document.getElementById("U39").textContent === "yes",
                               null, { timeout: 5000 });
    await page.click("#release");
    await waitForAnswer(port, "U39", "0", "release button");
    // The period input slows the time base down.
    await page.fill("#period", "30");
    await page.click("#period-send");
    await waitForAnswer(port, "M37", "30", "period input");
    await page.waitForFunction(() => document.getElementById("M37").textContent === "30",
                               null, { timeout: 5000 });
    if (screenshot) await page.screenshot({ path: screenshot });
    console.log("browser test: page loaded, lamps blink, values shown, writes found");
  } finally {
    if (context) await context.close().catch(() => {});
    if (rt) rt.kill("SIGTERM");
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

runMain(main, 60000);
