// The page's pure pieces, loaded from their TypeScript sources: card faces, points and comparisons,
// the settlement's explanation, the server texts' explanations, push framing.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import ts from 'typescript';

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');
// Node 18 (Debian 12's) keeps Web Crypto off the global object, where the browser has it.
if (!globalThis.crypto?.subtle) Object.defineProperty(globalThis, 'crypto', { value: crypto.webcrypto, configurable: true });

async function load(file) {
  const js = ts.transpileModule(fs.readFileSync(path.join(src, file), 'utf8'), {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  return import(`data:text/javascript;base64,${Buffer.from(js).toString('base64')}`);
}

const { cardFace, handPoint, compareHands, handLabel } = await load('cards.ts');
const { explainServerText } = await load('texts.ts');
// settlement.ts imports cards.ts: hand it the module loaded above.
const { explainSettlement } = await (async () => {
  const js = ts
    .transpileModule(fs.readFileSync(path.join(src, 'settlement.ts'), 'utf8'), {
      compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
    })
    .outputText.replace("from './cards'", `from 'data:text/javascript;base64,${Buffer.from(ts.transpileModule(fs.readFileSync(path.join(src, 'cards.ts'), 'utf8'), { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText).toString('base64')}'`);
  return import(`data:text/javascript;base64,${Buffer.from(js).toString('base64')}`);
})();

// A card code from rank (1..13) and suit index (0 ♦, 1 ♣, 2 ♥, 3 ♠).
const card = (rank, suit) => suit * 13 + rank;
// The framing lives in the client library (web/client).
const { decodePush, FrameCipher } = await load('../client/src/wire.ts');

describe('cards', () => {
  test('codes map to rank and suit', () => {
    assert.deepEqual(cardFace(1), { rank: 'A', suit: '♦', red: true });
    assert.deepEqual(cardFace(13), { rank: 'K', suit: '♦', red: true });
    assert.deepEqual(cardFace(14), { rank: 'A', suit: '♣', red: false });
    assert.deepEqual(cardFace(52), { rank: 'K', suit: '♠', red: false });
  });

  test('points', () => {
    // Ranks spread over the suits, so each is a distinct card code.
    const hand = (...ranks) => ranks.map((r, i) => r + 13 * (i % 4));
    const cases = [
      [[3, 20, 39, 31, 48], 4], // the card numbers 2, 19, 38, 30, 47 as codes
      [hand(5, 5, 11, 8, 2), 10],
      [hand(1, 2, 2, 2, 3), 0], // no three cards make a multiple of ten
      [hand(10, 11, 12, 13, 13), 10],
      [hand(1, 1, 2, 2, 3), 0],
      [hand(7, 3, 10, 4, 4), 8],
    ];
    for (const [codes, point] of cases) assert.equal(handPoint(codes), point, `hand ${codes}`);
    assert.equal(handPoint([1, 2, 3]), null);
  });
});

describe('hands compared as the server settles them', () => {
  // Ranks spread over the suits as given; [rank, suit] pairs.
  const hand = (...pairs) => pairs.map(([r, s]) => card(r, s));
  const niu4 = [3, 20, 39, 31, 48]; // point 4, highest card K of suit index 2
  const cases = [
    // name, left, right, expected left-vs-right
    ['higher point wins, level 1', hand([5, 0], [5, 1], [11, 0], [3, 2], [2, 3]), niu4, { win: true, draw: false, level: 1 }],
    ['equal points: higher card decides, by suit at equal rank', niu4, hand([13, 3], [6, 0], [4, 0], [2, 1], [2, 0]), { win: false, draw: false, level: 0 }],
    ['the swapped call pays the winner its level', hand([13, 3], [6, 0], [4, 0], [2, 1], [2, 0]), niu4, { win: true, draw: false, level: 1 }],
    ['niu niu pays 3', hand([5, 0], [5, 1], [11, 0], [8, 2], [2, 3]), niu4, { win: true, draw: false, level: 3 }],
    ['niu 8 pays 2', hand([7, 3], [3, 2], [10, 0], [4, 1], [4, 2]), niu4, { win: true, draw: false, level: 2 }],
    ['five-flower beats niu niu with 3', hand([11, 0], [12, 1], [13, 2], [11, 3], [12, 2]), hand([5, 0], [5, 1], [10, 0], [8, 2], [2, 3]), { win: true, draw: false, level: 3 }],
    ['five-flower beats four-of-a-kind with 4', hand([11, 0], [12, 1], [13, 2], [11, 3], [12, 2]), hand([7, 0], [7, 1], [7, 2], [7, 3], [2, 3]), { win: true, draw: false, level: 4 }],
    ['four-of-a-kind beats five-small with 4', hand([7, 0], [7, 1], [7, 2], [7, 3], [2, 3]), hand([1, 0], [1, 1], [2, 0], [2, 1], [3, 0]), { win: true, draw: false, level: 4 }],
    ['five-small loses to four-of-a-kind', hand([1, 0], [1, 1], [2, 0], [2, 1], [3, 0]), hand([7, 0], [7, 1], [7, 2], [7, 3], [2, 3]), { win: false, draw: false, level: 0 }],
    // Four kings and a queen against a five-flower hand: neither call wins.
    ['four-of-a-kind (all faces) loses as left to five-flower', hand([13, 0], [13, 1], [13, 2], [13, 3], [12, 0]), hand([12, 1], [12, 2], [11, 0], [11, 1], [11, 2]), { win: false, draw: false, level: 0 }],
    ['and the five-flower loses to it on the highest card', hand([12, 1], [12, 2], [11, 0], [11, 1], [11, 2]), hand([13, 0], [13, 1], [13, 2], [13, 3], [12, 0]), { win: false, draw: false, level: 0 }],
    ['an ordinary hand loses to any special one', hand([5, 0], [5, 1], [10, 0], [8, 2], [2, 3]), hand([1, 0], [1, 1], [2, 0], [2, 1], [3, 0]), { win: false, draw: false, level: 0 }],
  ];
  for (const [name, left, right, expected] of cases) {
    test(name, () => assert.deepEqual(compareHands(left, right), expected));
  }

  test('hand names', () => {
    assert.equal(handLabel(niu4), 'niu 4');
    assert.equal(handLabel(hand([10, 0], [11, 1], [12, 2], [13, 3], [13, 2])), 'niu niu', 'a 10 is no face card');
    assert.equal(handLabel(hand([1, 0], [2, 0], [2, 1], [2, 2], [3, 0])), 'no niu', 'sum 10 is not five-small');
    assert.equal(handLabel(hand([1, 0], [1, 1], [2, 0], [2, 1], [3, 0])), 'five-small');
    assert.equal(handLabel([1, 2, 3]), '');
  });
});

describe('settlement explained', () => {
  // Base 3, banker bid 2 with niu 7; A plays ×4 with niu 8 (beats the banker, pays 2); B plays ×1
  // with niu 5 (loses, the banker's niu 7 pays 2).
  const banker = [card(10, 0), card(13, 1), card(12, 2), card(3, 3), card(4, 0)];
  const a = [card(10, 1), card(11, 0), card(13, 2), card(5, 1), card(3, 0)];
  const b = [card(11, 1), card(12, 0), card(13, 3), card(2, 2), card(3, 1)];
  const line = (userId, isMaster, winAmount, after, bid, mul, cards) => ({ userId, isMaster, winAmount, after, bid, mul, cards });

  test('plain amounts: the product, the fee on wins, before and after', () => {
    const out = explainSettlement(3, [line(1, true, '-36.00', 964, 2, 1, banker), line(2, false, '45.60', 1045.6, 0, 4, a), line(3, false, '-12.00', 988, 0, 1, b)]);
    const [bk, pa, pb] = out;
    assert.deepEqual([bk.userId, pa.userId, pb.userId], [1, 2, 3], 'banker first');
    assert.deepEqual(
      { versus: pa.versus, hand: pa.hand, level: pa.level, formula: pa.formula, beforeFee: pa.beforeFee, fee: pa.fee, limited: pa.limited, before: pa.before, words: pa.words },
      { versus: 'beats', hand: 'niu 8', level: 2, formula: '3 × 2 × 4 × 2 = 48.00', beforeFee: 48, fee: 2.4, limited: false, before: 1000, words: 'won 45.60' },
    );
    assert.deepEqual(
      { versus: pb.versus, level: pb.level, formula: pb.formula, fee: pb.fee, words: pb.words, before: pb.before },
      { versus: 'loses', level: 2, formula: '3 × 2 × 1 × 2 = 12.00', fee: 0, words: 'lost 12.00', before: 1000 },
    );
    assert.deepEqual(
      { beforeFee: bk.beforeFee, fee: bk.fee, limited: bk.limited, words: bk.words, formula: bk.formula },
      { beforeFee: -36, fee: 0, limited: false, words: 'lost 36.00', formula: 'pays 48.00 to #2, collects 12.00 from #3' },
    );
  });

  test('a banker who wins overall pays the fee on the net', () => {
    // The same hands with A on ×1 and B on ×15: A wins 12, B loses 180; the banker nets 168.
    const out = explainSettlement(3, [line(1, true, '159.60', 1159.6, 2, 1, banker), line(2, false, '11.40', 1011.4, 0, 1, a), line(3, false, '-180.00', 820, 0, 15, b)]);
    assert.deepEqual([out[0].beforeFee, out[0].fee, out[0].limited, out[0].words], [168, 8.4, false, 'won 159.60']);
  });

  test('a banker short of stake: the winners share what there is, and the lines say so', () => {
    // The banker's stake is 20: it loses 20, and A gets the pool of 20 + 12 less the fee.
    const out = explainSettlement(3, [line(1, true, '-20.00', 0, 2, 1, banker), line(2, false, '30.40', 1030.4, 0, 4, a), line(3, false, '-12.00', 988, 0, 1, b)]);
    const [bk, pa] = out;
    assert.deepEqual([pa.limited, pa.formula, pa.beforeFee, pa.fee], [true, '', 32, 1.6]);
    assert.deepEqual([bk.beforeFee, bk.words, bk.before], [-20, 'lost 20.00', 20]);
  });
});

describe('server texts explained', () => {
  test('known texts, database failures, and nothing made up for others', () => {
    assert.match(explainServerText('参数错误,密码长度不能少于3'), /at least 3 characters/);
    assert.match(explainServerText('余额不足，无法进入房间'), /at least 10/, 'full-width comma: the minimum');
    assert.match(explainServerText('余额不足,无法进入房间'), /base amount/, "ASCII comma: the room's base amount");
    assert.match(explainServerText("Can't connect to server on '127.0.0.1' (111)"), /database/);
    assert.equal(explainServerText('something new'), null);
  });
});

const { emptyState, applyPush, RoomStatus } = await load('table.ts');

describe('table state', () => {
  const detail = (room, status, start) => ({
    ID: room, Name: 'r', needPwd: false, RoomType: 1, BaseAmount: 3,
    ChairUserID1: 7, ChairUserID2: 0, ChairUserID3: 0, ChairUserID4: 0, ChairUserID5: 0,
    Status: status, StatusStartTime: start, RoomUserList: [], TimeNow: start,
  });
  const connect = (d) => ({
    kindName: 'Connect',
    message: { UserID: 7, Name: 'n', Img: '', Balance: 0, Credits: 0, RoomList: [], UserList: [], RoomDetail: d },
  });

  test("a reconnect keeps the issue of the round still in play, and only of that one", () => {
    const { Ready, ChooseMul, Open, Wait } = RoomStatus;
    const cases = [
      ['same phase since the same moment', [51, Open, 100], [51, Open, 100], '1700'],
      ['same phase, its push delivered late', [51, Open, 97], [51, Open, 99], '1700'],
      ['a later phase within the time-out of the one shown', [51, ChooseMul, 100], [51, Open, 105], '1700'],
      ['the same phase begun later: a next round', [51, Open, 100], [51, Open, 130], ''],
      ['a later phase begun past the time-out', [51, ChooseMul, 100], [51, Open, 120], ''],
      ['waiting again', [51, Ready, 100], [51, Wait, 103], ''],
      ['another room', [51, Open, 100], [52, Open, 100], ''],
    ];
    for (const [name, before, after, issue] of cases) {
      const state = emptyState();
      applyPush(state, connect(detail(...before)), 0);
      state.table.issue = '1700';
      applyPush(state, connect(detail(...after)), 0);
      assert.equal(state.table.issue, issue, name);
    }
  });
});

describe('what the pushes tell', () => {
  const me = 7;
  const other = 8;
  const { Wait, Ready, ChooseMaster } = RoomStatus;
  // Seated with another player in a room of the given type and status, the server's clock at 1000 s.
  const seated = (roomType, status, myStatus = 1) => {
    const state = emptyState();
    const user = (id, st) => ({ UserID: id, CardList: [], IsMaster: false, MasterMul: 0, Mul: 0, Status: st, Balance: 500, Credits: 500 });
    const d = {
      ID: 51, Name: 'r', needPwd: false, RoomType: roomType, BaseAmount: 3,
      ChairUserID1: me, ChairUserID2: other, ChairUserID3: 0, ChairUserID4: 0, ChairUserID5: 0,
      Status: status, StatusStartTime: 1000, RoomUserList: [user(me, myStatus), user(other, 2)], TimeNow: 1000,
    };
    applyPush(state, { kindName: 'Connect', message: { UserID: me, Name: 'n', Img: '', Balance: 500, Credits: 500, RoomList: [d], UserList: [], RoomDetail: d } }, 0);
    return state;
  };
  const push = (state, kindName, message, atSeconds) => applyPush(state, { kindName, message: { RoomID: 51, ...message } }, atSeconds * 1000);

  test("a choice that comes as its phase runs out is the time-out's; one before it is the player's", () => {
    const start = { kindName: 'Start', message: { RoomID: 51, issue: '1', ChooseMasterMulList: [0, 1, 2, 3], CardList: [1, 2, 3] } };
    const masterFinish = { kindName: 'ChooseMasterFinish', message: { RoomID: 51, MasterUserID: me, MulList: [1, 4, 8, 11, 15] } };
    const mulFinish = { kindName: 'ChooseMulFinish', message: { RoomID: 51 } };
    const cases = [
      // phase pushes seen, then the choice after so many seconds, and whether it is the time-out's
      ['a bid early in the phase', [start], ['ChooseMaster', { UserID: other, Mul: 2 }], 2, 'bid', false],
      ['a bid a moment before the time-out', [start], ['ChooseMaster', { UserID: other, Mul: 0 }], 6.3, 'bid', false],
      ['a bid at the time-out', [start], ['ChooseMaster', { UserID: other, Mul: 0 }], 7.02, 'bid', true],
      ['a multiplier at the time-out', [start, masterFinish], ['ChooseMul', { UserID: other, Mul: 1, CardList: [] }], 7.05, 'mul', true],
      ['a multiplier chosen in time', [start, masterFinish], ['ChooseMul', { UserID: other, Mul: 8, CardList: [] }], 3, 'mul', false],
      ['a hand opened at the time-out', [start, masterFinish, mulFinish], ['Open', { UserID: other, CardList: [1, 2, 3, 4, 5] }], 15.01, 'open', true],
      ['a hand opened in time', [start, masterFinish, mulFinish], ['Open', { UserID: other, CardList: [1, 2, 3, 4, 5] }], 4, 'open', false],
    ];
    for (const [name, phases, [kind, message], after, what, auto] of cases) {
      const state = seated(1, Wait, 2);
      phases.forEach((d, i) => applyPush(state, d, (1 + i * 20) * 1000));
      push(state, kind, message, 1 + (phases.length - 1) * 20 + after);
      const p = state.table.players.get(other);
      assert.equal(p.auto[what], auto, name);
      assert.equal(p.idle, auto, `${name}: marked as not moving`);
    }
    // The player's next move of its own clears the mark.
    const state = seated(1, Wait, 2);
    applyPush(state, start, 1000);
    push(state, 'ChooseMaster', { UserID: other, Mul: 0 }, 8.2);
    push(state, 'Ready', { UserID: other }, 40);
    assert.equal(state.table.players.get(other).idle, false);
    // The banker's ×1 at the multipliers' start is no move of its own: a banker that let the
    // bidding run out stays marked. A phase known from a reconnect's snapshot alone (whole
    // seconds) marks nothing.
    const banker = seated(1, Wait, 2);
    applyPush(banker, start, 1000);
    push(banker, 'ChooseMaster', { UserID: me, Mul: 0 }, 8.1);
    applyPush(banker, masterFinish, 8200);
    push(banker, 'ChooseMul', { UserID: me, Mul: 1, CardList: [1, 2, 3, 4, 5] }, 8.21);
    assert.deepEqual([banker.table.players.get(me).auto.mul, banker.table.players.get(me).idle], [false, true]);
    const reconnected = seated(1, ChooseMaster, 2);
    push(reconnected, 'ChooseMaster', { UserID: other, Mul: 0 }, 7.5);
    assert.equal(reconnected.table.players.get(other).auto.bid, false);
  });

  test('a player taken out of its room is told why', () => {
    const payout = (balance) => ({ PayoutInfoList: [{ UserID: me, Balance: balance, Credits: balance, winAmount: '-1.00', isMaster: false }, { UserID: other, Balance: 9, Credits: 9, winAmount: '0.95', isMaster: true }] });
    const cases = [
      ['not ready at the countdown', 1, Ready, 1, [], /not ready when the countdown ended/],
      ['ready, but no stake to hold', 1, Ready, 2, [], /could not hold your stake.*10 of your balance/],
      ['a free room after its round', 0, Wait, 2, [['OpenFinish', payout(499)]], /free room is emptied after every round/],
      ['a paid room, too little left', 1, Wait, 2, [['OpenFinish', payout(4)]], /You have 4\.00 left after the round/],
      ['anything else', 1, Wait, 1, [], /^The server took you out of the room\.$/],
    ];
    for (const [name, roomType, status, myStatus, before, want] of cases) {
      const state = seated(roomType, status, myStatus);
      for (const [kind, message] of before) push(state, kind, message, 2);
      const fx = push(state, 'LeaveRoom', { ChairID: 0, UserID: me }, 3);
      assert.equal(fx.leftRoom, true, name);
      assert.equal(state.table, null, name);
      assert.equal(state.leftReason.roomId, 51, name);
      assert.match(state.leftReason.text, want, name);
      if (before.length) assert.equal(state.settledTable.roomId, 51, `${name}: the settled round stays to be shown`);
    }
    // A leave the player asked for needs no reason; sitting down again forgets one.
    const leaving = seated(1, Wait);
    leaving.leaving = true;
    push(leaving, 'LeaveRoom', { ChairID: 0, UserID: me }, 3);
    assert.equal(leaving.leftReason, null);
    const again = seated(1, Ready, 1);
    push(again, 'LeaveRoom', { ChairID: 0, UserID: me }, 3);
    const d = { ID: 52, Name: 's', RoomType: 1, BaseAmount: 3, ChairUserID1: me, ChairUserID2: 0, ChairUserID3: 0, ChairUserID4: 0, ChairUserID5: 0, Status: 1, StatusStartTime: 1, RoomUserList: [], TimeNow: 1 };
    applyPush(again, { kindName: 'JoinRoom', message: { RoomID: 52, ChairID: 0, UserID: me, RoomDetail: d } }, 4000);
    assert.equal(again.leftReason, null);
  });
});

const { periodBounds, describePeriod } = await load('periods.ts');

describe('history periods', () => {
  const iso = (ms) => new Date(ms).toISOString().replace('.000Z', 'Z');
  test('days, weeks and months of UTC+8', () => {
    const cases = [
      // now (UTC), day_range, start and end (UTC)
      ['2027-01-03T15:59:59Z', 1, '2027-01-02T16:00:00Z', '2027-01-03T15:59:59Z'],
      ['2027-01-03T16:00:00Z', 1, '2027-01-03T16:00:00Z', '2027-01-04T15:59:59Z'], // already the 4th in UTC+8
      ['2027-03-01T03:00:00Z', 2, '2027-02-27T16:00:00Z', '2027-02-28T15:59:59Z'], // yesterday across a month
      ['2024-03-31T23:30:00Z', 3, '2024-03-31T16:00:00Z', '2024-04-07T15:59:59Z'], // Sunday in UTC, Monday in UTC+8
      ['2024-03-31T15:30:00Z', 3, '2024-03-24T16:00:00Z', '2024-03-31T15:59:59Z'], // Sunday in both: the week ends today
      ['2024-02-29T16:30:00Z', 4, '2024-02-29T16:00:00Z', '2024-03-31T15:59:59Z'], // 1 March in UTC+8
      ['2024-02-10T00:00:00Z', 4, '2024-01-31T16:00:00Z', '2024-02-29T15:59:59Z'], // a leap February
      ['2026-12-31T20:00:00Z', 4, '2026-12-31T16:00:00Z', '2027-01-31T15:59:59Z'], // a new year in UTC+8
    ];
    for (const [now, range, start, end] of cases) {
      const b = periodBounds(range, Date.parse(now));
      assert.deepEqual([iso(b.start), iso(b.end)], [start, end], `${now} range ${range}`);
    }
    assert.equal(periodBounds(0, 0), null);
    assert.equal(periodBounds(5, 0), null);
  });

  test("the period in UTC+8 and in the player's own time", () => {
    const now = Date.parse('2027-01-03T17:00:00Z');
    assert.equal(describePeriod(1, now, () => 0), 'today: Mon 4 Jan 00:00 to Mon 4 Jan 23:59 UTC+8, which is Sun 3 Jan 16:00 to Mon 4 Jan 15:59 your time (UTC)');
    assert.equal(describePeriod(2, now, () => -300), 'yesterday: Sun 3 Jan 00:00 to Sun 3 Jan 23:59 UTC+8, which is Sat 2 Jan 11:00 to Sun 3 Jan 10:59 your time (UTC−5)');
    assert.equal(describePeriod(1, now, () => 480), 'today: Mon 4 Jan 00:00 to Mon 4 Jan 23:59 UTC+8', 'a player in UTC+8 needs no second line');
    // A change of summer time inside the period names both offsets.
    assert.match(describePeriod(4, Date.parse('2027-03-10T00:00:00Z'), (ms) => (ms < Date.parse('2027-03-28T01:00:00Z') ? 0 : 60)), /your time \(UTC\/UTC\+1\)$/);
  });
});

describe('push frames', () => {
  const kind = 15;
  const data = Buffer.from('settlement bytes '.repeat(80));
  const buf = (bytes) => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);

  test('plain: type 0, kind, data', async () => {
    const p = await decodePush(buf(Buffer.concat([Buffer.from([0, kind]), data])));
    assert.equal(p.kind, kind);
    assert.equal(p.compressed, false);
    assert.deepEqual(Buffer.from(p.data), data);
  });

  test('gzip: type 2, then one stream holding the kind and the data', async () => {
    const body = zlib.gzipSync(Buffer.concat([Buffer.from([kind]), data]), { level: 9 });
    const p = await decodePush(buf(Buffer.concat([Buffer.from([2]), body])));
    assert.equal(p.kind, kind);
    assert.equal(p.compressed, true);
    assert.deepEqual(Buffer.from(p.data), data);
  });

  test('gzip: one stream spliced from pieces deflated apart, as the lobby lists are sent', async () => {
    const pieces = [Buffer.from([kind]), data, Buffer.from("the list's next piece ".repeat(60))];
    // Each piece a raw deflate of its own ended by a sync flush, then a final empty block.
    const deflated = pieces.map((p) => zlib.deflateRawSync(p, { level: 9, finishFlush: zlib.constants.Z_SYNC_FLUSH }));
    const whole = Buffer.concat(pieces);
    const trailer = zlib.gzipSync(whole).subarray(-8); // the CRC-32 and length of the same data
    const header = Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3]);
    const stream = Buffer.concat([header, ...deflated, Buffer.from([3, 0]), trailer]);
    const p = await decodePush(buf(Buffer.concat([Buffer.from([2]), stream])));
    assert.equal(p.kind, kind);
    assert.equal(p.compressed, true);
    assert.deepEqual(Buffer.from(p.data), whole.subarray(1));
  });

  test('refused: unknown type, short frame, broken stream', async () => {
    await assert.rejects(decodePush(buf(Buffer.from([4, kind, 1]))), /unknown data type 4/);
    await assert.rejects(decodePush(buf(Buffer.from([0]))), /too short/);
    await assert.rejects(decodePush(buf(Buffer.from([2, 1, 2, 3, 4]))));
  });
});

describe('client frames', () => {
  test('AES-128-CBC with the key as IV and PKCS#7 padding, as Base64', async () => {
    const key = 'k9Qz7vN2mX4pL8sT';
    const text = '{"type":"ping"}';
    const sealed = await (await FrameCipher.create(key)).seal(text);
    const decipher = crypto.createDecipheriv('aes-128-cbc', Buffer.from(key), Buffer.from(key));
    const plain = Buffer.concat([decipher.update(Buffer.from(sealed, 'base64')), decipher.final()]);
    assert.equal(plain.toString(), text);
    assert.equal(Buffer.from(sealed, 'base64').length, 16);
  });

  test('the key must be 16 bytes', async () => {
    await assert.rejects(FrameCipher.create('short'), /16 bytes long; the one entered has 5/);
    await assert.rejects(FrameCipher.create('键'.repeat(6)), /has 18/);
  });
});
