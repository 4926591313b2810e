// The page in headless Chromium against the real server (started by tests/web/run-browser-tests):
// a room created with the form's defaults, a wrong password explained, two players play a round
// to a settlement that explains itself, a reconnect restores the table, the history lists the
// round, a free room plays on time-outs, help is at hand, bad credentials get a clear message and a
// database outage is told apart from a bad token.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run tests/web/run-browser-tests`);
  return v;
};
const pageUrl = env('QZNN_WEB_URL');
const outDir = env('QZNN_WEB_OUT');
const schema = env('QZNN_WEB_SCHEMA');
const socket = env('QZNN_DB_SOCKET');

function sql(query) {
  return execFileSync('mariadb', ['--no-defaults', `--socket=${socket}`, '-uroot', '-N', '-B', schema, '-e', query], {
    encoding: 'utf8',
  }).trim();
}

// Ids of this program's accounts; the schema is private to the run, but keep clear of demo ids.
const kBankerId = 7701;
const kPlayerId = 7702;
const kFreeIds = [7703, 7704];
const kIdleId = 7705; // sits in the paid room and never gets ready
const kGoneId = 7706; // takes a free seat and closes its page
const tokens = new Map();

function addUser(id, balance) {
  const token = crypto.randomBytes(16).toString('hex');
  tokens.set(id, token);
  sql(
    `INSERT INTO users (id, name, nickname, status, balance, credits, token) VALUES (${id}, '玩家${id}', 'Nick ${id}', 1, ${balance}, ${balance}, '${token}')`,
  );
}

let browser;
before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  addUser(kBankerId, '1000.00');
  addUser(kPlayerId, '1000.00');
  for (const id of [...kFreeIds, kIdleId, kGoneId]) addUser(id, '1000.00');
  // launch() gives the browser a fresh profile directory of its own (its --user-data-dir).
  browser = await chromium.launch({
    executablePath: env('QZNN_CHROMIUM'),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => {
  await browser?.close();
});

const laptop = { width: 1366, height: 900 };
const phone = { width: 390, height: 844 };

async function openPage(viewport, options = {}) {
  const context = await browser.newContext({ viewport, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.problems = problems;
  await page.goto(pageUrl);
  // The local server fills in the game server's address and the frame key.
  await page.waitForFunction(() => document.querySelector('#aes-key')?.value.length === 16);
  return page;
}

async function login(page, token) {
  await page.fill('#token', token);
  await page.click('#connect');
  await page.waitForSelector('#conn-status[data-state="online"]');
}

// Inside a timed phase only the visible part is taken: a full page costs time the phase may not have.
async function shot(page, name, fullPage = true) {
  await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage });
}

// One section of the page.
async function shotOf(page, selector, name) {
  await page.locator(selector).screenshot({ path: path.join(outDir, `${name}.png`) });
}

async function phase(page, status) {
  await page.waitForSelector(`#table[data-status="${status}"]`, { timeout: 20000 });
}

const ownCards = (page) => page.$$eval('.seat.me .card[data-code]', (els) => els.map((e) => Number(e.dataset.code)));
const seatCards = (page, userId) =>
  page.$$eval(`.seat[data-user="${userId}"] .card[data-code]`, (els) => els.map((e) => Number(e.dataset.code)));
const alertText = (page) => page.textContent('#alert');

async function settlementLines(page) {
  return page.$$eval('#settlement .line', (rows) =>
    rows.map((r) => ({
      user: Number(r.dataset.user),
      win: r.dataset.win,
      after: r.dataset.after,
      master: r.dataset.master,
      beforeFee: r.dataset.beforeFee,
      fee: r.dataset.fee,
      text: r.textContent,
    })),
  );
}

const cents = (text) => Math.round(Number(text) * 100);

describe('a round in two browsers', () => {
  test('create, join, ready, bid, multiply, reconnect, open, settle, history', async () => {
    const a = await openPage(laptop, { timezoneId: 'UTC' }); // the banker
    const b = await openPage(phone);
    const c = await openPage(laptop);
    await login(a, tokens.get(kBankerId));
    await login(b, tokens.get(kPlayerId));
    await login(c, tokens.get(kIdleId));
    await a.waitForSelector('#lobby tr[data-room="51"]');
    await shot(a, '01-lobby-laptop');
    // Not seated yet, no list names the player: the header shows the id, never the nickname.
    assert.equal(await a.textContent('#me-name'), `#${kBankerId}`);

    // The form's defaults make a paid room the server accepts; the form closes and its creator sits
    // on chair 0, with the room's password shown to pass on.
    await a.click('#create-room summary');
    const password = await a.inputValue('#create-passwd');
    assert.ok(password.length >= 3, `default password ${password}`);
    await shot(a, '01-create-room-form-laptop');
    await a.click('#create-form button[type="submit"]');
    await a.waitForSelector('#table[data-room]');
    assert.equal(await a.getAttribute('#create-room', 'open'), null, 'the form closes after success');
    const roomId = Number(await a.getAttribute('#table', 'data-room'));
    assert.match(await a.textContent('#table .room-name'), new RegExp(`^Room of #${kBankerId} · #${roomId}$`));
    assert.match(await a.textContent('#table'), new RegExp(`password ${password}`));
    assert.equal(sql(`SELECT COUNT(*) FROM users WHERE id = ${kBankerId}`), '1');
    // One name everywhere: the header names the player as the seats do.
    await a.waitForSelector(`.seat.me[data-chair="0"]`);
    assert.equal(await a.textContent('#me-name'), await a.textContent('.seat.me .who'));
    // The own room leads the lobby.
    await a.waitForSelector(`#lobby-paid tbody tr:first-child[data-room="${roomId}"]`);

    // A wrong password is refused with the server's own text and a plain explanation; the right one
    // seats the player.
    await b.click('[data-action="refresh-lobby"]');
    await b.waitForSelector(`#lobby tr[data-room="${roomId}"]`);
    const sit = `#lobby tr[data-room="${roomId}"] [data-action="sit"][data-chair="1"]`;
    const passwd = `#lobby input.room-passwd[data-room="${roomId}"]`;
    await b.fill(passwd, 'wrong');
    await b.click(sit);
    await b.waitForSelector('#alert:not([hidden])');
    assert.match(await alertText(b), /room\/join\): 密码不正确/);
    assert.match(await b.textContent('#alert-explain'), /password is wrong/);
    await shot(b, '02-wrong-password-explained-phone');
    await b.fill(passwd, password);
    await b.click(sit);
    await b.waitForSelector(`#table[data-room="${roomId}"] .seat.me[data-chair="1"]`);
    await a.waitForSelector(`.seat[data-user="${kPlayerId}"][data-chair="1"]`);
    assert.doesNotMatch(await b.textContent('#log'), new RegExp(password), 'the event log hides room passwords');
    await shot(a, '02-seated-laptop');
    await shot(b, '02-seated-phone');
    // A third player sits and never gets ready.
    await c.waitForSelector(`#lobby tr[data-room="${roomId}"]`);
    await c.fill(`#lobby input.room-passwd[data-room="${roomId}"]`, password);
    await c.click(`#lobby tr[data-room="${roomId}"] [data-action="sit"][data-chair="2"]`);
    await c.waitForSelector(`#table[data-room="${roomId}"] .seat.me[data-chair="2"]`);

    await a.click('[data-action="ready"]');
    await b.waitForSelector(`.seat[data-user="${kBankerId}"][data-status="2"]`);
    await shot(b, '03-ready-phone');
    await b.click('[data-action="ready"]');
    await Promise.all([phase(a, 3), phase(b, 3)]);
    // The round's start took out the player who was not ready, and that player's page says why.
    await c.waitForSelector('#left-reason', { timeout: 15000 });
    assert.match(await c.textContent('#left-reason'), new RegExp(`taken out of room #${roomId}\\. You were not ready when the countdown ended`));
    assert.equal(await c.getAttribute('#table', 'data-room'), null);
    await shot(c, 'taken-out-not-ready-laptop');
    await c.context().close();
    for (const p of [a, b]) {
      assert.equal((await ownCards(p)).length, 3, 'three own cards while bidding');
      const left = Number((await p.textContent('#timer')).replace(' s', ''));
      assert.ok(left >= 0 && left <= 7, `bidding timer shows ${left}`);
    }
    assert.deepEqual(await seatCards(a, kPlayerId), [], "the other player's cards stay hidden");
    const issue = (await a.textContent('#issue')).replace('issue ', '');
    assert.match(issue, /^\d+$/);
    await shot(a, '04-bidding-laptop', false);
    await shot(b, '04-bidding-phone', false);

    await a.click('[data-action="bid"][data-mul="3"]');
    await b.click('[data-action="bid"][data-mul="1"]');
    await Promise.all([phase(a, 4), phase(b, 4)]);
    for (const p of [a, b]) await p.waitForSelector(`.seat[data-user="${kBankerId}"] .badge`);
    assert.equal((await ownCards(a)).length, 5, 'the banker sees all five cards once chosen');
    assert.equal(await b.$('[data-action="mul"]') !== null, true);
    assert.equal(await a.$('[data-action="mul"]'), null, 'the banker chooses no multiplier');
    await shot(a, '05-multipliers-laptop', false);
    await shot(b, '05-multipliers-phone', false);

    await b.click('[data-action="mul"][data-mul="4"]');
    await Promise.all([phase(a, 5), phase(b, 5)]);
    const bankerHand = await ownCards(a);
    const playerHand = await ownCards(b);
    assert.equal(playerHand.length, 5);

    // A new connection's snapshot restores the table mid-round: room, phase and own five cards.
    const session = Number(await b.getAttribute('#conn-status', 'data-session'));
    await b.click('#reconnect');
    await b.waitForSelector(`#conn-status[data-state="online"][data-session="${session + 1}"]`);
    await phase(b, 5);
    await b.waitForSelector(`#table[data-room="${roomId}"]`);
    assert.deepEqual(await ownCards(b), playerHand);
    assert.equal(await b.textContent('#issue'), `issue ${issue}`, 'the round keeps its issue');
    await shot(b, '06-open-after-reconnect-phone');

    await a.click('[data-action="open"]');
    await b.waitForFunction((id) => document.querySelectorAll(`.seat[data-user="${id}"] .card[data-code]`).length === 5, kBankerId);
    assert.deepEqual(await seatCards(b, kBankerId), bankerHand, "the banker's opened hand as the other player sees it");
    await shot(a, '06-open-laptop');
    await b.click('[data-action="open"]');

    for (const p of [a, b]) await p.waitForFunction(() => document.querySelectorAll('#settlement .line').length === 2);
    await shot(a, '07-settled-laptop');
    await shot(b, '07-settled-phone');
    // The table lights up the seats that won, each seat with its result.
    const seatResults = (p) =>
      p.$$eval('#table .seat[data-user]', (els) =>
        els.map((e) => ({ user: Number(e.dataset.user), winner: e.classList.contains('winner'), result: e.querySelector('.seat-result')?.textContent })),
      );
    // The heading names the round, on the page that reconnected during it too.
    for (const p of [a, b]) assert.match(await p.textContent('#settlement'), new RegExp(`, issue ${issue} `));
    const linesA = await settlementLines(a);
    const linesB = await settlementLines(b);
    assert.deepEqual(
      linesA.map(({ text, ...l }) => l),
      linesB.map(({ text, ...l }) => l),
      'both players see the same settlement',
    );
    assert.deepEqual(
      linesA.map((l) => [l.user, l.master]),
      [
        [kBankerId, '1'],
        [kPlayerId, '0'],
      ],
    );
    // The page shows what the database settled, and its explanation adds up to it: the bid and the
    // multiplier of the order rows, the amount before the fee less the fee (5 % of a win) is the
    // amount won, the banker's amount is the other side of the players', before and after.
    for (const l of linesA) {
      const [balance, frozen] = sql(`SELECT balance, balance_qznn FROM users WHERE id = ${l.user}`).split('\t');
      assert.equal(l.after, balance, `balance of ${l.user}`);
      assert.equal(frozen, '0.00');
      const [won, masterMul, mul, before] = sql(
        `SELECT win_amount, master_mul, mul, before_amount FROM game_nn WHERE user_id = ${l.user} AND issue = '${issue}' AND is_draw = 1`,
      ).split('\t');
      assert.equal(Number(won).toFixed(2), l.win, `order of ${l.user}`);
      assert.ok(l.text.includes(l.master === '1' ? `bid ×${masterMul}` : `multiplier ×${mul}`), `${l.user}: ${l.text}`);
      assert.ok(l.text.includes(`balance ${Number(before).toFixed(2)} → ${balance}`), `${l.user}: ${l.text}`);
      assert.equal(cents(l.beforeFee) - cents(l.fee), cents(l.win), `${l.user}: before the fee less the fee`);
      assert.equal(cents(l.fee), cents(l.win) > 0 ? Math.round(cents(l.beforeFee) * 0.05) : 0, `${l.user}: the fee`);
      assert.match(l.text, cents(l.win) > 0 ? /won \d+\.\d\d/ : cents(l.win) < 0 ? /lost \d+\.\d\d/ : /even/);
      assert.doesNotMatch(l.text, /won -/);
    }
    assert.equal(cents(linesA[0].beforeFee), -cents(linesA[1].beforeFee), "the banker's amount is the player's, turned round");
    for (const p of [a, b]) {
      const seats = await seatResults(p);
      assert.deepEqual(
        seats.map((x) => [x.user, x.winner, x.result]),
        linesA.map((l) => [l.user, cents(l.win) > 0, cents(l.win) > 0 ? `won ${l.win}` : cents(l.win) < 0 ? `lost ${l.win.slice(1)}` : 'even: nothing won or lost']),
      );
    }
    assert.match(linesA[1].text, /(beats|loses to) the banker/);
    // Every name the page shows for the banker is the same.
    assert.ok(linesA[0].text.startsWith(await a.textContent('#me-name')));
    assert.equal(await a.textContent('#me-balance'), linesA[0].after);
    assert.equal(await b.textContent('#me-balance'), linesA[1].after);
    for (const p of [a, b]) await phase(p, 1);

    // The settled order in the player's history, and the round's deal once an operator publishes it.
    await a.selectOption('#history-kind', 'orders');
    await a.selectOption('#history-range', '4');
    await a.click('[data-action="history-load"]');
    await a.waitForSelector(`#history tr.record[data-issue="${issue}"]`);
    assert.match(await a.textContent('#history-page'), /page 1 of 1 · 1 in all/);
    await shot(a, '08-history-orders-laptop');
    // The page says how the server counts days, and where today's bounds fall for this player (UTC).
    await a.selectOption('#history-range', '1');
    assert.match(
      await a.textContent('#history-period'),
      /in UTC\+8 .*Today: \w{3} \d+ \w{3} 00:00 to \w{3} \d+ \w{3} 23:59 UTC\+8, which is \w{3} \d+ \w{3} 16:00 to \w{3} \d+ \w{3} 15:59 your time \(UTC\)/,
    );
    await shotOf(a, '#history-panel', 'history-periods-laptop');

    // A room's deals are listed once an operator publishes them, and the empty list says so.
    await a.selectOption('#history-kind', 'deals');
    await a.selectOption('#history-range', '4');
    await a.fill('#history-room', String(roomId));
    await a.click('[data-action="history-load"]');
    await a.waitForSelector('#history-empty');
    assert.equal(await a.textContent('#history-empty'), `No published deal of room #${roomId} this month.`);
    assert.match(await a.textContent('#history-note'), /listed only once an operator publishes them/);
    await shotOf(a, '#history-panel', 'history-deals-before-publishing-laptop');
    sql(`UPDATE game_open_log_qp SET is_open = 1 WHERE issue = '${issue}'`);
    await a.click('[data-action="history-load"]');
    const deal = `#history tr.deal[data-issue="${issue}"]`;
    await a.waitForSelector(deal);
    const chair0 = await a.$$eval(`${deal} td:nth-child(4) .card`, (els) => els.map((e) => Number(e.dataset.code)));
    assert.deepEqual(chair0, bankerHand, "chair 0's published hand is the banker's");
    await shot(a, '09-history-deals-laptop');

    // A phone shows one section at a time, the table with its settlement or the lobby, so neither
    // is a long way down the page.
    for (const tab of ['table', 'lobby']) {
      await b.click(`#tabs [data-tab="${tab}"]`);
      const height = await b.evaluate(() => document.documentElement.scrollHeight);
      assert.ok(height <= 2 * phone.height, `the phone's ${tab} tab is ${height} px tall`);
      await shot(b, `phone-${tab}-tab`);
    }

    // Phone width: nothing wider than the screen.
    const wide = await b.evaluate(() =>
      [...document.querySelectorAll('body *')]
        .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5 && !e.closest('.scroll'))
        .map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className}`),
    );
    assert.deepEqual(wide, [], 'no sideways scrolling on a phone');
    assert.deepEqual([...a.problems, ...b.problems], []);
    await a.context().close();
    await b.context().close();
  });
});

describe('a free room by random seat', () => {
  test('seated and made ready, bids and multipliers left to the time-outs, emptied after settlement', async () => {
    const a = await openPage(laptop);
    const b = await openPage(laptop);
    const gone = await openPage(laptop);
    await login(a, tokens.get(kFreeIds[0]));
    await login(b, tokens.get(kFreeIds[1]));
    await login(gone, tokens.get(kGoneId));
    await a.click('[data-action="rnd-join"][data-room-type="0"]');
    await a.waitForSelector('#table[data-room]');
    const roomId = await a.getAttribute('#table', 'data-room');
    await b.click('[data-action="rnd-join"][data-room-type="0"]');
    await b.waitForSelector(`#table[data-room="${roomId}"]`);
    // A third player is seated and made ready, then closes the page: it keeps its chair and the
    // time-outs play its round.
    await gone.click('[data-action="rnd-join"][data-room-type="0"]');
    await gone.waitForSelector(`#table[data-room="${roomId}"]`);
    await gone.context().close();
    // A random seat in a free room readies the player; with fewer than five the countdown runs out.
    await Promise.all([phase(a, 2), phase(b, 2)]);
    await Promise.all([phase(a, 3), phase(b, 3)]);
    await Promise.all([phase(a, 4), phase(b, 4)]);
    const banker = Number(await a.getAttribute('.seat .badge >> xpath=ancestor::div[@data-user]', 'data-user'));
    assert.ok([...kFreeIds, kGoneId].includes(banker));
    // Nobody bid: every bid is marked as the time-out's, and every seat as one the time-out played for.
    for (const id of [...kFreeIds, kGoneId]) {
      const seat = `.seat[data-user="${id}"]`;
      assert.match(await a.textContent(seat), /bid [01] \(time-out\)/, `seat of ${id}`);
      assert.match(await a.textContent(`${seat} .idle-badge`), /no move in time/);
    }
    await shotOf(a, '#table-panel', 'time-out-choices-marked-laptop');
    for (const p of [a, b]) await phase(p, 5);
    for (const p of [a, b]) {
      assert.match(await p.textContent('.seat.me .meta >> nth=2'), /bid 0|bid 1/);
      await p.click('[data-action="open"]');
    }
    // Those who opened themselves lose the mark; the player who left keeps it, and its hand opens by the time-out.
    for (const id of kFreeIds) await a.waitForSelector(`.seat[data-user="${id}"][data-status="5"]:not(.idle)`);
    for (const p of [a, b]) await p.waitForFunction(() => document.querySelectorAll('#settlement .line').length === 3, null, { timeout: 25000 });
    const lastRound = `#last-round .seat[data-user="${kGoneId}"]`;
    assert.match(await a.textContent(lastRound), /opened \(time-out\)/);
    assert.equal(await a.$(`${lastRound}.idle`) !== null, true);
    for (const text of await a.$$eval('#settlement .line .choice', (els) => els.map((e) => e.textContent))) assert.match(text, /time-out/);
    // Out of the emptied room, the page says why and keeps the round's table, its winners lit.
    assert.match(await a.textContent('#left-reason'), new RegExp(`taken out of room #${roomId}\\. A free room is emptied after every round`));
    const winners = (await settlementLines(a)).filter((l) => cents(l.win) > 0).map((l) => l.user);
    assert.deepEqual(await a.$$eval('#last-round .seat.winner', (els) => els.map((e) => Number(e.dataset.user)).sort()), winners.sort());
    await shot(a, '10-free-room-settled-laptop');
    const lines = await settlementLines(a);
    const withoutText = (list) => list.map(({ text, ...l }) => l);
    assert.deepEqual(withoutText(lines), withoutText(await settlementLines(b)));
    for (const l of lines) {
      const [credits, frozen, balance] = sql(`SELECT credits, credits_qznn, balance FROM users WHERE id = ${l.user}`).split('\t');
      assert.equal(l.after, credits, `credits of ${l.user}`);
      assert.equal(frozen, '0.00');
      assert.equal(balance, '1000.00', 'a free room leaves the balance alone');
    }
    // The server takes every player out of a free room after the round.
    for (const [p, id] of [[a, kFreeIds[0]], [b, kFreeIds[1]]]) {
      assert.equal(await p.getAttribute('#table', 'data-room'), null);
      assert.equal(await p.$(`#lobby tr[data-room="${roomId}"] .chair.me`), null, 'the lobby no longer seats the player there');
      // A banker can come out even with three at the table: the header shows the settled credits.
      assert.equal(await p.textContent('#me-credits'), lines.find((l) => l.user === id).after);
    }
    assert.deepEqual([...a.problems, ...b.problems], []);
    await a.context().close();
    await b.context().close();
  });
});

describe('help', () => {
  test('reachable before and after login, with hand ranks, bids, multipliers and the phases', async () => {
    const page = await openPage(phone);
    await page.click('#help-button');
    const help = await page.textContent('#help');
    for (const want of ['five-flower', 'niu niu', 'Banker bidding, 7 s', 'Multipliers, 7 s', 'Open, 15 s', '5 s countdown', '×15', '5 % fee']) {
      assert.ok(help.includes(want), `help mentions ${want}`);
    }
    // A player sees three cards through the multipliers until it has chosen.
    assert.match(help, /Multipliers, 7 s.*You still see three of your cards: the other two show once you have chosen/s);
    assert.doesNotMatch(help, /now see all five/);
    await shot(page, 'help-phone');
    await shotOf(page, '#help ol', 'help-multiplier-phase-phone');
    await page.click('#help-close');
    await login(page, tokens.get(kPlayerId));
    assert.equal(await page.isVisible('#help-button'), true);
    await page.context().close();
  });
});

describe('the browser session', () => {
  test('a reload connects again with the token; Disconnect forgets it', async () => {
    const page = await openPage(phone);
    await login(page, tokens.get(kPlayerId));
    await page.reload();
    await page.waitForSelector('#conn-status[data-state="online"]');
    assert.equal(await page.inputValue('#token'), tokens.get(kPlayerId));
    await shot(page, 'reload-keeps-the-session-phone');
    await page.click('#logout');
    await page.waitForSelector('#login:not([hidden])');
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#aes-key')?.value.length === 16);
    assert.equal(await page.inputValue('#token'), '');
    assert.equal(await page.getAttribute('#conn-status', 'data-state'), 'offline');
    await page.context().close();
  });
});

describe('credentials', () => {
  const cases = [
    { name: 'unknown token', key: null, token: 'no-such-token', expect: /closed the connection without accepting it.*Check the token/ },
    { name: 'key of the wrong length', key: 'short', token: 'x', expect: /Frame key: The frame key must be 16 bytes long; the one entered has 5/ },
    // Told by the page's early check, not by the client's time-out ("did not answer the connect"). Now
    // and then the server reads the wrong key's frame as a frame with bad JSON and closes at once.
    {
      name: 'wrong key',
      key: 'ABCDEFGHIJKLMNOP',
      token: null,
      expect: /Connect: (The game server and its database are up, yet .*the frame key is most likely wrong|The server closed the connection without accepting it .*frame key)/,
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await openPage(laptop);
      if (c.key !== null) await page.fill('#aes-key', c.key);
      await page.fill('#token', c.token ?? tokens.get(kPlayerId));
      const start = Date.now();
      await page.click('#connect');
      await page.waitForSelector('#alert:not([hidden])', { timeout: 15000 });
      t.diagnostic(`reported after ${Date.now() - start} ms`);
      assert.match(await alertText(page), c.expect);
      assert.equal(await page.isVisible('#login'), true, 'the login form stays');
      assert.equal(await page.getAttribute('#conn-status', 'data-state'), 'offline');
      await shot(page, `credentials-${c.name.replaceAll(' ', '-')}`);
      await page.context().close();
    });
  }
});

describe('a database outage', () => {
  test('is told apart from a bad token, and connecting works again once it is over', async () => {
    const relay = Number(env('QZNN_DB_RELAY_PID'));
    const page = await openPage(laptop);
    process.kill(relay, 'SIGUSR1');
    try {
      await page.fill('#token', tokens.get(kPlayerId));
      await page.click('#connect');
      await page.waitForSelector('#alert:not([hidden])', { timeout: 15000 });
      const text = await alertText(page);
      assert.match(text, /cannot reach its database/);
      assert.doesNotMatch(text, /Check the token/);
      await shot(page, 'database-outage');
    } finally {
      process.kill(relay, 'SIGUSR2');
    }
    // The server's next lookup reconnects.
    for (let i = 0; ; i++) {
      await page.click('#connect');
      const ok = await page
        .waitForSelector('#conn-status[data-state="online"]', { timeout: 8000 })
        .then(() => true)
        .catch(() => false);
      if (ok) break;
      assert.ok(i < 4, `still refused after the outage: ${await alertText(page)}`);
    }
    await page.context().close();
  });
});

describe('verifying a round', () => {
  test("a settled round's link checks against the day's commitment in the page; another commitment fails", async () => {
    const player = kFreeIds[0];
    const issue = sql(`SELECT issue FROM game_nn WHERE user_id = ${player} AND is_draw = 1 ORDER BY id DESC LIMIT 1`);
    assert.ok(issue, 'the free room round settled');
    const p = await openPage(laptop);
    await login(p, tokens.get(player));
    await p.selectOption('#history-kind', 'orders');
    await p.selectOption('#history-range', '1');
    await p.click('[data-action="history-load"]');
    const verify = `#history tr.record[data-issue="${issue}"] [data-action="verify"]`;
    await p.click(verify);
    await p.waitForSelector(`#verify[data-issue="${issue}"][data-state="unpublished"]`);
    assert.match(await p.textContent('#verify'), /not published yet/);

    // The operator publishes the round, and the day's commitment as the auditor prints it.
    sql(`UPDATE game_open_log_qp SET is_open = 1 WHERE issue = '${issue}'`);
    const [day, hash] = sql(`SELECT day_str, hash FROM game_open_log_qp WHERE issue = '${issue}'`).split('\t');
    const printed = execFileSync(env('QZNN_AUDIT'), ['commit', '--date', day, '--config', env('QZNN_WEB_CONFIG')], { encoding: 'utf8' }).trim();
    const commitment = printed.split(' ')[1];
    assert.match(commitment, /^[0-9a-f]{64}$/);
    await p.click(verify);
    await p.waitForSelector(`#verify[data-issue="${issue}"][data-state="published"]`);
    assert.equal(await p.textContent('#verify-link'), hash);
    await p.fill('#verify-commitment', commitment);
    await p.click('#verify-check');
    await p.waitForSelector('#verify-result[data-ok="true"]');
    const checks = () => p.$$eval('#verify-result li', (els) => els.map((e) => [e.dataset.ok, e.textContent]));
    const good = await checks();
    assert.ok(good.every(([ok]) => ok === 'true'), JSON.stringify(good));
    assert.ok(good.some(([, text]) => /link chains to the commitment: SHA-256 applied (once|\d+ times)/.test(text)));
    assert.ok(good.some(([, text]) => /your hand is in the deal/.test(text)));
    assert.match(await p.textContent('#verify-result .verify-not-checked'), /deal key/);
    await p.locator('#verify-panel').scrollIntoViewIfNeeded();
    await shot(p, '13-verify-round-laptop', false);

    // Another day's commitment: the chain check fails and says so.
    const other = execFileSync(env('QZNN_AUDIT'), ['commit', '--date', '2020-01-01', '--config', env('QZNN_WEB_CONFIG')], { encoding: 'utf8' }).trim().split(' ')[1];
    await p.fill('#verify-commitment', other);
    await p.click('#verify-check');
    await p.waitForSelector('#verify-result[data-ok="false"]');
    const bad = await checks();
    assert.deepEqual(bad.filter(([ok]) => ok === 'false').map(([, t]) => t.split(':')[0]), ['✗ link chains to the commitment']);
    assert.match(await p.textContent('#verify-summary'), /does NOT check out/);
    await shot(p, '13-verify-round-failed-laptop', false);
    // On a phone the view fits the screen's width.
    await p.setViewportSize(phone);
    const wide = await p.evaluate(() =>
      [...document.querySelectorAll('#verify-panel *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5).map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className}`),
    );
    assert.deepEqual(wide, [], 'no sideways scrolling on a phone');
    await p.locator('#verify-panel').scrollIntoViewIfNeeded();
    await shot(p, '13-verify-round-failed-phone', false);
    assert.deepEqual(p.problems, []);
    await p.context().close();
  });
});
