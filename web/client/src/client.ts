// One game connection: the connect handshake, requests with their `once`, pings, and pushes.
import { decodeKind, unpackAny, type Decoded, type Message } from './proto.js';
import { decodePush, FrameCipher } from './wire.js';

// Presence on the server lapses 60 s after the last ping.
const kPingEveryMs = 15000;
// A connect that brings no snapshot within this time was not accepted (wrong key, server stuck).
const kConnectTimeoutMs = 6000;
// A request without a reply in this time was dropped by the server (for example presence lapsed).
const kReplyTimeoutMs = 4000;
const kOpen = 1; // WebSocket.OPEN, which node's ws and the page's WebSocket share

export interface Reply {
  name: string; // the request name, "connect" for the handshake
  body: unknown;
  ok: boolean;
  msg: string; // the server's failure text, as it is
  typeName: string; // the payload's type, "" when none
  payload: Message | null;
}

// Every handler is optional; requests made with request() answer their promise instead of reply().
export interface ClientHandlers {
  push?(d: Decoded, compressed: boolean): void;
  reply?(r: Reply): void;
  // The socket is gone. accepted: the server had sent its snapshot on this connection; opened:
  // the WebSocket handshake had succeeded (false: the server was not reached at all).
  closed?(accepted: boolean, reason: string, opened: boolean): void;
  // A request made with perform() got no reply in time.
  noReply?(name: string): void;
  protocolError?(text: string): void;
}

// The part of a WebSocket the client uses: the page's own, or node's ws package (node before 22
// has no WebSocket of its own).
export interface WebSocketLike {
  binaryType: string;
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}
export type WebSocketClass = new (url: string) => WebSocketLike;

export interface ClientOptions {
  WebSocket?: WebSocketClass;
}

interface Pending {
  name: string;
  body: unknown;
  timer: ReturnType<typeof setTimeout>;
  settle?: { resolve(r: Reply): void; reject(e: Error): void };
}

export class GameClient {
  private ws: WebSocketLike | null = null;
  private seq = 0;
  private pending = new Map<string, Pending>();
  private accepted = false;
  private opened = false;
  private closedByUs = false;
  private sendChain: Promise<void> = Promise.resolve();
  private receiveChain: Promise<void> = Promise.resolve();
  private timers: ReturnType<typeof setTimeout>[] = [];
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  private reportedClose = false;
  private snapshot: Message | null = null;
  private waiters: { resolve(m: Message): void; reject(e: Error): void }[] = [];

  constructor(
    private readonly url: string,
    private readonly cipher: FrameCipher,
    private readonly token: string,
    private readonly on: ClientHandlers = {},
    private readonly options: ClientOptions = {},
  ) {}

  // Connects with a frame key and a token, and waits for the server's Connect snapshot.
  static async connect(url: string, key: string, token: string, on: ClientHandlers = {}, options: ClientOptions = {}): Promise<{ client: GameClient; snapshot: Message }> {
    const client = new GameClient(url, await FrameCipher.create(key), token, on, options);
    client.open();
    return { client, snapshot: await client.whenAccepted() };
  }

  get isAccepted(): boolean {
    return this.accepted;
  }

  get wasClosedByUs(): boolean {
    return this.closedByUs;
  }

  open(): void {
    const Socket = this.options.WebSocket ?? (globalThis as { WebSocket?: WebSocketClass }).WebSocket;
    let ws: WebSocketLike;
    try {
      if (!Socket) throw new Error('no WebSocket here: pass one in the options (on node before 22, the ws package)');
      ws = new Socket(this.url);
    } catch (e) {
      this.finish(`cannot open ${this.url}: ${(e as Error).message}`);
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      this.opened = true;
      this.sendFrame({ type: 'connect', token: this.token, once: `c${Date.now()}` });
      this.timers.push(
        setTimeout(() => {
          if (!this.accepted) this.finish('no-snapshot');
        }, kConnectTimeoutMs),
      );
    };
    // Decoding a compressed push is asynchronous: chain it so pushes reach the handlers in the
    // order they arrived (a large snapshot must not be overtaken by the small pushes after it).
    ws.onmessage = (ev) => {
      this.receiveChain = this.receiveChain
        .then(() => this.receive(ev.data))
        .catch((e: unknown) => this.on.protocolError?.(`push handler failed: ${(e as Error).message}`));
    };
    ws.onerror = () => {
      /* the close event follows and says the rest */
    };
    ws.onclose = (ev) => this.finish(ev.reason || `code ${ev.code}`);
  }

  // The Connect snapshot, once the server has accepted the connection; rejects when it closes first.
  whenAccepted(): Promise<Message> {
    if (this.snapshot) return Promise.resolve(this.snapshot);
    if (this.reportedClose) return Promise.reject(new Error('the connection is closed'));
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }

  // Sends a request; the reply comes to handlers.reply with the same name.
  perform(name: string, body: unknown = {}): void {
    this.send(name, body);
  }

  // Sends a request and answers with its reply (a failure reply too: see ok and msg). Rejects when
  // no reply comes in time or the connection closes first.
  request(name: string, body: unknown = {}): Promise<Reply> {
    return new Promise((resolve, reject) => this.send(name, body, { resolve, reject }));
  }

  ping(): void {
    this.sendFrame({ type: 'ping' });
  }

  // Ends the connection from this side; handlers.closed still runs once.
  close(): void {
    this.closedByUs = true;
    if (this.ws && this.ws.readyState <= kOpen) {
      this.ws.close(1000, 'closed by the player');
    } else {
      this.finish('closed by the player');
    }
  }

  private send(name: string, body: unknown, settle?: Pending['settle']): void {
    if (this.reportedClose) {
      settle?.reject(new Error(`${name}: the connection is closed`));
      return;
    }
    const once = String(++this.seq);
    const timer = setTimeout(() => {
      if (!this.pending.delete(once)) return;
      if (settle) settle.reject(new Error(`${name}: no reply within ${kReplyTimeoutMs / 1000} s`));
      else this.on.noReply?.(name);
      // A lapsed presence is restored by a ping.
      this.ping();
    }, kReplyTimeoutMs);
    this.pending.set(once, { name, body, timer, settle });
    this.sendFrame({ type: 'perform', version: '1', name, body: JSON.stringify(body), token: this.token, once });
  }

  private sendFrame(frame: object): void {
    const text = JSON.stringify(frame);
    // Encryption is asynchronous: chain it so frames leave in the order they were made.
    this.sendChain = this.sendChain.then(async () => {
      const sealed = await this.cipher.seal(text);
      if (this.ws && this.ws.readyState === kOpen) this.ws.send(sealed);
    });
  }

  private async receive(data: unknown): Promise<void> {
    if (!(data instanceof ArrayBuffer)) {
      this.on.protocolError?.('the server sent a text frame; pushes are binary');
      return;
    }
    let d: Decoded;
    let compressed: boolean;
    try {
      const push = await decodePush(data);
      compressed = push.compressed;
      d = decodeKind(push.kind, push.data);
    } catch (e) {
      this.on.protocolError?.(`undecodable push: ${(e as Error).message}`);
      return;
    }
    if (d.kindName === 'MsgResp' && d.message) {
      this.answer(d.message);
      return;
    }
    if (d.kindName === 'Connect') {
      this.accepted = true;
      this.snapshot = d.message;
    }
    if (d.kindName === 'Connect' && !this.pingTimer) {
      this.pingTimer = setInterval(() => this.ping(), kPingEveryMs);
      // The old connection's disconnect may reach the server after this connect and clear the
      // presence; an early ping restores it.
      this.timers.push(setTimeout(() => this.ping(), 1500));
    }
    this.on.push?.(d, compressed);
    if (d.kindName === 'Connect' && d.message) for (const w of this.waiters.splice(0)) w.resolve(d.message);
  }

  private answer(m: Message): void {
    const once: string = m.once;
    let name = 'connect';
    let body: unknown = null;
    let settle: Pending['settle'];
    if (once !== '') {
      const p = this.pending.get(once);
      if (!p) return; // answered after its time-out: already reported
      clearTimeout(p.timer);
      this.pending.delete(once);
      ({ name, body, settle } = p);
    }
    let typeName = '';
    let payload: Message | null = null;
    try {
      const unpacked = unpackAny(m.data);
      if (unpacked) ({ typeName, message: payload } = unpacked);
    } catch (e) {
      this.on.protocolError?.(`reply to ${name}: ${(e as Error).message}`);
    }
    const reply = { name, body, ok: m.status === 0, msg: m.msg, typeName, payload };
    if (settle) settle.resolve(reply);
    else this.on.reply?.(reply);
  }

  private finish(reason: string): void {
    if (this.reportedClose) return;
    this.reportedClose = true;
    for (const t of this.timers) clearTimeout(t);
    for (const p of this.pending.values()) {
      clearTimeout(p.timer);
      p.settle?.reject(new Error(`${p.name}: the connection closed (${reason})`));
    }
    this.pending.clear();
    if (this.pingTimer) clearInterval(this.pingTimer);
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.onmessage = null;
      if (this.ws.readyState <= kOpen) this.ws.close();
    }
    for (const w of this.waiters.splice(0)) w.reject(new Error(`the server closed the connection without accepting it (${reason})`));
    this.on.closed?.(this.accepted, reason, this.opened);
  }
}
