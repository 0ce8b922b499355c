// A real browser against the real program: a page from an allowed origin opens the control
// channel, is greeted and activates; a page from another origin cannot connect.
//
//   node --test control.test.mjs        with QUILLPORT_BINARY set to the program to run

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const binary = process.env.QUILLPORT_BINARY;

// A page that opens the control channel, activates once greeted, and records what happens.
const page = (port) => `<!doctype html><meta charset="utf-8"><title>console</title><script>
  window.events = [];
  const ws = new WebSocket('ws://127.0.0.1:${port}/control');
  ws.onopen = () => window.events.push('open');
  ws.onerror = () => window.events.push('error');
  ws.onclose = (e) => window.events.push('close ' + e.code);
  ws.onmessage = (e) => {
    window.events.push(e.data);
    if (JSON.parse(e.data).type === 'hello') {
      ws.send(JSON.stringify({type: 'activate', site_name: 'Browser Site', grid: 'JO62QM'}));
    }
  };
</script>`;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// An HTTP server on 127.0.0.1 that serves `html` at every path.
function pageServer(html) {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const origin = (server) => `http://127.0.0.1:${server.address().port}`;

let tmp, program, stderr = '', browser, allowed, refused, quillportPort;

function waitForLog(text, ms = 30000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no log line "${text}" in:\n${stderr}`)), ms);
    const check = () => {
      if (stderr.includes(text)) {
        clearTimeout(timer);
        program.stderr.off('data', check);
        resolve();
      }
    };
    program.stderr.on('data', check);
    check();
  });
}

before(async () => {
  assert.ok(binary, 'QUILLPORT_BINARY must name the program');
  tmp = mkdtempSync(path.join(os.tmpdir(), 'quillport-browser-'));
  const folder = path.join(tmp, 'appdata', 'Quillport');
  mkdirSync(folder, { recursive: true });

  quillportPort = await freePort();
  allowed = await pageServer(page(quillportPort));
  refused = await pageServer(page(quillportPort));

  // A certificate cache the program uses without asking the web service.
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-keyout', path.join(folder, 'key.pem'), '-out', path.join(folder, 'cert.pem'),
    '-days', '90', '-subj', '/CN=localhost'], { stdio: 'ignore' });
  writeFileSync(path.join(folder, 'endpoints.json'), JSON.stringify({
    service_url: 'https://127.0.0.1:1',
    allowed_origins: [origin(allowed)],
  }));
  writeFileSync(path.join(folder, 'config.json'), JSON.stringify({
    tci_server_port: quillportPort, wsjt_server_enabled: false,
  }));

  program = spawn(binary, [], {
    env: { ...process.env, APPDATA: path.join(tmp, 'appdata'), DISPLAY: '', WAYLAND_DISPLAY: '' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  program.stderr.setEncoding('utf8');
  program.stderr.on('data', (chunk) => { stderr += chunk; });
  await waitForLog(`Quillport listening on :${quillportPort} (ws:// and wss://)`);

  browser = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  if (program && program.exitCode === null) program.kill('SIGKILL');
  allowed?.close();
  refused?.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test('a page from an allowed origin is greeted and activates', async () => {
  const tab = await browser.newPage();
  await tab.goto(origin(allowed));
  await tab.waitForFunction(() => window.events.includes('{"type":"activated"}'), null,
    { timeout: 20000 });
  const events = await tab.evaluate(() => window.events);
  assert.deepEqual(events.slice(0, 3),
    ['open', '{"type":"hello","version":"0.7.0"}', '{"type":"activated"}']);
  await waitForLog('Session activated: Browser Site (grid: JO62QM)');
  await tab.close();
  await waitForLog('Control connection unregistered (active was: true, remaining: 0)');
});

test('a page from another origin cannot connect', async () => {
  const tab = await browser.newPage();
  await tab.goto(origin(refused));
  await tab.waitForFunction(() => window.events.some((e) => e.startsWith('close')), null,
    { timeout: 20000 });
  const events = await tab.evaluate(() => window.events);
  assert.ok(!events.includes('open'), `connected anyway: ${events}`);
  await waitForLog('Control upgrade failed: websocket: request origin not allowed');
  await tab.close();
});
