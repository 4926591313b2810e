// The two framings of the game WebSocket: client frames are JSON text encrypted with AES-128-CBC
// (the key doubles as the IV, PKCS#7 padding) and sent as Base64; server pushes are binary with a
// data-type byte, a notify-kind byte and protobuf bytes, gzip-compressed when large.
// Self-contained (no imports): the page's unit tests load this file on its own.

const kDataTypeNormal = 0;
const kDataTypeGZip = 2;

// Web Crypto: the page's, or node's. Node 18 keeps it off the global object (node 19 on has it).
async function subtleCrypto(): Promise<SubtleCrypto> {
  const subtle = globalThis.crypto?.subtle;
  if (subtle) return subtle;
  if ((globalThis as { process?: { versions?: { node?: string } } }).process?.versions?.node) {
    const name = 'node:crypto'; // a name the page's bundler leaves alone
    const mod = (await import(/* @vite-ignore */ name)) as { webcrypto: Crypto };
    return mod.webcrypto.subtle;
  }
  throw new Error('This page needs the Web Crypto API: open it over http://127.0.0.1 or https.');
}

export class FrameCipher {
  private constructor(
    private readonly subtle: SubtleCrypto,
    private readonly key: CryptoKey,
    private readonly iv: Uint8Array<ArrayBuffer>,
  ) {}

  // The key is the shared secret of the game clients (ws.aes_key): exactly 16 bytes.
  static async create(keyText: string): Promise<FrameCipher> {
    const raw = new TextEncoder().encode(keyText);
    if (raw.length !== 16) {
      throw new Error(`The frame key must be 16 bytes long; the one entered has ${raw.length}.`);
    }
    const subtle = await subtleCrypto();
    const key = await subtle.importKey('raw', raw, { name: 'AES-CBC' }, false, ['encrypt']);
    return new FrameCipher(subtle, key, raw);
  }

  // Web Crypto's AES-CBC adds the PKCS#7 padding the server strips.
  async seal(plainText: string): Promise<string> {
    const data = new TextEncoder().encode(plainText);
    const sealed = await this.subtle.encrypt({ name: 'AES-CBC', iv: this.iv }, this.key, data);
    return toBase64(new Uint8Array(sealed));
  }
}

export function toBase64(bytes: Uint8Array): string {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

export interface Push {
  kind: number;
  data: Uint8Array;
  compressed: boolean;
}

// Byte 0 says how the rest is encoded; for gzip the whole rest (kind byte included) is one stream.
export async function decodePush(frame: ArrayBuffer): Promise<Push> {
  const bytes = new Uint8Array(frame);
  if (bytes.length < 2) throw new Error(`push of ${bytes.length} bytes is too short`);
  if (bytes[0] === kDataTypeNormal) {
    return { kind: bytes[1], data: bytes.subarray(2), compressed: false };
  }
  if (bytes[0] === kDataTypeGZip) {
    const body = await gunzip(bytes.subarray(1));
    if (body.length < 1) throw new Error('compressed push without a kind byte');
    return { kind: body[0], data: body.subarray(1), compressed: true };
  }
  throw new Error(`push with unknown data type ${bytes[0]}`);
}

async function gunzip(stream: Uint8Array): Promise<Uint8Array> {
  const reader = new Blob([stream as Uint8Array<ArrayBuffer>]).stream().pipeThrough(new DecompressionStream('gzip')).getReader();
  const parts: Uint8Array[] = [];
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    length += value.length;
  }
  const out = new Uint8Array(length);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
