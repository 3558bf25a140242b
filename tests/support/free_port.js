// Free loopback ports for the servers the Node.js tests start (brokers, the
// run-time's listeners), taken below the system's ephemeral range (32768 and
// up), from which the tests' outgoing connections take theirs: a port found
// free there may be a client's before the server binds it. A random start,
// then one port after another, so two asks in a row never get the same one.
"use strict";

const net = require("net");

const FIRST = 20000;
const SPAN = 12000;
let next = Math.floor(Math.random() * SPAN);

function tryPort(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.on("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

async function freePort() {
  for (let tries = 0; tries < SPAN; ++tries) {
    const port = FIRST + (next++ % SPAN);
    if (await tryPort(port)) return port;
  }
  throw new Error("no free port in " + FIRST + ".." + (FIRST + SPAN - 1));
}

module.exports = { freePort };
