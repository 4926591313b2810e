#!/usr/bin/env node
// Serves the built page on a loopback address.
//   node scripts/serve.mjs [--dist DIR] [--listen 127.0.0.1:8081] [--server ws://HOST:PORT/connect]
//                          [--config conf/config.yaml]
// With --config, GET /local-config.json hands the page the game server's address and the frame
// key (ws.aes_key; WEB_WS_AES_KEY overrides it, as for the server), so that a local run needs no
// typing. The key is a shared secret: it is served only on loopback, only to requests whose Host
// is a loopback name (no DNS rebinding), never with CORS headers, and never logged.
// Every route answers only requests whose Host is a loopback name, so that a web page elsewhere
// cannot reach it through DNS rebinding, and a path it cannot serve gets a 4xx, never ends the process.
// GET /server-status tells the page what failed when a connect was refused: the server's
// readiness (/check/ready, where the server has it), its liveness (/check/ping) and, from the
// configuration's db.addr, whether the database answers at all. A refused connect looks the same
// to the page whether the token is wrong or the server could not check it.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = parseArgs(process.argv.slice(2));
const dist = path.resolve(args.dist ?? path.join(here, '..', 'dist'));
const [host, portText] = splitHostPort(args.listen ?? '127.0.0.1:8081');
const loopbackHosts = new Set(['127.0.0.1', 'localhost', '::1', '[::1]']);

if (!loopbackHosts.has(host)) fail(`refusing to listen on ${host}: this server binds to loopback only`);
if (!fs.existsSync(path.join(dist, 'index.html'))) fail(`no built page in ${dist} (run: npm run build)`);

const localConfig = args.config ? readLocalConfig(args.config, args.server) : null;

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
};

const server = http.createServer((req, res) => {
  try {
    route(req, res);
  } catch (e) {
    answerFault(res, e);
  }
});

function route(req, res) {
  res.setHeader('X-Content-Type-Options', 'nosniff');
  res.setHeader('Referrer-Policy', 'no-referrer');
  const [reqHost] = splitHostPort(req.headers.host ?? '');
  if (!loopbackHosts.has(reqHost)) return send(res, 403, 'text/plain', 'forbidden\n');
  if (req.method !== 'GET' && req.method !== 'HEAD') return send(res, 405, 'text/plain', 'method not allowed\n');
  let pathname;
  try {
    pathname = decodeURIComponent(new URL(req.url ?? '/', 'http://localhost').pathname);
  } catch {
    return send(res, 400, 'text/plain', 'bad path\n');
  }
  // A NUL or other control byte names no file of the page (and fs refuses a NUL outright).
  if (/[\x00-\x1f\x7f]/.test(pathname)) return send(res, 400, 'text/plain', 'bad path\n');
  if (pathname === '/local-config.json') return serveLocalConfig(req, res);
  if (pathname === '/server-status') return void serveStatus(req, res).catch((e) => answerFault(res, e));
  if (pathname.endsWith('/')) pathname += 'index.html';
  const file = path.resolve(dist, '.' + pathname);
  if (file !== dist && !file.startsWith(dist + path.sep)) return send(res, 404, 'text/plain', 'not found\n');
  fs.readFile(file, (err, body) => {
    if (err) return send(res, 404, 'text/plain', 'not found\n');
    const type = types[path.extname(file)] ?? 'application/octet-stream';
    if (type.startsWith('text/html')) {
      // protobufjs builds its decoders with new Function, hence 'unsafe-eval'.
      res.setHeader(
        'Content-Security-Policy',
        "default-src 'self'; script-src 'self' 'unsafe-eval'; connect-src 'self' ws: wss:; img-src 'self' data:; style-src 'self'",
      );
      res.setHeader('Cache-Control', 'no-cache');
    }
    send(res, 200, type, body, req.method === 'HEAD');
  });
}

// A fault in one request ends that request only.
function answerFault(res, e) {
  console.error(`serve: request failed: ${e?.message ?? e}`);
  if (res.headersSent) return void res.destroy();
  send(res, 500, 'text/plain', 'internal error\n');
}

function serveLocalConfig(req, res) {
  res.setHeader('Cache-Control', 'no-store');
  if (!localConfig) return send(res, 404, 'text/plain', 'not found\n');
  const { server, key } = localConfig;
  send(res, 200, types['.json'], JSON.stringify({ server, key }));
}

async function serveStatus(req, res) {
  res.setHeader('Cache-Control', 'no-store');
  if (!localConfig?.server) return send(res, 404, 'text/plain', 'not found\n');
  const base = localConfig.server.replace(/^ws/, 'http').replace(/\/connect$/, '');
  const [ping, ready, database] = await Promise.all([
    httpGet(`${base}/check/ping`),
    httpGet(`${base}/check/ready`),
    localConfig.db ? probeDatabase(localConfig.db) : Promise.resolve({ state: 'unknown' }),
  ]);
  const out = {
    server: ping.status === 200 ? 'up' : ping.status ? 'unexpected' : 'down',
    // 404: this server has no readiness check.
    ready: ready.status === 200 ? true : ready.status === 503 ? false : null,
    readyReason: ready.status === 503 ? ready.body.slice(0, 200) : '',
    database: database.state,
    databaseText: database.text ?? '',
  };
  send(res, 200, types['.json'], JSON.stringify(out));
}

function httpGet(url) {
  return new Promise((resolve) => {
    const req = http.get(url, { timeout: 2000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => resolve({ status: 0, body: '' }));
  });
}

// A MariaDB server greets every new connection first; an error packet (first payload byte 0xff)
// carries its reason, for example too many connections.
function probeDatabase(addr) {
  return new Promise((resolve) => {
    const [h, p] = splitHostPort(addr);
    const sock = net.connect({ host: h || '127.0.0.1', port: Number(p) });
    const done = (v) => {
      sock.destroy();
      resolve(v);
    };
    sock.setTimeout(2000, () => done({ state: 'down', text: 'no greeting within 2 s' }));
    sock.once('data', (d) => {
      if (d.length > 4 && d[4] === 0xff) done({ state: 'refusing', text: d.subarray(7).toString('utf8').replace(/^#\w{5}/, '') });
      else done({ state: 'up' });
    });
    const plain = { ECONNREFUSED: 'connection refused', EHOSTUNREACH: 'host unreachable', ETIMEDOUT: 'no answer' };
    sock.on('error', (e) => done({ state: 'down', text: plain[e.code] ?? e.message }));
  });
}

function send(res, status, type, body, headOnly = false) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
  res.end(headOnly ? undefined : body);
}

// The generated configuration file holds `addr: "..."` at the top and `aes_key: "..."` under `ws:`.
function readLocalConfig(file, serverUrl) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    fail(`cannot read ${file}: ${e.message}`);
  }
  let section = '';
  let addr = '';
  let key = '';
  let db = '';
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\s+#.*$/, '');
    const top = /^([A-Za-z_][\w.]*):\s*(.*)$/.exec(line);
    if (top) {
      section = top[1];
      if (section === 'addr') addr = unquote(top[2]);
      continue;
    }
    const nested = /^\s+([A-Za-z_]\w*):\s*(.*)$/.exec(line);
    if (nested && section === 'ws' && nested[1] === 'aes_key') key = unquote(nested[2]);
    if (nested && section === 'db' && nested[1] === 'addr') db = unquote(nested[2]);
  }
  db = process.env.WEB_DB_ADDR || db;
  key = process.env.WEB_WS_AES_KEY ?? key;
  addr = process.env.WEB_ADDR ?? addr;
  const out = { server: serverUrl ?? (addr ? `ws://${addr.startsWith(':') ? '127.0.0.1' + addr : addr}/connect` : undefined) };
  if (key) out.key = key;
  return { ...out, db };
}

function unquote(v) {
  const s = v.trim();
  if ((s.startsWith('"') && s.endsWith('"')) || (s.startsWith("'") && s.endsWith("'"))) return s.slice(1, -1);
  return s;
}

function splitHostPort(text) {
  const m = /^(\[[^\]]*\]|[^:]*)(?::(\d+))?$/.exec(text);
  return m ? [m[1], m[2] ?? ''] : [text, ''];
}

function parseArgs(list) {
  const out = {};
  for (let i = 0; i < list.length; i++) {
    const m = /^--(dist|listen|server|config)$/.exec(list[i]);
    if (!m || i + 1 >= list.length) fail(`usage: serve.mjs [--dist DIR] [--listen HOST:PORT] [--server URL] [--config FILE]`);
    out[m[1]] = list[++i];
  }
  return out;
}

function fail(text) {
  console.error(`serve: ${text}`);
  process.exit(2);
}

server.on('error', (e) => fail(`cannot listen on ${host}:${portText}: ${e.message}`));
server.listen(Number(portText), host.replace(/^\[|\]$/g, ''), () => {
  const a = server.address();
  const shown = a.family === 'IPv6' ? `[${a.address}]` : a.address;
  console.log(`serve: page on http://${shown}:${a.port}/${localConfig?.key ? ' (frame key from the local configuration)' : ''}`);
});
