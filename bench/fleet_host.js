// The fleet benchmark's Sparkplug host: one subscription to the whole group,
// payloads decoded with the Sparkplug project's own codec (the node packages
// of tests/sparkplug/host). Counts the messages in the measured window,
// checks every node's seq for gaps, and notes when each probe value arrived.
//
//   node fleet_host.js <broker port> <nodes> <window s> <receipts file>
//
// Prints "births N" once every node is born, then after the window one line
// of figures; the receipts file gets "<node> <value> <received, us> <sampled, ms>".
"use strict";
const path = require("path");
const modules = path.join(__dirname, "..", "tests", "sparkplug", "host", "node_modules");
const mqtt = require(path.join(modules, "mqtt"));
const sparkplug = require(path.join(modules, "sparkplug-payload")).get("spBv1.0");
const fs = require("fs");

const [port, nodes, windowS, receiptsPath] = process.argv.slice(2);
const wallUs = () => Math.round((performance.timeOrigin + performance.now()) * 1000);
const state = new Map();  // node id -> { seq, probeAlias }
const receipts = [];
let births = 0;
let counting = false;
let counted = 0;
let gaps = 0;
let bytes = 0;

const client = mqtt.connect("mqtt://127.0.0.1:" + port, { clientId: "fleet-host", reconnectPeriod: 500 });
client.on("connect", () => client.subscribe("spBv1.0/fleet/#", { qos: 0 }));
client.on("message", (topic, payload) => {
  const received = wallUs();
  const [, , kind, node] = topic.split("/");
  if (kind !== "NBIRTH" && kind !== "NDATA") return;
  const p = sparkplug.decodePayload(payload);
  const seq = Number(p.seq);
  let s = state.get(node);
  if (kind === "NBIRTH") {
    if (!s) ++births;
    const probe = p.metrics.find(m => m.name === "Probe/Value");
    s = { seq, probeAlias: Number(probe.alias) };
    state.set(node, s);
    if (births === Number(nodes) && !counting) start();
  } else if (s) {
    if (seq !== (s.seq + 1) % 256 && counting) ++gaps;
    s.seq = seq;
  }
  if (!counting) return;
  ++counted;
  bytes += payload.length;
  if (kind !== "NDATA") return;
  for (const m of p.metrics) {
    if (Number(m.alias) === s.probeAlias) {
      receipts.push(node + " " + m.value + " " + received + " " + Number(m.timestamp));
    }
  }
});

function start() {
  counting = true;
  console.log("births " + births);
  const began = Date.now();
  setTimeout(() => {
    const seconds = (Date.now() - began) / 1000;
    fs.writeFileSync(receiptsPath, receipts.join("\n") + "\n");
    console.log(`host: ${(counted / seconds).toFixed(0)} messages/s, ` +
                `${(bytes / seconds / 1024).toFixed(0)} KiB/s, ${state.size} nodes, ` +
                `${gaps} seq gaps over ${seconds.toFixed(0)} s`);
    client.end(true, () => process.exit(0));
  }, Number(windowS) * 1000);
}
