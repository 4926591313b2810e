// The page's pure pieces, loaded from their TypeScript sources: card faces and points, push framing.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import ts from 'typescript';

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');

async function load(file) {
  const js = ts.transpileModule(fs.readFileSync(path.join(src, file), 'utf8'), {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  return import(`data:text/javascript;base64,${Buffer.from(js).toString('base64')}`);
}

const { cardFace, handPoint } = await load('cards.ts');
const { decodePush, FrameCipher } = await load('wire.ts');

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
