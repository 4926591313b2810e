// The page: login, the player's table, the lobby, the history, help and an event log, drawn from
// the state that the pushes build. Every text the server sends is shown as it is, with a plain
// explanation beside the texts the page knows.
import './style.css';
import { cardFace, handLabel } from './cards';
import { FrameCipher, GameClient, type Message, type Reply } from 'qznn-client';
import {
  applyPush,
  emptyState,
  kPlayerStatusNames,
  kRoomStatusNames,
  PlayerStatus,
  reconcileSeat,
  RoomStatus,
  RoomType,
  secondsLeft,
  serverNow,
  setLobby,
  type LobbyRoom,
  type Table,
} from './table';
import { describePeriod, kPeriodNames } from './periods';
import { explainSettlement, resultWords } from './settlement';
import { explainServerText } from './texts';
import { VerifyView } from './verify-view';

// What each request does, in the words of the alert that reports its failure.
const kRequestTitles: Record<string, string> = {
  'room/join': 'Taking a chair',
  'room/rnd_join': 'Taking a seat',
  'room/create': 'Creating a room',
  'room/leave': 'Leaving the room',
  'room/info': 'Refreshing the lobby',
  'qznn/ready': 'Getting ready',
  'qznn/unready': 'Cancelling ready',
  'qznn/choose_master': 'Bidding for banker',
  'qznn/choose_mul': 'Choosing a multiplier',
  'qznn/open': 'Opening the hand',
  'qznn/get_record_list': 'Loading your orders',
  'qznn/get_open_record_list': "Loading a room's deals",
};

// What the player can do in each phase, and what happens without a move.
const kPhaseHelp: Record<number, string> = {
  1: 'Press Ready to play the next round. It starts once two seated players are ready, after a 5 s countdown.',
  2: 'Countdown to the round: players who are not ready when it ends are taken out of the room.',
  3: 'Bid to become the banker: the highest bid wins the seat (a tie is drawn by lot). No bid within the time counts as no bid.',
  4: 'Players choose how much they stake against the banker; a player\'s last two cards show once it has chosen. No choice within the time plays ×1. The banker does not choose.',
  5: 'Open your hand to compare it with the banker\'s. Hands still closed open by themselves when the time runs out; then the round settles.',
};

const kHistoryPageSize = 10;
// Rooms a lobby section lists at first, and how many more each press of "Show more" adds.
const kLobbyPage: Record<number, number> = window.matchMedia('(max-width: 760px)').matches ? { 1: 6, 0: 3 } : { 1: 10, 0: 5 };
// A connect that a healthy server leaves this long without its snapshot has a frame the server
// could not read: the page asks its own server whether the game server and database are up.
const kSilentConnectMs = 2000;
// The token and a typed frame key stay for the browser session (this tab), so a reload reconnects.
const kSessionToken = 'qznn.token';
const kSessionKey = 'qznn.key';
const kLogLines = 80;
const kReconnectDelaysMs = [1000, 2000, 4000, 8000, 15000];

type Child = Node | string | number | null | undefined | false;

function el(tag: string, props: Record<string, string | boolean | number | undefined> = {}, ...children: Child[]): HTMLElement {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === false) continue;
    if (k === 'class') node.className = String(v);
    else if (k === 'text') node.textContent = String(v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(typeof c === 'number' ? String(c) : c);
  }
  return node;
}

function byId<T extends HTMLElement>(id: string): T {
  const node = document.getElementById(id);
  if (!node) throw new Error(`page lacks #${id}`);
  return node as T;
}

function money(n: number): string {
  return Number.isFinite(n) ? n.toFixed(2) : '';
}

function randomPassword(): string {
  const n = new Uint32Array(1);
  crypto.getRandomValues(n);
  return String(1000 + (n[0] % 9000));
}

function cardNode(code: number, small = false): HTMLElement {
  const f = cardFace(code);
  return el(
    'span',
    { class: `card${f.red ? ' red' : ''}${small ? ' small' : ''}`, 'data-code': code, title: `${f.rank}${f.suit}` },
    el('span', { class: 'rank', text: f.rank }),
    el('span', { class: 'suit', text: f.suit }),
  );
}

function cardBack(): HTMLElement {
  return el('span', { class: 'card back', 'aria-label': 'hidden card' });
}

// A stored hand: five card numbers 0..51 joined by ","; codes are the numbers plus one.
function handTextNode(text: string): HTMLElement {
  const codes = text
    .split(',')
    .map((s) => Number(s.trim()))
    .filter((n) => Number.isInteger(n) && n >= 0 && n < 52)
    .map((n) => n + 1);
  if (codes.length !== 5) return el('span', { class: 'mono', text });
  return el('span', { class: 'hand', title: handLabel(codes) }, ...codes.map((c) => cardNode(c, true)));
}

function formatTime(unixSeconds: number): string {
  if (!unixSeconds) return '';
  const d = new Date(unixSeconds * 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

class App {
  private state = emptyState();
  private client: GameClient | null = null;
  private cipher: FrameCipher | null = null;
  private url = '';
  private token = '';
  private reconnectAttempt = 0;
  private sessions = 0; // accepted connections so far
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectWanted = false;
  private roomPasswords = new Map<number, string>(); // rooms this page created, with their passwords
  private typedPasswords = new Map<number, string>(); // what the player typed for locked rooms
  private lobbyShown: Record<number, number> = { ...kLobbyPage };
  private wasSeated = false;
  private servedKey = ''; // the frame key the page's own server handed out
  private earlyRefusal: string | null = null; // why the page gave up on a connect before its time-out
  private keyProven = false; // the server accepted a connect with the key of this login
  private lobbyStale = false; // a push came while the player typed in the lobby
  private history = { kind: 'orders', range: 1, roomId: 0, page: 1, total: 0, rows: [] as Message[], loaded: false };
  private log: string[] = [];
  private verify = new VerifyView(() => this.client, el, handTextNode);

  async start(): Promise<void> {
    this.bind();
    setInterval(() => this.renderTimer(), 250);
    const stored = localStorage.getItem('qznn.server');
    byId<HTMLInputElement>('server-url').value = stored || `ws://${location.hostname || '127.0.0.1'}:8080/connect`;
    // A local run serves its own server address and key; elsewhere the player types them.
    try {
      const res = await fetch('./local-config.json', { cache: 'no-store' });
      if (res.ok) {
        const cfg = (await res.json()) as { server?: string; key?: string };
        if (cfg.server && !stored) byId<HTMLInputElement>('server-url').value = cfg.server;
        if (cfg.key) {
          this.servedKey = cfg.key;
          byId<HTMLInputElement>('aes-key').value = cfg.key;
          byId('key-hint').textContent = 'The frame key was filled in by the local server of this page.';
        }
      }
    } catch {
      /* no local configuration: the player enters everything */
    }
    this.showTab('lobby');
    this.renderAll();
    // A reload in the same browser session connects again with what the session kept.
    const token = sessionStorage.getItem(kSessionToken);
    const key = sessionStorage.getItem(kSessionKey);
    if (key) byId<HTMLInputElement>('aes-key').value = key;
    if (token) {
      byId<HTMLInputElement>('token').value = token;
      if (byId<HTMLInputElement>('aes-key').value) void this.login();
    }
  }

  private bind(): void {
    byId('login-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      void this.login();
    });
    byId('reconnect').addEventListener('click', () => this.reconnectNow());
    for (const id of ['lobby-type', 'lobby-empty-chair', 'lobby-players', 'lobby-open', 'lobby-search']) {
      byId(id).addEventListener(id === 'lobby-search' ? 'input' : 'change', () => (this.lobbyShown = { ...kLobbyPage }));
    }
    byId('logout').addEventListener('click', () => this.logout());
    byId('alert-close').addEventListener('click', () => this.clearAlert());
    for (const id of ['lobby-type', 'lobby-empty-chair', 'lobby-players', 'lobby-open']) byId(id).addEventListener('change', () => this.renderLobby());
    byId('lobby-search').addEventListener('input', () => this.renderLobby());
    // Typed room passwords survive the lobby's redraws, which wait while the player types.
    byId('lobby').addEventListener('input', (ev) => {
      const input = ev.target as HTMLInputElement;
      if (input.classList.contains('room-passwd')) this.typedPasswords.set(Number(input.dataset.room), input.value);
    });
    byId('lobby').addEventListener('focusout', () => {
      if (this.lobbyStale) setTimeout(() => this.renderLobby(), 0);
    });
    byId('help-button').addEventListener('click', () => this.toggleHelp());
    byId('help-close').addEventListener('click', () => this.toggleHelp(false));
    byId('history-kind').addEventListener('change', () => this.renderHistoryControls());
    byId('history-range').addEventListener('change', () => this.renderHistoryControls());
    byId('create-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.createRoom();
    });
    document.body.addEventListener('click', (ev) => {
      const target = (ev.target as HTMLElement).closest<HTMLElement>('[data-action]');
      if (!target || (target as HTMLButtonElement).disabled) return;
      this.act(target);
    });
  }

  // --- connection -------------------------------------------------------------------------

  private async login(): Promise<void> {
    this.clearAlert();
    const url = byId<HTMLInputElement>('server-url').value.trim();
    const key = byId<HTMLInputElement>('aes-key').value;
    const token = byId<HTMLInputElement>('token').value.trim();
    if (!/^wss?:\/\//.test(url)) {
      this.showAlert('Server', 'The server address must start with ws:// or wss://, for example ws://127.0.0.1:8080/connect.');
      return;
    }
    if (!token) {
      this.showAlert('Token', 'Enter the token of your account.');
      return;
    }
    try {
      this.cipher = await FrameCipher.create(key);
    } catch (e) {
      this.showAlert('Frame key', (e as Error).message);
      return;
    }
    localStorage.setItem('qznn.server', url);
    this.url = url;
    this.token = token;
    this.state = emptyState();
    this.history.loaded = false;
    this.reconnectAttempt = 0;
    this.keyProven = false;
    this.connect();
  }

  private connect(): void {
    if (!this.cipher) return;
    this.setConnState('connecting', 'connecting…');
    const client: GameClient = new GameClient(this.url, this.cipher, this.token, {
      push: (d, compressed) => {
        if (client !== this.client) return;
        const fx = applyPush(this.state, d);
        if (fx.note) this.addLog(`${d.kindName}${compressed ? ' (gzip)' : ''}: ${fx.note.replace(/\buser (\d+)/g, (_, id: string) => this.name(Number(id)))}`);
        if (d.kindName === 'Connect') this.onAccepted();
        if (fx.replaced) this.onReplaced();
        if (fx.checkSeatAfterMs) setTimeout(() => this.client?.isAccepted && this.client.perform('room/info'), fx.checkSeatAfterMs);
        this.renderAll();
      },
      reply: (r) => client === this.client && this.onReply(r),
      closed: (accepted, reason, opened) => client === this.client && void this.onClosed(accepted, reason, opened),
      noReply: (name) =>
        client === this.client &&
        this.showAlert(this.title(name), 'No reply from the server. It may have lost track of this connection; the page pinged it, try again.'),
      protocolError: (text) => client === this.client && this.addLog(`protocol error: ${text}`),
    });
    this.client = client;
    client.open();
    setTimeout(() => void this.checkSilentConnect(client), kSilentConnectMs);
  }

  // The server reads a frame sealed with another key as noise and drops it without a word, so a
  // wrong key looks like a slow server until the client's time-out. When the page's own server
  // says the game server and its database are up, silence this long means the key, unless a
  // connect with it was accepted before (a reconnect).
  private async checkSilentConnect(client: GameClient): Promise<void> {
    if (client !== this.client || client.isAccepted || this.keyProven) return;
    const status = await this.serverStatus();
    if (client !== this.client || client.isAccepted || !status) return;
    if (status.server !== 'up' || status.ready === false || (status.database !== 'up' && status.database !== 'unknown')) return;
    this.earlyRefusal = `The game server and its database are up, yet the server has not answered the connect in ${kSilentConnectMs / 1000} s: the frame key is most likely wrong. The server cannot read frames sealed with another key and drops them without an answer; check the frame key (ws.aes_key).`;
    client.close();
  }

  private onAccepted(): void {
    this.keyProven = true;
    sessionStorage.setItem(kSessionToken, this.token);
    const key = byId<HTMLInputElement>('aes-key').value;
    if (key && key !== this.servedKey) sessionStorage.setItem(kSessionKey, key);
    else sessionStorage.removeItem(kSessionKey);
    this.reconnectAttempt = 0;
    this.sessions++;
    byId('conn-status').dataset.session = String(this.sessions);
    this.setConnState('online', 'online');
    byId('login').hidden = true;
    byId('game').hidden = false;
    this.fillCreateDefaults(false);
    if (this.history.loaded) this.loadHistory();
  }

  // The form's defaults make a room the server accepts: a name, a password of 4 digits (the
  // server wants 3 characters or more) and the base amount 3.
  private fillCreateDefaults(force: boolean): void {
    const name = byId<HTMLInputElement>('create-name');
    const passwd = byId<HTMLInputElement>('create-passwd');
    const base = byId<HTMLInputElement>('create-base');
    const me = this.state.me;
    if (force || !name.value) name.value = me ? `Room of #${me.userId}` : 'My room';
    if (force || !passwd.value) passwd.value = randomPassword();
    if (force || !base.value) base.value = '3';
  }

  private onReplaced(): void {
    this.reconnectWanted = false;
    this.showAlert('Connection', 'This account connected from another page or device; this page is now disconnected.');
    const c = this.client;
    this.client = null;
    c?.close();
    this.setConnState('offline', 'not connected');
    this.renderAll();
  }

  private async onClosed(accepted: boolean, reason: string, opened: boolean): Promise<void> {
    const byUs = this.client?.wasClosedByUs ?? false;
    this.client = null;
    const early = this.earlyRefusal;
    this.earlyRefusal = null;
    if (early) {
      this.forgetSession();
      this.setConnState('offline', 'not connected');
      this.showLogin();
      this.showAlert('Connect', early);
      return;
    }
    if (byUs && this.reconnectWanted) {
      this.reconnectWanted = false;
      this.connect();
      return;
    }
    if (byUs) {
      this.setConnState('offline', 'not connected');
      this.showLogin();
      return;
    }
    if (!accepted) {
      const refusal = await this.refusalText(reason, opened);
      // Only a refusal the page cannot put down to the server or its database speaks against the token.
      if (refusal.token) this.forgetSession();
      this.setConnState('offline', 'not connected');
      this.showLogin();
      this.showAlert('Connect', refusal.text);
      return;
    }
    // Lost after it was accepted: the connect snapshot of the next connection restores the table.
    const delay = kReconnectDelaysMs[Math.min(this.reconnectAttempt, kReconnectDelaysMs.length - 1)];
    this.reconnectAttempt++;
    this.setConnState('connecting', `connection lost (${reason}); reconnecting in ${Math.round(delay / 1000)} s`);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect();
    }, delay);
  }

  // Why a connect was not accepted. The server closes the connection the same way for an unknown
  // token and for a token it could not check, so the page asks its own server what it can see.
  private async refusalText(reason: string, opened: boolean): Promise<{ text: string; token: boolean }> {
    const status = await this.serverStatus();
    const text = (t: string) => ({ text: t, token: false });
    if (!opened) {
      if (status?.server === 'down' || !status) return text(`Cannot reach the game server at ${this.url}: it is not running or not reachable from here.`);
    }
    if (status && status.database !== 'up' && status.database !== 'unknown') {
      return text(
        `The game server cannot reach its database (${status.databaseText || status.database}), so it could not check your token and closed the connection. Your token is probably fine: try again when the database is back.`,
      );
    }
    if (status && status.ready === false) return text(`The game server is not ready to play (${status.readyReason.trim()}). Try again shortly.`);
    if (reason === 'no-snapshot') {
      return text("The server did not answer the connect. Check the frame key: with a wrong key the server cannot read this page's frames.");
    }
    return {
      text: `The server closed the connection without accepting it (${reason}). Check the token (it must belong to an enabled account) and the frame key.`,
      token: true,
    };
  }

  private async serverStatus(): Promise<{ server: string; ready: boolean | null; readyReason: string; database: string; databaseText: string } | null> {
    try {
      const res = await fetch('./server-status', { cache: 'no-store' });
      return res.ok ? await res.json() : null;
    } catch {
      return null;
    }
  }

  private reconnectNow(): void {
    if (this.reconnectTimer) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    if (this.client) {
      this.reconnectWanted = true;
      this.client.close();
    } else if (this.cipher) {
      this.connect();
    }
  }

  private forgetSession(): void {
    sessionStorage.removeItem(kSessionToken);
    sessionStorage.removeItem(kSessionKey);
  }

  private logout(): void {
    this.forgetSession();
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.reconnectWanted = false;
    if (this.client) this.client.close();
    else this.showLogin();
  }

  private showLogin(): void {
    byId('login').hidden = false;
    byId('game').hidden = true;
    this.renderHeader();
  }

  private setConnState(state: string, text: string): void {
    const s = byId('conn-status');
    s.dataset.state = state;
    s.textContent = text;
    const online = state !== 'offline';
    byId('reconnect').hidden = !online;
    byId('logout').hidden = !online;
  }

  // --- requests and replies ---------------------------------------------------------------

  private send(name: string, body: unknown = {}): void {
    if (!this.client?.isAccepted) {
      this.showAlert(this.title(name), 'Not connected.');
      return;
    }
    this.clearAlert();
    // Room passwords stay off the screen's event log.
    this.addLog(`→ ${name} ${JSON.stringify(body, (k, v) => (k === 'passwd' && v ? '***' : v))}`);
    this.client.perform(name, body);
  }

  private onReply(r: Reply): void {
    if (r.name === 'room/leave') this.state.leaving = false;
    if (!r.ok) {
      this.addLog(`← ${r.name} failed: ${r.msg}`);
      this.showAlert(this.title(r.name), r.msg, explainServerText(r.msg));
      this.renderAll();
      return;
    }
    this.addLog(`← ${r.name} ok${r.typeName ? ` (${r.typeName})` : ''}`);
    const p = r.payload;
    if (r.name === 'room/info' && p) {
      setLobby(this.state, p.roomList, p.userList);
      if (reconcileSeat(this.state)) this.addLog('the lobby no longer shows you on your chair: left the table');
    } else if (r.name === 'room/leave') {
      this.state.table = null;
      this.state.leftReason = null;
      this.state.settledTable = null;
      this.send('room/info');
    } else if (r.name === 'room/create') {
      const created = p?.ID as number | undefined;
      const body = r.body as { passwd?: string };
      if (created && body.passwd) this.roomPasswords.set(created, body.passwd);
      (byId('create-room') as HTMLDetailsElement).open = false;
      this.fillCreateDefaults(true);
      this.send('room/info');
    } else if (r.name === 'room/join' || r.name === 'room/rnd_join') {
      this.send('room/info');
    } else if ((r.name === 'qznn/get_record_list' || r.name === 'qznn/get_open_record_list') && p) {
      this.history.total = p.Total;
      this.history.rows = r.name === 'qznn/get_record_list' ? p.RecordList : p.OpenRecordList;
      this.history.kind = r.name === 'qznn/get_record_list' ? 'orders' : 'deals';
    }
    this.renderAll();
  }

  private act(target: HTMLElement): void {
    const a = target.dataset.action;
    const n = (k: string) => Number(target.dataset[k]);
    switch (a) {
      case 'refresh-lobby':
        return this.send('room/info');
      case 'rnd-join':
        return this.send('room/rnd_join', { room_type: n('roomType') });
      case 'sit': {
        const room = this.state.rooms.get(n('room'));
        const input = document.querySelector<HTMLInputElement>(`input.room-passwd[data-room="${n('room')}"]`);
        const passwd = input?.value ?? '';
        if (room?.needPwd && passwd === '') {
          this.showAlert(this.title('room/join'), 'This room is locked: enter its password in the field beside its chairs first.');
          input?.focus();
          return;
        }
        return this.send('room/join', { room_id: n('room'), chair_id: n('chair'), passwd });
      }
      case 'leave':
        this.state.leaving = true;
        return this.send('room/leave');
      case 'show-tab':
        return this.showTab(target.dataset.tab ?? 'table', true);
      case 'lobby-more':
        this.lobbyShown[n('roomType')] = target.dataset.all ? Infinity : (this.lobbyShown[n('roomType')] ?? 0) + (kLobbyPage[n('roomType')] ?? 10);
        return this.renderLobby();
      case 'ready':
        return this.send('qznn/ready');
      case 'unready':
        return this.send('qznn/unready');
      case 'bid':
        return this.send('qznn/choose_master', { Mul: n('mul') });
      case 'mul':
        return this.send('qznn/choose_mul', { Mul: n('mul') });
      case 'open':
        return this.send('qznn/open');
      case 'history-load':
        this.history.page = 1;
        return this.loadHistory();
      case 'history-prev':
        if (this.history.page > 1) this.history.page--;
        return this.loadHistory();
      case 'history-next':
        if (this.history.page * kHistoryPageSize < this.history.total) this.history.page++;
        return this.loadHistory();
      case 'verify': {
        const order = this.history.rows.find((r) => r.Issue === target.dataset.issue);
        if (order) void this.verify.open(order);
        return;
      }
    }
  }

  private createRoom(): void {
    const title = this.title('room/create');
    const base = byId<HTMLInputElement>('create-base').value.trim();
    const body: Record<string, unknown> = {
      name: byId<HTMLInputElement>('create-name').value,
      passwd: byId<HTMLInputElement>('create-passwd').value,
      room_type: Number(byId<HTMLSelectElement>('create-type').value),
    };
    if (String(body.name).trim() === '') {
      this.showAlert(title, 'Give the room a name.');
      return;
    }
    if (new TextEncoder().encode(String(body.passwd)).length < 3) {
      this.showAlert(title, 'Every room has a password of at least 3 characters: the players you invite enter it to sit.');
      return;
    }
    if (base !== '') {
      const v = Number(base);
      if (!Number.isInteger(v) || v <= 0) {
        this.showAlert(title, 'The base amount must be a whole number above 0.');
        return;
      }
      body.base_amount = v;
    }
    this.send('room/create', body);
  }

  private loadHistory(): void {
    const kind = byId<HTMLSelectElement>('history-kind').value;
    const range = Number(byId<HTMLSelectElement>('history-range').value);
    const page = { page: this.history.page, page_size: kHistoryPageSize, day_range: range };
    this.history.loaded = true;
    this.history.range = range;
    if (kind === 'orders') {
      this.send('qznn/get_record_list', page);
      return;
    }
    const roomText = byId<HTMLInputElement>('history-room').value.trim();
    const roomId = roomText === '' ? (this.state.table?.roomId ?? 0) : Number(roomText);
    if (!Number.isInteger(roomId) || roomId <= 0) {
      this.showAlert(this.title('qznn/get_open_record_list'), 'Enter the room whose deals to list.');
      return;
    }
    this.history.roomId = roomId;
    this.send('qznn/get_open_record_list', { room_id: roomId, ...page });
  }

  // --- rendering --------------------------------------------------------------------------

  // text: the server's own text or the page's; explanation: the page's words beside a server text.
  private showAlert(context: string, text: string, explanation: string | null = null): void {
    byId('alert-context').textContent = context ? `${context}: ` : '';
    byId('alert-text').textContent = text;
    byId('alert-explain').textContent = explanation ?? '';
    byId('alert-explain').hidden = !explanation;
    byId('alert').hidden = false;
  }

  private title(request: string): string {
    const t = kRequestTitles[request];
    return t ? `${t} (${request})` : request;
  }

  private toggleHelp(show?: boolean): void {
    const help = byId('help');
    help.hidden = show === undefined ? !help.hidden : !show;
    byId('help-button').setAttribute('aria-expanded', String(!help.hidden));
    if (!help.hidden) help.scrollIntoView({ block: 'nearest' });
  }

  private clearAlert(): void {
    byId('alert').hidden = true;
  }

  private addLog(line: string): void {
    const t = new Date();
    const stamp = `${String(t.getHours()).padStart(2, '0')}:${String(t.getMinutes()).padStart(2, '0')}:${String(t.getSeconds()).padStart(2, '0')}`;
    this.log.unshift(`${stamp} ${line}`);
    this.log.length = Math.min(this.log.length, kLogLines);
    const ol = document.getElementById('log');
    if (ol) ol.replaceChildren(...this.log.map((l) => el('li', { text: l })));
  }

  // One name per player everywhere: the account name the server's user lists carry, or the id until
  // a list names the player. The page's own player too: the connect snapshot's name is the
  // nickname, which no other place shows.
  private name(userId: number): string {
    return this.state.names.get(userId) ?? `#${userId}`;
  }

  // At phone widths one section shows at a time, chosen by the tab bar; wider screens show all
  // and a tab press scrolls to its section.
  private showTab(tab: string, scroll = false): void {
    document.body.dataset.tab = tab;
    for (const b of document.querySelectorAll<HTMLElement>('#tabs [data-tab]')) b.setAttribute('aria-pressed', String(b.dataset.tab === tab));
    const panel = { table: 'table-panel', lobby: 'lobby-panel', history: 'history-panel', log: 'log-panel' }[tab];
    if (scroll && panel) byId(panel).scrollIntoView({ block: 'start' });
  }

  private renderAll(): void {
    // Sitting down brings the table to the front.
    const seated = this.state.table !== null;
    if (seated && !this.wasSeated) this.showTab('table', true);
    this.wasSeated = seated;
    this.renderHeader();
    this.renderTable();
    this.renderSettlement();
    this.renderLobby();
    this.renderHistory();
  }

  private renderHeader(): void {
    const me = this.state.me;
    const box = byId('me');
    if (!me) {
      box.replaceChildren();
      return;
    }
    const name = this.name(me.userId);
    box.replaceChildren(
      el('strong', { id: 'me-name', text: name }),
      `${name === `#${me.userId}` ? '' : ` #${me.userId}`} · balance `,
      el('span', { id: 'me-balance', text: money(me.balance) }),
      ' · credits ',
      el('span', { id: 'me-credits', text: money(me.credits) }),
    );
  }

  private renderTable(): void {
    const t = this.state.table;
    const box = byId('table');
    const actions = byId('actions');
    if (!t) {
      const why = this.state.leftReason;
      const last = this.state.settledTable;
      const settled = last && this.state.settlement?.roomId === last.roomId ? last : null;
      const parts: (HTMLElement | null)[] = [
        why
          ? el('div', { class: 'left-reason', id: 'left-reason', role: 'status' }, el('strong', { text: `You were taken out of room #${why.roomId}.` }), ` ${why.text}`)
          : null,
        el('p', { class: 'hint', text: 'You are not seated. In the lobby: "Play in a free room" seats you at once; in a paid room, press Sit on an empty chair.' }),
        el('p', {}, el('button', { type: 'button', class: 'to-lobby', 'data-action': 'show-tab', 'data-tab': 'lobby' }, 'Go to the lobby')),
        settled
          ? el(
              'div',
              { class: 'felt settled-only', id: 'last-round' },
              el('div', { class: 'felt-head' }, el('span', { class: 'room-name', text: `Last round in ${settled.name || 'room'} · #${settled.roomId}` }), el('span', { class: 'phase', text: 'settled' })),
              this.seatsNode(settled),
            )
          : null,
      ];
      box.replaceChildren(...parts.filter((n): n is HTMLElement => n !== null));
      box.removeAttribute('data-room');
      box.removeAttribute('data-status');
      actions.replaceChildren();
      return;
    }
    box.dataset.room = String(t.roomId);
    box.dataset.status = String(t.status);
    const me = this.state.me?.userId;
    const pw = this.roomPasswords.get(t.roomId);
    const head = el(
      'div',
      { class: 'felt-head' },
      el('span', { class: 'room-name', text: `${t.name || 'Room'} · #${t.roomId}` }),
      el('span', { text: `${t.roomType === RoomType.Free ? 'free room (credits)' : 'paid room (balance)'} · base ${money(t.baseAmount)}${t.needPwd ? ' · locked' : ''}` }),
      pw ? el('span', { class: 'room-passwd-shown', text: `password ${pw}: tell it to the players you invite` }) : null,
      el('span', { class: 'phase', id: 'phase', text: kRoomStatusNames[t.status] ?? `status ${t.status}` }),
      el('span', { class: 'timer', id: 'timer' }),
      t.issue ? el('span', { id: 'issue', text: `issue ${t.issue}` }) : null,
    );
    const mine = me !== undefined ? t.players.get(me) : undefined;
    const guide = t.status === RoomStatus.ChooseMul && mine?.isMaster ? 'You are the banker: the players now choose their multipliers against you.' : kPhaseHelp[t.status];
    box.replaceChildren(el('div', { class: 'felt' }, head, guide ? el('p', { class: 'phase-help', id: 'phase-help', text: guide }) : null, this.seatsNode(t)));
    this.renderTimer();
    actions.replaceChildren(...this.actionNodes(t));
  }

  private seatsNode(t: Table): HTMLElement {
    const me = this.state.me?.userId;
    const seats = el('div', { class: 'seats' });
    t.chairs.forEach((uid, chair) => seats.append(this.seatNode(t, chair, uid, uid !== 0 && uid === me)));
    return seats;
  }

  private seatNode(t: Table, chair: number, uid: number, mine: boolean): HTMLElement {
    if (uid === 0) {
      return el('div', { class: 'seat empty', 'data-chair': chair }, el('div', { class: 'who', text: `chair ${chair}` }), el('div', { class: 'meta', text: 'empty' }));
    }
    const p = t.players.get(uid);
    // Once a round settles, until the next begins, each seat shows what it won or lost.
    const s = this.state.settlement;
    const line = s && s.roomId === t.roomId && t.status === RoomStatus.Wait ? s.lines.find((l) => l.userId === uid) : undefined;
    const won = line ? Number(line.winAmount) : 0;
    const inRound = t.status >= RoomStatus.ChooseMaster && p !== undefined && p.status >= PlayerStatus.Ready;
    const hand = el('div', { class: 'hand' });
    const cards = p?.cards ?? [];
    cards.forEach((c) => hand.append(cardNode(c)));
    if (inRound) for (let i = cards.length; i < 5; i++) hand.append(cardBack());
    const point = handLabel(cards);
    const amount = t.roomType === RoomType.Free ? `credits ${money(p?.credits ?? NaN)}` : `balance ${money(p?.balance ?? NaN)}`;
    const choices: string[] = [];
    const byTimeout = ' (time-out)';
    if (p && p.status >= PlayerStatus.ChooseMaster && t.status >= RoomStatus.ChooseMaster) choices.push(`bid ${p.masterMul}${p.auto.bid ? byTimeout : ''}`);
    if (p && p.status >= PlayerStatus.ChooseMul && t.status >= RoomStatus.ChooseMul && !p.isMaster) choices.push(`×${p.mul}${p.auto.mul ? byTimeout : ''}`);
    // A settled round's seats all opened; the status words say how, until the next round.
    const shownStatus = line ? PlayerStatus.Open : (p?.status ?? 0);
    const status = `${kPlayerStatusNames[shownStatus] ?? ''}${shownStatus === PlayerStatus.Open && p?.auto.open ? byTimeout : ''}`;
    const result = won > 0 ? ' winner' : won < 0 ? ' loser' : '';
    return el(
      'div',
      { class: `seat${mine ? ' me' : ''}${result}${p?.idle ? ' idle' : ''}`, 'data-chair': chair, 'data-user': uid, 'data-status': p?.status ?? 0 },
      el('div', { class: 'who', text: this.name(uid) }),
      el('div', { class: 'meta', text: `chair ${chair}${mine ? ' · you' : ''}` }),
      el(
        'div',
        { class: 'meta' },
        p?.isMaster || line?.isMaster ? el('span', { class: 'badge', text: 'banker' }) : null,
        ` ${status}`,
        p?.idle ? el('span', { class: 'badge idle-badge', title: 'the time-out made this player\'s last move', text: 'no move in time' }) : null,
      ),
      el('div', { class: 'meta', text: [amount, ...choices].join(' · ') }),
      hand,
      point ? el('div', { class: 'point', text: point }) : null,
      line ? el('div', { class: `seat-result${won > 0 ? ' win' : won < 0 ? ' loss' : ''}`, text: resultWords(won) }) : null,
    );
  }

  private actionNodes(t: Table): HTMLElement[] {
    const me = this.state.me?.userId ?? -1;
    const p = t.players.get(me);
    const status = p?.status ?? PlayerStatus.Wait;
    const out: HTMLElement[] = [];
    const button = (text: string, action: string, extra: Record<string, string | number> = {}) =>
      el('button', { type: 'button', 'data-action': action, ...extra }, text);
    if ((t.status === RoomStatus.Wait || t.status === RoomStatus.Ready) && status === PlayerStatus.Wait) {
      out.push(button('Ready', 'ready', { class: 'primary' }));
    }
    if (t.status === RoomStatus.Wait && status === PlayerStatus.Ready) out.push(button('Cancel ready', 'unready'));
    if (t.status === RoomStatus.ChooseMaster && status === PlayerStatus.Ready) {
      out.push(el('span', { class: 'label', text: 'Bid for banker:' }));
      for (const m of t.bidOptions) out.push(button(m === 0 ? 'no bid' : `×${m}`, 'bid', { 'data-mul': m }));
    }
    if (t.status === RoomStatus.ChooseMul && status === PlayerStatus.ChooseMaster && !p?.isMaster) {
      out.push(el('span', { class: 'label', text: 'Your multiplier:' }));
      for (const m of t.mulOptions) out.push(button(`×${m}`, 'mul', { 'data-mul': m }));
    }
    if (t.status === RoomStatus.Open && status === PlayerStatus.ChooseMul) out.push(button('Open hand', 'open', { class: 'primary' }));
    if (status === PlayerStatus.Wait || t.status === RoomStatus.Wait) out.push(button('Leave room', 'leave'));
    return out;
  }

  private renderTimer(): void {
    const timer = document.getElementById('timer');
    if (!timer) return;
    const left = secondsLeft(this.state.table, serverNow(this.state));
    timer.textContent = left === null ? '' : `${left} s`;
  }

  private renderSettlement(): void {
    const s = this.state.settlement;
    byId('settlement-panel').hidden = !s;
    const box = byId('settlement');
    if (!s) {
      box.replaceChildren();
      return;
    }
    box.dataset.room = String(s.roomId);
    const unit = s.roomType === RoomType.Free ? 'credits' : 'balance';
    const byUser = new Map(s.lines.map((l) => [l.userId, l]));
    const explained = explainSettlement(
      s.baseAmount,
      s.lines.map((l) => ({ ...l, after: s.roomType === RoomType.Free ? l.credits : l.balance })),
      (id) => this.name(id),
    );
    const me = this.state.me?.userId;
    const lines = explained.map((e) => {
      const l = byUser.get(e.userId)!;
      const versus = { beats: 'beats the banker', loses: 'loses to the banker', draw: 'ties with the banker', unknown: '', banker: '' }[e.versus];
      const choice = e.isMaster
        ? `banker, bid ×${l.bid || 1}${l.auto.bid ? ' (no bid: time-out)' : ''}`
        : `player, multiplier ×${l.mul}${l.auto.mul ? ' (time-out)' : ''}`;
      const levelText = e.level ? ` (pays ×${e.level})` : '';
      const amount: Child[] = [];
      if (e.isMaster) amount.push(e.formula ? `${e.formula}: ` : '', `${e.beforeFee >= 0 ? '+' : '−'}${money(Math.abs(e.beforeFee))} before the fee`);
      else if (e.formula) amount.push(`base × bid × multiplier × hand: ${e.formula} ${e.beforeFee < 0 ? 'lost' : 'won'}`);
      else if (e.versus === 'draw') amount.push('a tie pays nothing');
      else amount.push(`${e.beforeFee >= 0 ? '+' : '−'}${money(Math.abs(e.beforeFee))} before the fee`);
      if (e.limited) amount.push(e.isMaster ? ' (limited: the banker cannot lose more than its stake)' : ' (limited by the stakes)');
      if (e.fee > 0) amount.push(` · 5 % fee ${money(e.fee)}`);
      return el(
        'div',
        {
          class: `line${e.net > 0 ? ' winner' : ''}`,
          'data-user': e.userId,
          'data-win': l.winAmount,
          'data-after': money(e.after),
          'data-master': e.isMaster ? '1' : '0',
          'data-before-fee': money(e.beforeFee),
          'data-fee': money(e.fee),
        },
        el('div', { class: 'who' }, this.name(e.userId), e.userId === me ? ' (you)' : '', e.isMaster ? el('span', { class: 'badge', text: 'banker' }) : null),
        el('div', { class: 'choice', text: choice }),
        el('div', { class: 'hand-line' }, el('span', { class: 'hand' }, ...l.cards.map((c) => cardNode(c, true))), el('span', { class: 'hand-name', text: `${e.hand}${levelText}` })),
        versus ? el('div', { class: 'versus', text: versus }) : null,
        el('div', { class: 'amount' }, ...amount),
        el('div', { class: `result ${e.net > 0 ? 'win' : e.net < 0 ? 'loss' : ''}`, text: resultWords(e.net) }),
        el('div', { class: 'after', text: `${unit} ${money(e.before)} → ${money(e.after)}` }),
      );
    });
    box.replaceChildren(
      el('p', { text: `Room #${s.roomId}${s.issue ? `, issue ${s.issue}` : ''} · base amount ${money(s.baseAmount)}` }),
      el('p', {
        class: 'hint',
        text: 'A player against the banker: base × banker\'s bid × player\'s multiplier × what the winning hand pays. The banker wins or loses the sum of the players\' amounts. Every win pays a 5 % fee; nobody wins or loses more than the stake put up for the round.',
      }),
      ...lines,
    );
  }

  private renderLobby(): void {
    const focused = document.activeElement as HTMLElement | null;
    if (focused?.classList.contains('room-passwd') && byId('lobby').contains(focused)) {
      this.lobbyStale = true;
      return;
    }
    this.lobbyStale = false;
    const type = byId<HTMLSelectElement>('lobby-type').value;
    const wantEmptyChair = byId<HTMLInputElement>('lobby-empty-chair').checked;
    const wantPlayers = byId<HTMLInputElement>('lobby-players').checked;
    const wantOpen = byId<HTMLInputElement>('lobby-open').checked;
    const search = byId<HTMLInputElement>('lobby-search').value.trim().toLowerCase();
    const me = this.state.me?.userId ?? -1;
    const newest = (id: number) => this.state.newRooms.lastIndexOf(id);
    const all = [...this.state.rooms.values()];
    const shown = (r: LobbyRoom) =>
      r.chairs.includes(me) ||
      ((!wantEmptyChair || r.chairs.includes(0)) &&
        (!wantPlayers || r.chairs.some((c) => c !== 0)) &&
        (!wantOpen || !r.needPwd) &&
        (search === '' || String(r.id) === search || r.name.toLowerCase().includes(search)));
    // The player's own room first, then rooms created while connected (newest first), then rooms
    // with players, then the rest by number.
    const order = (a: LobbyRoom, b: LobbyRoom) =>
      Number(b.chairs.includes(me)) - Number(a.chairs.includes(me)) ||
      newest(b.id) - newest(a.id) ||
      Number(b.chairs.some((c) => c !== 0)) - Number(a.chairs.some((c) => c !== 0)) ||
      a.id - b.id;
    const section = (roomType: number) => {
      const rooms = all.filter((r) => r.roomType === roomType);
      const list = rooms.filter(shown).sort(order);
      const paid = roomType === RoomType.Paid;
      const limit = this.lobbyShown[roomType] ?? list.length;
      const rows = list.slice(0, limit).map((r) => this.lobbyRow(r, me));
      const more = list.length - rows.length;
      const moreButton = (text: string, all: boolean) =>
        el('button', { type: 'button', 'data-action': 'lobby-more', 'data-room-type': roomType, 'data-all': all ? '1' : undefined }, text);
      return el(
        'section',
        { class: 'lobby-section', id: paid ? 'lobby-paid' : 'lobby-free' },
        el('h3', {}, paid ? 'Paid rooms: play for balance' : 'Free rooms: play for credits', el('span', { class: 'count', text: ` · ${list.length} of ${rooms.length} match` })),
        el(
          'p',
          { class: 'hint' },
          paid
            ? 'Choose a chair: press Sit on an empty one. A locked room asks for its password. You need a balance of at least 10 and at least the base amount.'
            : 'Chairs in free rooms cannot be chosen: "Play in a free room" seats you in one and makes you ready. The room is emptied after every round.',
        ),
        paid
          ? null
          : el('p', {}, el('button', { type: 'button', class: 'primary', 'data-action': 'rnd-join', 'data-room-type': RoomType.Free }, 'Play in a free room')),
        rows.length
          ? el(
              'table',
              { class: 'list lobby-list' },
              el('thead', {}, el('tr', {}, ...['Room', 'Chairs 0 to 4'].map((h) => el('th', { text: h })))),
              el('tbody', {}, ...rows),
            )
          : el('p', { class: 'hint', text: 'No room matches the filters.' }),
        more > 0
          ? el(
              'p',
              { class: 'lobby-more' },
              `${rows.length} of ${list.length} listed. `,
              moreButton(`Show ${Math.min(more, kLobbyPage[roomType] ?? 10)} more`, false),
              ' ',
              moreButton('Show all', true),
              ' or narrow the list with the filters above.',
            )
          : null,
      );
    };
    const sections = type === 'free' ? [section(RoomType.Free)] : type === 'paid' ? [section(RoomType.Paid)] : [section(RoomType.Paid), section(RoomType.Free)];
    byId('lobby').replaceChildren(...sections);
  }

  private lobbyRow(r: LobbyRoom, me: number): HTMLElement {
    const chairs = el('td', { class: 'chairs' });
    const paid = r.roomType === RoomType.Paid;
    const seated = r.chairs.includes(me);
    r.chairs.forEach((uid, chair) => {
      if (uid !== 0) {
        chairs.append(el('span', { class: `chair taken${uid === me ? ' me' : ''}`, title: `chair ${chair}: ${this.name(uid)}`, text: uid === me ? 'you' : this.name(uid) }));
      } else if (paid && !seated) {
        chairs.append(el('button', { type: 'button', class: 'chair', 'data-action': 'sit', 'data-room': r.id, 'data-chair': chair, title: `sit on chair ${chair}`, text: 'Sit' }));
      } else {
        chairs.append(el('span', { class: 'chair', title: `chair ${chair} is empty`, text: 'empty' }));
      }
    });
    if (paid && r.needPwd && !seated) {
      const input = el('input', { class: 'room-passwd', type: 'password', 'data-room': r.id, placeholder: 'password', 'aria-label': `password of room ${r.id}`, autocomplete: 'off' }) as HTMLInputElement;
      input.value = this.typedPasswords.get(r.id) ?? '';
      chairs.append(input);
    }
    return el(
      'tr',
      { 'data-room': r.id, class: seated ? 'mine' : undefined },
      el(
        'td',
        { class: 'room-cell' },
        el('strong', { text: `#${r.id}` }),
        seated ? el('span', { class: 'badge', text: 'your room' }) : null,
        r.name ? el('div', { class: 'room-title', text: r.name }) : null,
        el('div', { class: 'lock', text: `base ${money(r.baseAmount)}${r.needPwd ? ' · locked' : ''}` }),
      ),
      chairs,
    );
  }

  private renderHistoryControls(): void {
    const kind = byId<HTMLSelectElement>('history-kind').value;
    byId('history-room-label').hidden = kind !== 'deals';
    const range = Number(byId<HTMLSelectElement>('history-range').value);
    const period = describePeriod(range, serverNow(this.state) * 1000);
    byId('history-period').textContent = `Days run from 00:00 to 23:59 in UTC+8 (China time), as the server counts them. ${period.charAt(0).toUpperCase()}${period.slice(1)}.`;
    byId('history-note').textContent =
      kind === 'deals'
        ? "A room's deals are listed only once an operator publishes them: until then a round is not in the list, however recent, your own included."
        : 'A server whose clock is set to another zone reads its own date in UTC+8: on a server set to UTC, orders settled after 16:00 UTC show under "today" only from 00:00 UTC.';
  }

  private renderHistory(): void {
    this.renderHistoryControls();
    const h = this.history;
    const box = byId('history');
    const pages = Math.max(1, Math.ceil(h.total / kHistoryPageSize));
    byId('history-page').textContent = h.loaded ? `page ${h.page} of ${pages} · ${h.total} in all` : '';
    if (!h.loaded) {
      box.replaceChildren(el('p', { class: 'hint', text: 'Choose what to list and press Load.' }));
      return;
    }
    if (h.rows.length === 0) {
      const period = kPeriodNames[h.range] ?? 'this period';
      const text = h.kind === 'deals' ? `No published deal of room #${h.roomId} ${period}.` : `No settled order of yours ${period}.`;
      box.replaceChildren(el('p', { class: 'hint', id: 'history-empty', text }));
      return;
    }
    if (h.kind === 'orders') {
      const head = ['Time', 'Room', 'Issue', 'Hand', 'Base', 'Banker', 'Bid', 'Mul', 'Won', 'Settled', 'Deal'];
      const rows = h.rows.map((r) =>
        el(
          'tr',
          { class: 'record', 'data-issue': r.Issue },
          el('td', { text: formatTime(r.CreatedAt) }),
          el('td', { text: `${r.RoomID} ${r.RoomType === RoomType.Free ? 'free' : 'paid'}` }),
          el('td', { class: 'mono', text: r.Issue }),
          el('td', {}, handTextNode(r.OpenNumber)),
          el('td', { text: r.BaseAmount }),
          el('td', { text: r.IsMaster ? 'yes' : '' }),
          el('td', { text: r.MasterMul }),
          el('td', { text: r.Mul }),
          el('td', { class: Number(r.WinAmount) > 0 ? 'win' : Number(r.WinAmount) < 0 ? 'loss' : '', text: r.WinAmount }),
          el('td', { text: formatTime(r.DrawTime) }),
          el('td', {}, el('button', { type: 'button', 'data-action': 'verify', 'data-issue': r.Issue, title: "check this round's link against the day's commitment" }, 'Verify')),
        ),
      );
      box.replaceChildren(this.listTable(head, rows));
      return;
    }
    const head = ['Time', 'Room', 'Issue', 'Chair 0', 'Chair 1', 'Chair 2', 'Chair 3', 'Chair 4', 'Hash'];
    const rows = h.rows.map((r) =>
      el(
        'tr',
        { class: 'deal', 'data-issue': r.Issue },
        el('td', { text: formatTime(r.OpenTime) }),
        el('td', { text: r.RoomID }),
        el('td', { class: 'mono', text: r.Issue }),
        ...[r.OpenNumber1, r.OpenNumber2, r.OpenNumber3, r.OpenNumber4, r.OpenNumber5].map((t: string) => el('td', {}, handTextNode(t))),
        el('td', { class: 'mono', text: r.Hash }),
      ),
    );
    box.replaceChildren(this.listTable(head, rows));
  }

  private listTable(head: string[], rows: HTMLElement[]): HTMLElement {
    return el(
      'div',
      { class: 'scroll' },
      el('table', { class: 'list' }, el('thead', {}, el('tr', {}, ...head.map((x) => el('th', { text: x })))), el('tbody', {}, ...rows)),
    );
  }
}

void new App().start();
