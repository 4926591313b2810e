// The client library against the real server (started by tests/web/run-client-tests): connecting,
// requests and their failures, a whole round played by two node clients, and that round checked
// against the day's commitment the operators' auditor prints, with tampered copies that must fail.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import WebSocket, { WebSocketServer } from 'ws';
import zlib from 'node:zlib';
import { dealHands, fromHex, GameClient, kindValue, md5, sha256, toHex, verifyRound } from '../dist/index.js';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run tests/web/run-client-tests`);
  return v;
};
const url = env('QZNN_CLIENT_URL');
const configFile = env('QZNN_CLIENT_CONFIG');
const schema = env('QZNN_CLIENT_SCHEMA');
const socket = env('QZNN_DB_SOCKET');
const audit = env('QZNN_AUDIT');
const here = path.dirname(fileURLToPath(import.meta.url));

// The generated configuration holds `key: "value"` lines under their sections.
function configValue(section, key) {
  let current = '';
  for (const line of fs.readFileSync(configFile, 'utf8').split('\n')) {
    const top = /^([A-Za-z_]+):/.exec(line);
    if (top) current = top[1];
    const nested = /^\s+([A-Za-z_]+):\s*"?([^"]*)"?\s*$/.exec(line);
    if (nested && current === section && nested[1] === key) return nested[2];
  }
  throw new Error(`${configFile} has no ${section}.${key}`);
}
const frameKey = configValue('ws', 'aes_key');
const dealKey = configValue('hashgen', 'deal_key');

function sql(query) {
  return execFileSync('mariadb', ['--no-defaults', `--socket=${socket}`, '-uroot', '-N', '-B', schema, '-e', query], { encoding: 'utf8' }).trim();
}

const tokens = new Map();
function addUser(id, balance) {
  const token = crypto.randomBytes(16).toString('hex');
  tokens.set(id, token);
  sql(`INSERT INTO users (id, name, nickname, status, balance, credits, token) VALUES (${id}, 'p${id}', 'Nick ${id}', 1, ${balance}, ${balance}, '${token}')`);
}

// Node before 22 has no WebSocket of its own.
const options = globalThis.WebSocket ? {} : { WebSocket };

// A connected player whose pushes can be waited for in order.
async function player(id) {
  const pushes = [];
  let wake = () => {};
  const { client, snapshot } = await GameClient.connect(url, frameKey, tokens.get(id), {
    push: (d) => {
      pushes.push(d);
      wake();
    },
  }, options);
  let seen = 0;
  const next = async (kindName, ms = 25000) => {
    const deadline = Date.now() + ms;
    for (;;) {
      while (seen < pushes.length) {
        const d = pushes[seen++];
        if (d.kindName === kindName) return d.message;
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`user ${id}: no ${kindName} push within ${ms} ms`);
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, Math.min(left, 500));
      });
    }
  };
  return { id, client, snapshot, next };
}

async function ok(p, name, body = {}) {
  const r = await p.client.request(name, body);
  assert.ok(r.ok, `${name} by ${p.id}: ${r.msg}`);
  return r;
}

const kA = 7801;
const kB = 7802;
const kRoom = 51; // a fixed paid room without a password
const open = [];
before(() => {
  addUser(kA, '1000.00');
  addUser(kB, '1000.00');
});
after(() => {
  for (const p of open) p.client.close();
});

describe('hashes', () => {
  test('SHA-256 and MD5 agree with node across the padding block boundaries', () => {
    for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000]) {
      const b = crypto.randomBytes(n);
      assert.equal(toHex(sha256(b)), crypto.createHash('sha256').update(b).digest('hex'), `sha256 of ${n} bytes`);
      assert.equal(toHex(md5(b)), crypto.createHash('md5').update(b).digest('hex'), `md5 of ${n} bytes`);
    }
  });
});

describe('connecting', () => {
  test('pushes reach the handlers in arrival order, a compressed one before the small ones after it', async () => {
    // A scripted peer on loopback: the server's own snapshot is compressed and followed at once by
    // small pushes, which must not overtake it while it is being inflated.
    const peer = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await new Promise((resolve) => peer.once('listening', resolve));
    peer.on('connection', (s) => {
      s.once('message', () => {
        const big = zlib.gzipSync(Buffer.from([kindValue('Connect')]));
        s.send(Buffer.concat([Buffer.from([2]), big]));
        for (const kind of ['JoinRoom', 'LeaveRoom']) s.send(Buffer.from([0, kindValue(kind)]));
      });
    });
    const seen = [];
    let client = null;
    try {
      ({ client } = await GameClient.connect(`ws://127.0.0.1:${peer.address().port}/connect`, frameKey, 't', { push: (d) => seen.push(d.kindName) }, options));
      for (const deadline = Date.now() + 5000; seen.length < 3 && Date.now() < deadline; ) await new Promise((resolve) => setTimeout(resolve, 20));
      assert.deepEqual(seen, ['Connect', 'JoinRoom', 'LeaveRoom']);
    } finally {
      client?.close();
      for (const s of peer.clients) s.terminate();
      await new Promise((resolve) => peer.close(resolve));
    }
  });

  const cases = [
    ['an unknown token', { token: 'f'.repeat(32) }],
    ['a wrong frame key', { key: 'x'.repeat(16) }],
  ];
  for (const [name, bad] of cases) {
    test(`${name} is refused: the promise rejects and closed() reports it unaccepted`, async () => {
      let closed = null;
      const attempt = GameClient.connect(url, bad.key ?? frameKey, bad.token ?? tokens.get(kA), { closed: (accepted, reason) => (closed = { accepted, reason }) }, options);
      await assert.rejects(attempt, /without accepting it/);
      assert.equal(closed?.accepted, false);
    });
  }

  test('a failing request answers with the server text; a closed client rejects at once', async () => {
    const p = await player(kA);
    assert.equal(p.snapshot.UserID, kA);
    assert.equal(p.snapshot.Balance, 1000);
    const lobby = await ok(p, 'room/info');
    assert.equal(lobby.typeName, 'gameproto.TableInfo');
    assert.ok(lobby.payload.roomList.some((r) => r.ID === kRoom));
    const bad = await p.client.request('qznn/get_record_list', { page: 1 });
    assert.deepEqual([bad.ok, bad.msg], [false, 'day range 错误']);
    p.client.close();
    await assert.rejects(p.client.request('room/info'), /closed/);
  });
});

describe('a round played by two clients and checked against the day\'s commitment', () => {
  let order; // player A's order of the round
  let round; // the round's published deal, in the form verifyRound takes
  let commitment;

  test('join, ready, bid, multiply, open, settle', async () => {
    const a = await player(kA);
    const b = await player(kB);
    open.push(a, b);
    await ok(a, 'room/join', { room_id: kRoom, chair_id: 0, passwd: '' });
    await ok(b, 'room/join', { room_id: kRoom, chair_id: 1, passwd: '' });
    await ok(a, 'qznn/ready');
    await ok(b, 'qznn/ready');
    const start = await a.next('Start');
    assert.equal(start.RoomID, kRoom);
    await b.next('Start');
    await ok(a, 'qznn/choose_master', { Mul: start.ChooseMasterMulList.at(-1) });
    await ok(b, 'qznn/choose_master', { Mul: 0 });
    const finish = await a.next('ChooseMasterFinish');
    assert.equal(finish.MasterUserID, kA, 'the only bid takes the bank');
    await ok(b, 'qznn/choose_mul', { Mul: finish.MulList.at(-1) });
    await Promise.all([a.next('ChooseMulFinish'), b.next('ChooseMulFinish')]);
    await ok(a, 'qznn/open');
    await ok(b, 'qznn/open');
    const settled = await a.next('OpenFinish');
    assert.deepEqual(settled.PayoutInfoList.map((p) => p.UserID).sort(), [kA, kB]);
    const orders = await ok(a, 'qznn/get_record_list', { page: 1, page_size: 10, day_range: 1 });
    order = orders.payload.RecordList[0];
    assert.equal(order.RoomID, kRoom);
    assert.equal(order.Issue, start.issue);
  });

  test('the operator publishes it: the open record list gives its link', async () => {
    assert.ok(order, 'the round was played');
    const lobbyOnly = await ok(open[0], 'qznn/get_open_record_list', { room_id: kRoom, page: 1, page_size: 0, day_range: 1 });
    assert.equal(lobbyOnly.payload.OpenRecordList.find((r) => r.Issue === order.Issue), undefined, 'unpublished rounds stay out of the list');
    sql(`UPDATE game_open_log_qp SET is_open = 1 WHERE issue = '${order.Issue}'`);
    const deals = await ok(open[0], 'qznn/get_open_record_list', { room_id: kRoom, page: 1, page_size: 0, day_range: 1 });
    const d = deals.payload.OpenRecordList.find((r) => r.Issue === order.Issue);
    round = { issue: d.Issue, roomId: d.RoomID, openTime: d.OpenTime, hash: d.Hash, hands: [d.OpenNumber1, d.OpenNumber2, d.OpenNumber3, d.OpenNumber4, d.OpenNumber5] };
    const day = sql(`SELECT day_str FROM game_open_log_qp WHERE issue = '${order.Issue}'`);
    const printed = execFileSync(audit, ['commit', '--date', day, '--config', configFile], { encoding: 'utf8' }).trim();
    assert.match(printed, new RegExp(`^${day} [0-9a-f]{64}$`));
    commitment = printed.split(' ')[1];
  });

  test('the real round checks out, with and without the deal key', () => {
    assert.ok(round && commitment, 'the round was published');
    const withKey = verifyRound(round, { commitment, ownHand: order.OpenNumber, dealKey });
    assert.deepEqual(withKey.checks.filter((c) => !c.ok), []);
    assert.ok(withKey.ok);
    assert.deepEqual(withKey.checks.map((c) => c.what), ['issue', 'link chains to the commitment', 'five distinct hands', 'your hand is in the deal', 'hands come from the link']);
    assert.equal(withKey.index, 1, "the room's first round of the day");
    assert.deepEqual(dealHands(fromHex(round.hash), kRoom, fromHex(dealKey)), round.hands);
    // A player has no deal key: the verdict says what it leaves unchecked.
    const player = verifyRound(round, { commitment, ownHand: order.OpenNumber });
    assert.ok(player.ok);
    assert.ok(!player.checks.some((c) => c.what === 'hands come from the link'));
    assert.match(player.notChecked.join(' '), /deal key/);
  });

  test('tampered copies fail, naming what does not hold', () => {
    assert.ok(round && commitment, 'the round was published');
    const flip = (hex, at) => hex.slice(0, at) + ((parseInt(hex[at], 16) ^ 1).toString(16)) + hex.slice(at + 1);
    const [h0, h1, ...rest] = round.hands;
    const cases = [
      ['one digit of the link changed', { round: { ...round, hash: flip(round.hash, 10) } }, ['link chains to the commitment', 'hands come from the link']],
      ['the link one step up the chain', { round: { ...round, hash: toHex(sha256(fromHex(round.hash))) } }, ['link chains to the commitment', 'hands come from the link']],
      ['two hands swapped', { round: { ...round, hands: [h1, h0, ...rest] } }, ['hands come from the link']],
      ['a card dealt twice', { round: { ...round, hands: [h0, h0, ...rest] } }, ['five distinct hands', 'hands come from the link']],
      ['another index in the issue', { round: { ...round, issue: `${round.issue.slice(0, -2)}02` } }, ['link chains to the commitment']],
      ['another day\'s commitment', { commitment: flip(commitment, 0) }, ['link chains to the commitment']],
      ['a hand the deal does not hold', { ownHand: '0,1,2,3,4' }, ['your hand is in the deal']],
      ['another room', { round: { ...round, roomId: kRoom + 1 } }, ['issue', 'hands come from the link']],
    ];
    for (const [name, change, failing] of cases) {
      const v = verifyRound(change.round ?? round, { commitment: change.commitment ?? commitment, ownHand: change.ownHand ?? order.OpenNumber, dealKey });
      assert.equal(v.ok, false, name);
      assert.deepEqual(v.checks.filter((c) => !c.ok).map((c) => c.what), failing, name);
    }
  });

  test('the node example connects and checks the same round, also without a global Web Crypto', () => {
    assert.ok(round && commitment, 'the round was published');
    // Node 18 keeps Web Crypto off the global object; a newer node is made to do the same.
    const flag = '--no-experimental-global-webcrypto';
    const flags = process.allowedNodeEnvironmentFlags.has(flag) ? [flag] : [];
    const outText = execFileSync(process.execPath, [...flags, path.join(here, '..', 'example', 'node-example.mjs'), url, frameKey, tokens.get(kB), commitment], { encoding: 'utf8' });
    assert.match(outText, new RegExp(`newest round: issue ${round.issue} in room ${kRoom}`));
    assert.match(outText, /ok {3}link chains to the commitment: SHA-256 applied once/);
    assert.match(outText, /every check held/);
  });
});
