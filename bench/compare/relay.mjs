// A small WebSocket relay on Node's `ws`, pairing clients the way Quillport does, for the
// comparison benchmark: a control connection at /control is told of each client that connects
// at "/", and the relay that then connects at /client/<id> is joined to it both ways. Messages
// a client sends before its relay comes are held and passed on in order.
//
//   node relay.mjs CERT KEY   (prints "PORTS <plain> <tls> listening" on standard error)

import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const [certFile, keyFile] = process.argv.slice(2);
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 64 << 20 });
const clients = new Map(); // id -> { client, relay, held }
let control = null;
let nextID = 1;

function tell(message) {
  if (control) control.send(JSON.stringify(message));
}

function serveControl(ws) {
  control = ws;
  ws.send(JSON.stringify({ type: 'hello', version: 'node' }));
  ws.on('message', () => ws.send(JSON.stringify({ type: 'activated' })));
  ws.on('close', () => { if (control === ws) control = null; });
}

function serveClient(ws) {
  const id = String(nextID++);
  const entry = { client: ws, relay: null, held: [] };
  clients.set(id, entry);
  ws.on('message', (data, isBinary) => {
    if (entry.relay) entry.relay.send(data, { binary: isBinary });
    else entry.held.push([data, isBinary]);
  });
  ws.on('close', () => {
    clients.delete(id);
    if (entry.relay) entry.relay.terminate();
    tell({ type: 'client_disconnected', id, kind: 'tci' });
  });
  tell({ type: 'client_connected', id, kind: 'tci' });
}

function serveRelay(ws, id) {
  const entry = clients.get(id);
  if (!entry || entry.relay) { ws.close(1008); return; }
  entry.relay = ws;
  for (const [data, isBinary] of entry.held) ws.send(data, { binary: isBinary });
  entry.held = [];
  ws.on('message', (data, isBinary) => entry.client.send(data, { binary: isBinary }));
  ws.on('close', () => entry.client.terminate());
}

function upgrade(request, socket, head) {
  socket.setNoDelay(true);
  wss.handleUpgrade(request, socket, head, (ws) => {
    const path = request.url;
    if (path === '/control') serveControl(ws);
    else if (path.startsWith('/client/')) serveRelay(ws, path.slice('/client/'.length));
    else serveClient(ws);
  });
}

const plain = http.createServer();
const tls = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) });
for (const server of [plain, tls]) server.on('upgrade', upgrade);
plain.listen(0, '127.0.0.1', () => {
  tls.listen(0, '127.0.0.1', () => {
    console.error(`PORTS ${plain.address().port} ${tls.address().port} listening`);
  });
});
