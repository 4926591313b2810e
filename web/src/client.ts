// One game connection: the connect handshake, requests with their `once`, pings, and pushes.
import { decodeKind, unpackAny, type Decoded, type Message } from './proto';
import { decodePush, FrameCipher } from './wire';

// Presence on the server lapses 60 s after the last ping.
const kPingEveryMs = 15000;
// A connect that brings no snapshot within this time was not accepted (wrong key, server stuck).
const kConnectTimeoutMs = 6000;
// A request without a reply in this time was dropped by the server (for example presence lapsed).
const kReplyTimeoutMs = 4000;

export interface Reply {
  name: string; // the request name, "connect" for the handshake
  body: unknown;
  ok: boolean;
  msg: string; // the server's failure text, as it is
  typeName: string; // the payload's type, "" when none
  payload: Message | null;
}

export interface ClientHandlers {
  push(d: Decoded, compressed: boolean): void;
  reply(r: Reply): void;
  // The socket is gone. accepted: the server had sent its snapshot on this connection; opened:
  // the WebSocket handshake had succeeded (false: the server was not reached at all).
  closed(accepted: boolean, reason: string, opened: boolean): void;
  // A request got no reply in time.
  noReply(name: string): void;
  protocolError(text: string): void;
}

interface Pending {
  name: string;
  body: unknown;
  timer: ReturnType<typeof setTimeout>;
}

export class GameClient {
  private ws: WebSocket | null = null;
  private seq = 0;
  private pending = new Map<string, Pending>();
  private accepted = false;
  private opened = false;
  private closedByUs = false;
  private sendChain: Promise<void> = Promise.resolve();
  private timers: ReturnType<typeof setTimeout>[] = [];
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  private reportedClose = false;

  constructor(
    private readonly url: string,
    private readonly cipher: FrameCipher,
    private readonly token: string,
    private readonly on: ClientHandlers,
  ) {}

  get isAccepted(): boolean {
    return this.accepted;
  }

  open(): void {
    let ws: WebSocket;
    try {
      ws = new WebSocket(this.url);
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
    ws.onmessage = (ev) => void this.receive(ev.data);
    ws.onerror = () => {
      /* the close event follows and says the rest */
    };
    ws.onclose = (ev) => this.finish(ev.reason || `code ${ev.code}`);
  }

  // Sends a request; the reply comes to handlers.reply with the same name.
  perform(name: string, body: unknown = {}): void {
    const once = String(++this.seq);
    const timer = setTimeout(() => {
      if (!this.pending.delete(once)) return;
      this.on.noReply(name);
      // A lapsed presence is restored by a ping.
      this.ping();
    }, kReplyTimeoutMs);
    this.pending.set(once, { name, body, timer });
    this.sendFrame({ type: 'perform', version: '1', name, body: JSON.stringify(body), token: this.token, once });
  }

  ping(): void {
    this.sendFrame({ type: 'ping' });
  }

  // Ends the connection from this side; handlers.closed still runs once.
  close(): void {
    this.closedByUs = true;
    if (this.ws && this.ws.readyState <= WebSocket.OPEN) {
      this.ws.close(1000, 'closed by the player');
    } else {
      this.finish('closed by the player');
    }
  }

  get wasClosedByUs(): boolean {
    return this.closedByUs;
  }

  private sendFrame(frame: object): void {
    const text = JSON.stringify(frame);
    // Encryption is asynchronous: chain it so frames leave in the order they were made.
    this.sendChain = this.sendChain.then(async () => {
      const sealed = await this.cipher.seal(text);
      if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(sealed);
    });
  }

  private async receive(data: unknown): Promise<void> {
    if (!(data instanceof ArrayBuffer)) {
      this.on.protocolError('the server sent a text frame; pushes are binary');
      return;
    }
    let d: Decoded;
    let compressed: boolean;
    try {
      const push = await decodePush(data);
      compressed = push.compressed;
      d = decodeKind(push.kind, push.data);
    } catch (e) {
      this.on.protocolError(`undecodable push: ${(e as Error).message}`);
      return;
    }
    if (d.kindName === 'MsgResp' && d.message) {
      this.answer(d.message);
      return;
    }
    if (d.kindName === 'Connect') this.accepted = true;
    if (d.kindName === 'Connect' && !this.pingTimer) {
      this.pingTimer = setInterval(() => this.ping(), kPingEveryMs);
      // The old connection's disconnect may reach the server after this connect and clear the
      // presence; an early ping restores it.
      this.timers.push(setTimeout(() => this.ping(), 1500));
    }
    this.on.push(d, compressed);
  }

  private answer(m: Message): void {
    const once: string = m.once;
    let name = 'connect';
    let body: unknown = null;
    if (once !== '') {
      const p = this.pending.get(once);
      if (!p) return; // answered after its time-out: already reported
      clearTimeout(p.timer);
      this.pending.delete(once);
      name = p.name;
      body = p.body;
    }
    let typeName = '';
    let payload: Message | null = null;
    try {
      const unpacked = unpackAny(m.data);
      if (unpacked) ({ typeName, message: payload } = unpacked);
    } catch (e) {
      this.on.protocolError(`reply to ${name}: ${(e as Error).message}`);
    }
    this.on.reply({ name, body, ok: m.status === 0, msg: m.msg, typeName, payload });
  }

  private finish(reason: string): void {
    if (this.reportedClose) return;
    this.reportedClose = true;
    for (const t of this.timers) clearTimeout(t);
    for (const p of this.pending.values()) clearTimeout(p.timer);
    this.pending.clear();
    if (this.pingTimer) clearInterval(this.pingTimer);
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.onmessage = null;
      if (this.ws.readyState <= WebSocket.OPEN) this.ws.close();
    }
    this.on.closed(this.accepted, reason, this.opened);
  }
}
