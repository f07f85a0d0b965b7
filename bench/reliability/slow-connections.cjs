// The slow-connection attacker of connections.sh: from each source address given, PER_ADDRESS
// connections spread over the ports given, each sending a request head a byte every DRIP_MS ms and
// never whole; one that the server closes is opened again after REOPEN_MS ms. Stops after
// DURATION s, or on SIGTERM, and prints one line: "opened N open M closed_by_server C failed F".
//
//   node slow-connections.cjs PORT[,PORT…] ADDRESS…
"use strict";
const net = require("net");

const ports = process.argv[2].split(",").map(Number);
const addresses = process.argv.slice(3);
const perAddress = Number(process.env.PER_ADDRESS || 250);
const dripMs = Number(process.env.DRIP_MS || 10000);
const reopenMs = Number(process.env.REOPEN_MS || 100);
const durationMs = Number(process.env.DURATION || 40) * 1000;
const head = "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: " + "a".repeat(4096);

let opened = 0,
  open = 0,
  closedByServer = 0,
  failed = 0,
  stopping = false;
const sockets = new Set();

function connect(address, port) {
  if (stopping) return;
  const socket = net.connect({ host: "127.0.0.1", port, localAddress: address });
  let sent = 0,
    connected = false,
    timer = null;
  sockets.add(socket);
  socket.on("connect", () => {
    connected = true;
    ++opened;
    ++open;
    const drip = () => {
      if (sent < head.length) socket.write(head[sent++]);
    };
    drip();
    timer = setInterval(drip, dripMs);
  });
  socket.on("data", () => {});
  socket.on("error", () => {
    if (!connected) ++failed;
  });
  socket.on("close", () => {
    sockets.delete(socket);
    if (timer) clearInterval(timer);
    if (connected) --open;
    if (stopping) return;
    if (connected) ++closedByServer;
    setTimeout(() => connect(address, port), reopenMs);
  });
}

let n = 0;
for (const address of addresses) for (let i = 0; i < perAddress; ++i) connect(address, ports[n++ % ports.length]);

function finish() {
  const line = `opened ${opened} open ${open} closed_by_server ${closedByServer} failed ${failed}`;
  stopping = true;
  for (const socket of sockets) socket.destroy();
  console.log(line);
  process.exit(0);
}
setTimeout(finish, durationMs);
process.on("SIGTERM", finish);
