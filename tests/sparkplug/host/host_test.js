// A Sparkplug host against the real run-time and Debian's mosquitto: the
// payloads are read with the Sparkplug project's own codec, so births,
// aliases, types, seq and values are checked by a decoder this project did
// not write. Values are compared with what the programming link reads.
// Usage: node host_test.js <veltrona-rt> <veltrona-link> <scenario>
//   scenario: session | kill | broker-restart | two-brokers | primary-host | tls-password |
//             store-full (VELTRONA_ASM names the assembler)
"use strict";
const mqtt = require("mqtt");
const sparkplug = require("sparkplug-payload").get("spBv1.0");
const { spawn, execFile, execFileSync } = require("child_process");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");
const { freePort } = require("../../support/free_port");

const [rtPath, linkPath] = process.argv.slice(2, 4).map(p => path.resolve(p));
const scenario = process.argv[4];
const MOSQUITTO = process.env.MOSQUITTO || "/usr/sbin/mosquitto";
const WAIT_MS = 10000;
const END_MARKER = 0xfe;  // a program of no steps: the controller runs and commits bit writes
const STATS_AT = 900;  // L901 counts the passes
const GROUP = "plant1";
const NODE = "line3";
const children = [];

function fail(message) {
  throw new Error(message);
}

function sleep(ms) {
  return new Promise(r => setTimeout(r, ms));
}

function canConnect(port) {
  return new Promise(resolve => {
    const s = net.connect({ host: "127.0.0.1", port }, () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });
}

async function until(what, test, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await test();
    if (got) return got;
    if (Date.now() > end) fail("no " + what + " within " + ms + " ms");
    await sleep(20);
  }
}

function track(child, name) {
  const entry = { child, name, exited: false };
  child.on("exit", code => { entry.exited = true; entry.code = code; });
  children.push(entry);
  return entry;
}

// A stop asked for ends with status 0, sanitizer reports at exit included.
async function end(entry, signal = "SIGTERM") {
  if (!entry.exited) process.kill(entry.child.pid, signal);
  await until(entry.name + " end", () => entry.exited);
  if (signal === "SIGTERM" && entry.code !== 0) {
    fail(entry.name + " ended with " + entry.code + ": " + (entry.log || "").slice(-1500));
  }
}

// A broker of its own on a free loopback port, from a generated file.
async function startBroker(dir, port, settings = "allow_anonymous true\n") {
  const conf = path.join(dir, "mosquitto-" + port + ".conf");
  fs.writeFileSync(conf, "listener " + port + " 127.0.0.1\n" + settings +
                         "persistence false\nlog_dest none\n");
  const entry = track(spawn(MOSQUITTO, ["-c", conf], { stdio: "ignore" }), "broker " + port);
  await until("broker on " + port, () => canConnect(port));
  return entry;
}

function writeNodeFile(dir, brokers, extra = "", mqttExtra = "") {
  const text = `[mqtt]
brokers = [${brokers.map(p => `"127.0.0.1:${p}"`).join(", ")}]
keepalive_s = 5
${mqttExtra}

[sparkplug]
group_id = "${GROUP}"
edge_node_id = "${NODE}"
publish_ms = 50
store_max = 100
${extra}

[[metric]]
name = "Pump/Running"
variable = "U100"
type = "Boolean"
writable = true

[[metric]]
name = "Pump/Speed"
variable = "M5"
type = "Int16"
writable = true

[[metric]]
name = "Tank/Level"
variable = "F3"
type = "Float"
deadband = 0.5

[[metric]]
name = "Batch/Count"
variable = "L3"
type = "Int32"
`;
  fs.writeFileSync(path.join(dir, "node.toml"), text);
}

async function startRunTime(dir, linkPort) {
  const child = spawn(rtPath, ["-IPPORT=" + linkPort, "-HTTPP=0", "-CYCLE=10", "-STATS=" + STATS_AT,
                               "-MQTT=node.toml"],
                      { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  const entry = track(child, "run-time");
  entry.out = "";
  entry.log = "";
  // Both read all along, so the run-time never waits on a full pipe.
  child.stdout.on("data", chunk => { if (entry.out.length < 8192) entry.out += chunk.toString("latin1"); });
  child.stderr.on("data", chunk => { entry.log += chunk.toString("latin1"); });
  await until("run-time start", () => entry.exited ? fail("run-time ended: " + entry.out)
                                                   : entry.out.includes("MQTT EDGE NODE STARTED"));
  return entry;
}

function link(port, ...words) {
  return new Promise((resolve, reject) => {
    execFile(linkPath, ["-p", String(port), ...words], { timeout: 5000 }, (error, stdout) => {
      if (error) reject(new Error("veltrona-link " + words.join(" ") + ": " + error.message));
      else resolve(stdout);
    });
  });
}

// The number the link's table shows for a word, a long or a float.
async function linkValue(port, name) {
  const text = await link(port, "read", name);
  const m = text.match(new RegExp("^\\s*" + name + "\\s+(-?[0-9.]+)", "mi"));
  if (!m) fail("no " + name + " in: " + text);
  return Number(m[1]);
}

// Returns once two passes have run since the call, so the node sampled
// whatever was written before it.
async function twoPasses(port) {
  const name = "L" + (STATS_AT + 1);
  const first = await linkValue(port, name);
  await until("two passes", async () => await linkValue(port, name) >= first + 2);
}

// A host: every message of the node, decoded, with the seq checked on arrival.
function startHost(port, name) {
  const host = { messages: [], seqErrors: [], lastSeq: null, name, subscribed: false };
  host.client = mqtt.connect("mqtt://127.0.0.1:" + port, { clientId: "host-" + name + "-" + port,
                                                            reconnectPeriod: 200 });
  host.client.on("connect", () => host.client.subscribe("spBv1.0/" + GROUP + "/+/" + NODE, { qos: 1 },
                                                        () => { host.subscribed = true; }));
  host.client.on("message", (topic, bytes) => {
    const kind = topic.split("/")[2];
    const p = sparkplug.decodePayload(bytes);
    p.metrics = p.metrics || [];
    const seq = p.seq === undefined || p.seq === null ? null : Number(p.seq);
    if (kind === "NBIRTH") {
      if (seq !== 0) host.seqErrors.push("birth with seq " + seq);
      host.lastSeq = 0;
    } else if (kind === "NDATA") {
      if (host.lastSeq === null || seq !== (host.lastSeq + 1) % 256) {
        host.seqErrors.push("seq " + seq + " after " + host.lastSeq);
      }
      host.lastSeq = seq;
    } else if (kind === "NDEATH") {
      host.lastSeq = null;
    }
    host.messages.push({ kind, payload: p, at: Date.now() });
  });
  host.ready = until("host " + name + " subscribed", () => host.subscribed);
  return host;
}

function bdSeqOf(payload) {
  const m = payload.metrics.find(x => x.name === "bdSeq");
  if (!m) fail("no bdSeq in " + JSON.stringify(payload));
  return Number(m.value);
}

function nth(host, kind, after = 0) {
  return until(kind, () => host.messages.slice(after).find(m => m.kind === kind));
}

function checkBirth(birth) {
  const names = {};
  for (const m of birth.payload.metrics) {
    if (m.name !== "bdSeq") {
      if (m.alias === undefined || m.type === undefined || m.value === undefined ||
          m.timestamp === undefined) {
        fail("birth metric lacks alias, type, value or time: " + JSON.stringify(m));
      }
    }
    names[m.name] = m;
  }
  for (const n of ["bdSeq", "Node Control/Rebirth", "Controller/Running", "Controller/Fault Code",
                   "Controller/Fault Offset", "Controller/Last Cycle Time us",
                   "Controller/Longest Cycle Time us", "Pump/Running", "Pump/Speed", "Tank/Level",
                   "Batch/Count"]) {
    if (!names[n]) fail("birth lacks " + n);
  }
  const types = { "Pump/Running": "Boolean", "Pump/Speed": "Int16", "Tank/Level": "Float",
                  "Batch/Count": "Int32", "Controller/Longest Cycle Time us": "UInt32" };
  for (const [n, t] of Object.entries(types)) {
    if (names[n].type !== t) fail(n + " born as " + names[n].type);
  }
  return names;
}

// Every value the data messages gave an alias, in order, with their history marks.
function dataFor(host, alias, after = 0) {
  const out = [];
  for (const m of host.messages.slice(after)) {
    if (m.kind !== "NDATA") continue;
    for (const x of m.payload.metrics) {
      if (Number(x.alias) === alias) out.push({ value: x.value, historical: !!x.isHistorical });
    }
  }
  return out;
}

function command(host, metrics) {
  const bytes = sparkplug.encodePayload({ timestamp: Date.now(), metrics });
  host.client.publish("spBv1.0/" + GROUP + "/NCMD/" + NODE, bytes, { qos: 1 });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrona-sparkplug-"));

async function setup(brokerCount, extra) {
  fs.writeFileSync(path.join(dir, "veltrona_prog.bin"), Buffer.from([END_MARKER]));
  const ports = [];
  const brokers = [];
  for (let i = 0; i < brokerCount; ++i) {
    ports.push(await freePort());
    brokers.push(await startBroker(dir, ports[i]));
  }
  writeNodeFile(dir, ports, extra);
  const hosts = ports.map((p, i) => startHost(p, String(i)));
  for (const h of hosts) await h.ready;
  const linkPort = await freePort();
  return { dir, ports, brokers, hosts, linkPort };
}

async function session() {
  const t = await setup(1);
  const host = t.hosts[0];
  const rt = await startRunTime(t.dir, t.linkPort);
  const birth = await nth(host, "NBIRTH");
  const names = checkBirth(birth);
  const speed = Number(names["Pump/Speed"].alias);
  const level = Number(names["Tank/Level"].alias);
  const running = Number(names["Pump/Running"].alias);

  // Changes written through the link come back by alias, as the link reads them.
  await link(t.linkPort, "write", "M5=1234", "F3=2.5", "L3=-70000");
  await until("speed 1234", () => dataFor(host, speed).some(v => v.value === 1234));
  if (await linkValue(t.linkPort, "M5") !== 1234) fail("link reads another M5");
  await until("level 2.5", () => dataFor(host, level).some(v => v.value === 2.5));
  // Within the deadband: not told.
  await link(t.linkPort, "write", "F3=2.8", "M5=-3");
  await until("speed -3", () => dataFor(host, speed).some(v => v.value === -3));
  if (dataFor(host, level).some(v => v.value > 2.6)) fail("a change within the deadband was told");
  // A bit set and reset between two publishes is told both ways.
  // A bit write shows at the end of the next pass: the reset must come after it.
  await link(t.linkPort, "write", "U100=1");
  await until("U100 set over the link", async () => await linkValue(t.linkPort, "U100") === 1);
  await link(t.linkPort, "write", "U100=0");
  await until("both edges of U100", () => {
    const v = dataFor(host, running).map(x => x.value);
    return v.includes(true) && v.lastIndexOf(false) > v.indexOf(true);
  });
  // publish_ms = 50: the node's own send times, in its payloads, keep about that far apart.
  // A payload's time is read when it is encoded, which on a loaded machine (the sanitizer run)
  // may come some milliseconds after the pass that decided to publish: a node publishing every
  // 10 ms cycle would still be far below the bound.
  let lastSent = null;
  for (const m of host.messages) {
    if (m.kind !== "NDATA") continue;
    const sent = Number(m.payload.timestamp);
    if (lastSent !== null && sent - lastSent < 35) fail("two data messages " + (sent - lastSent) + " ms apart");
    lastSent = sent;
    for (const x of m.payload.metrics) {
      if (x.name) fail("data named a metric instead of using its alias");
      // The controller's figures may have moved before the first birth.
      if (x.isHistorical && [speed, level, running].includes(Number(x.alias))) {
        fail("a live change came as history: " + JSON.stringify(x));
      }
    }
  }

  // Commands by name and by alias write through the link's path.
  command(host, [{ name: "Pump/Speed", type: "Int16", value: 77 }]);
  await until("M5 = 77 over the link", async () => await linkValue(t.linkPort, "M5") === 77);
  command(host, [{ alias: running, type: "Boolean", value: true }]);
  await until("U100 set by alias", () => dataFor(host, running).slice(-1)[0]?.value === true);
  command(host, [{ name: "Tank/Level", type: "Float", value: 9.5 }]);
  await until("refusal logged", () => rt.log.includes("mqtt command refused"));
  if (await linkValue(t.linkPort, "F3") !== 2.8) fail("a command wrote a metric not writable");

  // Rebirth: a new birth, same bdSeq, seq again from 0.
  const before = host.messages.length;
  command(host, [{ name: "Node Control/Rebirth", type: "Boolean", value: true }]);
  const again = await nth(host, "NBIRTH", before);
  if (bdSeqOf(again.payload) !== bdSeqOf(birth.payload)) fail("rebirth changed bdSeq");
  await link(t.linkPort, "write", "M5=5");
  await until("data after rebirth", () => dataFor(host, speed, before).some(v => v.value === 5));
  if (!rt.log.includes("mqtt rebirth asked")) fail("rebirth not logged");
  if (host.seqErrors.length) fail("seq: " + host.seqErrors.join("; "));
  // A clean stop says goodbye with the session's bdSeq before it disconnects.
  const stopped = host.messages.length;
  await end(rt);
  const goodbye = await nth(host, "NDEATH", stopped);
  if (bdSeqOf(goodbye.payload) !== bdSeqOf(birth.payload)) fail("goodbye with another bdSeq");
}

async function kill() {
  const t = await setup(1);
  const host = t.hosts[0];
  const rt = await startRunTime(t.dir, t.linkPort);
  const birth = await nth(host, "NBIRTH");
  await end(rt, "SIGKILL");
  // The broker tells the will once it sees the connection gone.
  const death = await nth(host, "NDEATH");
  if (bdSeqOf(death.payload) !== bdSeqOf(birth.payload)) {
    fail("death bdSeq " + bdSeqOf(death.payload) + ", birth " + bdSeqOf(birth.payload));
  }
  // A start after the crash goes on with the next session number.
  const after = host.messages.length;
  const rt2 = await startRunTime(t.dir, t.linkPort);
  const next = await nth(host, "NBIRTH", after);
  if (bdSeqOf(next.payload) !== (bdSeqOf(birth.payload) + 1) % 256) fail("no next bdSeq after a crash");
  await end(rt2);
}

async function brokerRestart() {
  const t = await setup(1);
  const host = t.hosts[0];
  const rt = await startRunTime(t.dir, t.linkPort);
  const birth = await nth(host, "NBIRTH");
  const speed = Number(checkBirth(birth)["Pump/Speed"].alias);
  await end(t.brokers[0]);
  await until("the node's loss of its broker", () => rt.log.includes("mqtt death"));
  // Every change while no broker listens is kept, oldest first.
  for (const v of [11, 12, 13]) {
    await link(t.linkPort, "write", "M5=" + v);
    await twoPasses(t.linkPort);
  }
  const after = host.messages.length;
  t.brokers[0] = await startBroker(t.dir, t.ports[0]);
  const next = await nth(host, "NBIRTH", after);
  if (bdSeqOf(next.payload) !== (bdSeqOf(birth.payload) + 1) % 256) fail("no next bdSeq");
  const history = await until("history", () => {
    const h = dataFor(host, speed, after).filter(v => v.historical);
    return h.length >= 3 ? h : null;
  });
  if (history.map(v => v.value).join() !== "11,12,13") {
    fail("history " + JSON.stringify(history));
  }
  if (host.seqErrors.length) fail("seq: " + host.seqErrors.join("; "));
  await end(rt);
}

async function twoBrokers() {
  const t = await setup(2);
  const rt = await startRunTime(t.dir, t.linkPort);
  await nth(t.hosts[0], "NBIRTH");
  const killed = Date.now();
  await end(t.brokers[0], "SIGKILL");
  const birth = await nth(t.hosts[1], "NBIRTH");
  const took = birth.at - killed;
  // keepalive_s = 5 in the node's file
  if (took > 5000) fail("on the second broker after " + took + " ms");
  await end(rt);
}

async function primaryHost() {
  const t = await setup(1, 'primary_host_id = "scada"');
  const host = t.hosts[0];
  const state = "spBv1.0/STATE/scada";
  const say = online => host.client.publish(state, JSON.stringify({ online, timestamp: Date.now() }),
                                            { qos: 1, retain: true });
  say(false);
  const rt = await startRunTime(t.dir, t.linkPort);
  await until("connection", () => rt.log.includes("mqtt connected"));
  await sleep(300);
  if (host.messages.some(m => m.kind === "NBIRTH")) fail("born before the host was online");
  say(true);
  const birth = await nth(host, "NBIRTH");
  const after = host.messages.length;
  say(false);
  const death = await nth(host, "NDEATH", after);
  if (bdSeqOf(death.payload) !== bdSeqOf(birth.payload)) fail("goodbye with another bdSeq");
  await sleep(300);
  if (host.messages.slice(after).some(m => m.kind === "NBIRTH")) fail("born with the host offline");
  say(true);
  const next = await nth(host, "NBIRTH", after);
  if (bdSeqOf(next.payload) !== (bdSeqOf(birth.payload) + 1) % 256) fail("no next bdSeq");
  await end(rt);
}

// A CA, a broker certificate for 127.0.0.1 signed by it, and a broker
// password file, all made here.
function makeCredentials(password) {
  const run = (tool, args) => execFileSync(tool, args, { cwd: dir, stdio: "ignore" });
  run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                  "-out", "ca.crt", "-days", "1", "-subj", "/CN=veltrona test CA"]);
  run("openssl", ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "broker.key",
                  "-out", "broker.csr", "-subj", "/CN=127.0.0.1"]);
  fs.writeFileSync(path.join(dir, "san.ext"), "subjectAltName=IP:127.0.0.1\n");
  run("openssl", ["x509", "-req", "-in", "broker.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", "broker.crt", "-days", "1", "-extfile", "san.ext"]);
  run("mosquitto_passwd", ["-b", "-c", "passwd", "plc", password]);
  fs.writeFileSync(path.join(dir, "mqtt-password"), password + "\n");
}

async function tlsPassword() {
  const password = "s3cret-" + process.pid;
  makeCredentials(password);
  const port = await freePort();
  // Run as root, the broker drops to its own user before it reads the key,
  // and could not read this folder; "user" keeps whoever started it.
  const broker = await startBroker(dir, port,
    `user ${os.userInfo().username}\ncafile ${dir}/ca.crt\ncertfile ${dir}/broker.crt\nkeyfile ${dir}/broker.key\n` +
    `allow_anonymous false\npassword_file ${dir}/passwd\n`);
  writeNodeFile(dir, [port], "",
                'tls_ca_file = "ca.crt"\nusername = "plc"\npassword_file = "mqtt-password"');
  const host = { messages: [], subscribed: false };
  host.client = mqtt.connect("mqtts://127.0.0.1:" + port, {
    clientId: "host-tls", username: "plc", password, ca: fs.readFileSync(path.join(dir, "ca.crt")),
    reconnectPeriod: 200 });
  host.client.on("connect", () => host.client.subscribe("spBv1.0/" + GROUP + "/+/" + NODE, { qos: 1 },
                                                        () => { host.subscribed = true; }));
  host.client.on("message", (topic, bytes) => {
    host.messages.push({ kind: topic.split("/")[2], payload: sparkplug.decodePayload(bytes) });
  });
  await until("host on TLS", () => host.subscribed);
  const rt = await startRunTime(dir, await freePort());
  await nth(host, "NBIRTH");
  await end(rt);
  if ((rt.out + rt.log).includes(password)) fail("the password shows in the run-time's output");
  await end(broker);
}

// No broker at first, a change every pass: the store fills, the rest is
// counted and logged, and the next birth brings exactly what was kept, oldest
// first.
async function storeFull() {
  fs.writeFileSync(path.join(dir, "count.vasm"), "INC L5\n");
  execFileSync(process.env.VELTRONA_ASM, ["build", "count.vasm", "-o", "veltrona_prog.bin"],
               { cwd: dir, stdio: "ignore" });
  const port = await freePort();
  // The host's STATE lets the node be born only once the host listens.
  writeNodeFile(dir, [port], 'primary_host_id = "scada"');
  fs.appendFileSync(path.join(dir, "node.toml"),
                    '\n[[metric]]\nname = "Batch/Passes"\nvariable = "L5"\ntype = "Int32"\n');
  const rt = await startRunTime(dir, await freePort());
  await until("store full logged", () => /mqtt store full dropped=[1-9]/.test(rt.log));
  await startBroker(dir, port);
  const host = startHost(port, "0");
  await host.ready;
  host.client.publish("spBv1.0/STATE/scada", JSON.stringify({ online: true, timestamp: Date.now() }),
                      { qos: 1, retain: true });
  const birth = await nth(host, "NBIRTH");
  const passes = Number(checkBirth(birth)["Batch/Passes"].alias);
  const historical = () => host.messages.filter(m => m.kind === "NDATA")
    .flatMap(m => m.payload.metrics.filter(x => x.isHistorical));
  await until("the kept changes", () => historical().length >= 100);
  await sleep(300);
  const kept = historical();
  if (kept.length !== 100) fail(kept.length + " historical values for a store of 100");
  const counts = kept.filter(x => Number(x.alias) === passes).map(x => Number(x.value));
  for (let i = 1; i < counts.length; ++i) {
    if (counts[i] !== counts[i - 1] + 1) fail("history out of order: " + counts.join());
  }
  if (counts.length < 50) fail("only " + counts.length + " of the pass counter's changes kept");
  await end(rt);
}

const SCENARIOS = { session, kill, "broker-restart": brokerRestart, "two-brokers": twoBrokers,
                    "primary-host": primaryHost, "tls-password": tlsPassword,
                    "store-full": storeFull };

async function main() {
  if (!SCENARIOS[scenario]) fail("unknown scenario " + scenario);
  const guard = setTimeout(() => { console.error("sparkplug host test: overall time-out"); finish(1); },
                           60000);
  try {
    await SCENARIOS[scenario]();
    console.log("sparkplug host test " + scenario + ": passed");
    fs.rmSync(dir, { recursive: true, force: true });
    finish(0, guard);
  } catch (e) {
    console.error("sparkplug host test " + scenario + ": " + e.message);
    for (const c of children) if (c.log) console.error(c.log.slice(-2000));
    finish(1, guard);
  }
}

function endAll() {
  for (const c of children) if (!c.exited) process.kill(c.child.pid, "SIGKILL");
}

function finish(code, guard) {
  if (guard) clearTimeout(guard);
  endAll();
  process.exit(code);
}

// Whatever ends this script ends what it started.
process.on("exit", endAll);

main();
