// The page server (scripts/serve.mjs) as tests/web/run-browser-tests runs it: a path it cannot
// serve gets a 4xx and the server goes on; a Host that is not a loopback name gets 403 on every
// route, so a page elsewhere cannot reach it through DNS rebinding.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { describe, test } from 'node:test';

const base = new URL(process.env.QZNN_WEB_URL ?? '');
if (!base.port) throw new Error('QZNN_WEB_URL is not set: run tests/web/run-browser-tests');
const loopbackHost = `127.0.0.1:${base.port}`;

// A raw request: the path goes out as written, not as a URL parser would mend it.
function get(rawPath, host = loopbackHost, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: base.hostname, port: base.port, method, path: rawPath, headers: { host } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

// HTTP/1.0 without a Host header, which http.request would add.
function getWithoutHost(rawPath) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: base.hostname, port: Number(base.port) }, () => sock.end(`GET ${rawPath} HTTP/1.0\r\n\r\n`));
    let text = '';
    sock.setEncoding('latin1');
    sock.on('data', (d) => (text += d));
    sock.on('end', () => resolve(Number(/^HTTP\/1\.[01] (\d{3})/.exec(text)?.[1])));
    sock.on('error', reject);
  });
}

describe('the page server', () => {
  test('a bad path gets a 4xx and the server goes on serving', async () => {
    const cases = [
      ['/index.html%00.js', 400],
      ['/%00', 400],
      ['/assets/%0a', 400],
      ['/%E0%A4%A', 400], // not UTF-8 once decoded
      ['/..%2f..%2fetc/passwd', 404],
      ['/%2e%2e/package.json', 404],
      ['/no-such-file.js', 404],
      ['/assets', 404], // a directory
    ];
    for (const [path, status] of cases) {
      assert.equal(await get(path), status, path);
      assert.equal(await get('/'), 200, `the page still served after ${path}`);
    }
  });

  test('every route answers only a loopback Host', async () => {
    for (const path of ['/', '/index.html', '/index.html%00.js', '/local-config.json', '/server-status', '/no-such-file.js']) {
      assert.equal(await get(path, `attacker.example:${base.port}`), 403, `${path} for a foreign Host`);
      assert.equal(await getWithoutHost(path), 403, `${path} without a Host`);
    }
    assert.equal(await get('/', `localhost:${base.port}`), 200);
    assert.equal(await get('/local-config.json'), 200);
    assert.equal(await get('/', loopbackHost, 'POST'), 405);
  });
});
