// What the page knows of the lobby, the player's own room and the last settlement, and how each
// push changes it. Pure over the decoded messages and the estimated server time.
import type { Decoded, Message } from 'qznn-client';

export const RoomStatus = { Wait: 1, Ready: 2, ChooseMaster: 3, ChooseMul: 4, Open: 5 } as const;
export const PlayerStatus = { Wait: 1, Ready: 2, ChooseMaster: 3, ChooseMul: 4, Open: 5 } as const;
export const RoomType = { Free: 0, Paid: 1 } as const;

// Time-outs of the phases, in seconds, keyed by the room status they run in.
export const kPhaseSeconds: Record<number, number> = { 2: 5, 3: 7, 4: 7, 5: 15 };
export const kRoomStatusNames: Record<number, string> = {
  1: 'waiting for players',
  2: 'ready countdown',
  3: 'banker bidding',
  4: 'bet multipliers',
  5: 'open hands',
};
export const kPlayerStatusNames: Record<number, string> = {
  1: 'waiting',
  2: 'ready',
  3: 'bid placed',
  4: 'multiplier chosen',
  5: 'opened',
};
// The lists the server offers; the pushes of a round carry them again.
const kDefaultBids = [0, 1, 2, 3];
const kDefaultMuls = [1, 4, 8, 11, 15];
// Below this much to spend, a player is taken out of a paid room after a round.
const kMinimumStake = 10;

export interface LobbyRoom {
  id: number;
  name: string;
  needPwd: boolean;
  roomType: number;
  baseAmount: number;
  chairs: number[]; // user id per chair 0..4, 0 when empty
}

export interface Player {
  userId: number;
  status: number;
  isMaster: boolean;
  masterMul: number;
  mul: number;
  cards: number[];
  balance: number;
  credits: number;
  // Choices the server made at a phase's time-out rather than the player (bid 0, multiplier 1,
  // the hand opened), as far as the page saw them arrive when the phase's time ran out.
  auto: { bid: boolean; mul: boolean; open: boolean };
  // The time-out last played for this player, and the player has not moved since.
  idle: boolean;
}

export interface Table {
  roomId: number;
  name: string;
  roomType: number;
  baseAmount: number;
  needPwd: boolean;
  status: number;
  statusStart: number; // server Unix seconds when the status was set
  // Server seconds, unrounded, when the page saw the phase begin; undefined when it knows the phase
  // from a snapshot only (whole seconds), too coarse to tell a time-out's choice from a late one.
  phaseSeen?: number;
  issue: string;
  chairs: number[];
  players: Map<number, Player>;
  bidOptions: number[];
  mulOptions: number[];
}

export interface SettlementLine {
  userId: number;
  winAmount: string; // the server's decimal text, shown as it is
  isMaster: boolean;
  balance: number;
  credits: number;
  cards: number[];
  bid: number; // the player's banker bid as the round showed it
  mul: number; // the player's multiplier
  auto: { bid: boolean; mul: boolean; open: boolean }; // made by the time-out
}

export interface Settlement {
  roomId: number;
  roomType: number;
  baseAmount: number;
  issue: string;
  lines: SettlementLine[];
}

export interface Me {
  userId: number;
  name: string;
  img: string;
  balance: number;
  credits: number;
}

export interface State {
  me: Me | null;
  table: Table | null;
  settlement: Settlement | null;
  rooms: Map<number, LobbyRoom>;
  names: Map<number, string>;
  newRooms: number[]; // rooms created since this page connected, oldest first
  clockOffset: number; // server seconds minus local seconds
  // Why the server took the player out of its room, while the player sits nowhere.
  leftReason: { roomId: number; text: string } | null;
  // The table of the round that settled last, kept to show its results once the player is out.
  settledTable: Table | null;
  leaving: boolean; // the player asked to leave its room and awaits the reply
}

export function emptyState(): State {
  return {
    me: null,
    table: null,
    settlement: null,
    rooms: new Map(),
    names: new Map(),
    newRooms: [],
    clockOffset: 0,
    leftReason: null,
    settledTable: null,
    leaving: false,
  };
}

export function serverNow(state: State, localMs: number = Date.now()): number {
  return localMs / 1000 + state.clockOffset;
}

// Seconds left in the current phase, or null when the room is not in a timed phase.
export function secondsLeft(table: Table | null, now: number): number | null {
  if (!table) return null;
  const limit = kPhaseSeconds[table.status];
  if (limit === undefined) return null;
  return Math.max(0, Math.ceil(table.statusStart + limit - now));
}

function chairsOf(m: Message): number[] {
  return [m.ChairUserID1, m.ChairUserID2, m.ChairUserID3, m.ChairUserID4, m.ChairUserID5].map(Number);
}

export function lobbyRoom(m: Message): LobbyRoom {
  return {
    id: m.ID,
    name: m.Name,
    needPwd: !!m.needPwd,
    roomType: m.RoomType,
    baseAmount: m.BaseAmount,
    chairs: chairsOf(m),
  };
}

export function setLobby(state: State, rooms: Message[], users: Message[]): void {
  state.rooms = new Map(rooms.map((r) => [r.ID, lobbyRoom(r)]));
  for (const u of users) state.names.set(u.UserID, u.Name);
}

function tableFromDetail(d: Message, previous: Table | null): Table {
  const keep = previous && previous.roomId === d.ID ? previous : null;
  const players = new Map<number, Player>();
  for (const u of d.RoomUserList as Message[]) {
    const known = keep?.players.get(u.UserID);
    players.set(u.UserID, {
      userId: u.UserID,
      status: u.Status,
      isMaster: !!u.IsMaster,
      masterMul: u.MasterMul,
      mul: u.Mul,
      // A detail shows others' cards only once opened; keep what this page was already shown.
      cards: u.CardList.length >= (known?.cards.length ?? 0) ? [...u.CardList] : known!.cards,
      balance: u.Balance,
      credits: u.Credits,
      auto: known?.auto ?? noAuto(),
      idle: known?.idle ?? false,
    });
  }
  return {
    roomId: d.ID,
    name: d.Name,
    roomType: d.RoomType,
    baseAmount: d.BaseAmount,
    needPwd: !!d.needPwd,
    status: d.Status,
    statusStart: Number(d.StatusStartTime),
    phaseSeen: keep && keep.status === d.Status ? keep.phaseSeen : undefined,
    issue: keep?.issue ?? '',
    chairs: chairsOf(d),
    players,
    bidOptions: keep?.bidOptions ?? kDefaultBids,
    mulOptions: keep?.mulOptions ?? kDefaultMuls,
  };
}

// A phase's start known from a push is the moment the push arrived, which can trail the server's
// own start (the snapshot's) by a slow delivery.
const kStartSkewSeconds = 3;

// Whether a table from a new connection's snapshot is still in the round `shown` was in: the same
// room in the same phase since about the same moment, or in a later phase that began within the
// shown phase's time-out (a next round needs far longer: it waits out its own countdown first).
function sameRound(shown: Table, now: Table): boolean {
  if (!shown.issue || shown.roomId !== now.roomId || shown.status === RoomStatus.Wait) return false;
  const since = now.statusStart - shown.statusStart;
  if (now.status === shown.status) return Math.abs(since) <= kStartSkewSeconds;
  return now.status > shown.status && since >= -kStartSkewSeconds &&
    since <= (kPhaseSeconds[shown.status] ?? 0) + kStartSkewSeconds;
}

function setClock(state: State, timeNow: number, localMs: number): void {
  if (timeNow > 0) state.clockOffset = timeNow - localMs / 1000;
}

function noAuto(): Player['auto'] {
  return { bid: false, mul: false, open: false };
}

function player(table: Table, userId: number): Player {
  let p = table.players.get(userId);
  if (!p) {
    p = { userId, status: PlayerStatus.Wait, isMaster: false, masterMul: 0, mul: 0, cards: [], balance: 0, credits: 0, auto: noAuto(), idle: false };
    table.players.set(userId, p);
  }
  return p;
}

function setPhase(table: Table, status: number, now: number): void {
  table.status = status;
  table.statusStart = Math.floor(now);
  table.phaseSeen = now;
}

// A choice the pushes carry looks the same whether the player made it or the server made it when
// the phase ran out. The server's come at the time-out; a player's own come before it (the phase
// ends early once everybody has moved). This much before the time-out still counts as the server's.
const kTimeoutSlackSeconds = 0.5;

function byTimeout(table: Table, now: number): boolean {
  const limit = kPhaseSeconds[table.status];
  return table.phaseSeen !== undefined && limit !== undefined && now - table.phaseSeen >= limit - kTimeoutSlackSeconds;
}

// The event log's word for a choice the time-out made.
function timedOut(t: Table | null, roomId: number, userId: number, what: keyof Player['auto']): string {
  return t && t.roomId === roomId && t.players.get(userId)?.auto[what] ? ' (time-out)' : '';
}

// Marks a choice as the player's own or the time-out's.
function chose(table: Table, p: Player, what: keyof Player['auto'], now: number): void {
  p.auto[what] = byTimeout(table, now);
  p.idle = p.auto[what];
}

export interface Effects {
  note?: string; // a line for the page's event log
  leftRoom?: boolean; // the page's player is no longer seated
  replaced?: boolean; // the account connected elsewhere
  checkSeatAfterMs?: number; // the server may have taken the player out without telling it
}

// Applies one push (anything but a reply) to the state.
export function applyPush(state: State, d: Decoded, localMs: number = Date.now()): Effects {
  const m = d.message;
  if (!m) return { note: `${d.kindName} (no message)` };
  const now = serverNow(state, localMs);
  const t = state.table;
  const me = state.me?.userId ?? -1;
  const inRoom = (roomId: number) => t !== null && t.roomId === roomId;

  switch (d.kindName) {
    case 'Connect': {
      state.me = { userId: m.UserID, name: m.Name, img: m.Img, balance: m.Balance, credits: m.Credits };
      setLobby(state, m.RoomList, m.UserList);
      const detail = m.RoomDetail as Message | null;
      if (detail && detail.ID) {
        setClock(state, Number(detail.TimeNow), localMs);
        // A new connection starts from the snapshot alone: nothing of the old one may be stale,
        // but for the issue the snapshot does not carry, kept while it is still the same round.
        state.table = tableFromDetail(detail, null);
        if (t && sameRound(t, state.table)) state.table.issue = t.issue;
        state.leftReason = null;
      } else {
        state.table = null;
      }
      return { note: state.table ? `connected; seated in room ${state.table.roomId}` : 'connected; not seated' };
    }
    case 'JoinRoom': {
      if (m.User) state.names.set(m.User.UserID, m.User.Name);
      const detail = m.RoomDetail as Message | null;
      if (detail && detail.ID) {
        state.rooms.set(detail.ID, lobbyRoom(detail));
        if (m.UserID === me || inRoom(m.RoomID)) {
          setClock(state, Number(detail.TimeNow), localMs);
          state.table = tableFromDetail(detail, t);
        }
        if (m.UserID === me) state.leftReason = null;
      }
      return { note: `user ${m.UserID} sat on chair ${m.ChairID} of room ${m.RoomID}` };
    }
    case 'LeaveRoom': {
      const room = state.rooms.get(m.RoomID);
      if (room && room.chairs[m.ChairID] === m.UserID) room.chairs[m.ChairID] = 0;
      if (m.UserID === me) {
        // The server tells a player it takes out with the push the others get; a leave the player
        // asked for is answered by its reply.
        if (state.leaving) {
          if (inRoom(m.RoomID)) state.table = null;
          return { note: `you left room ${m.RoomID}`, leftRoom: true };
        }
        state.leftReason = takenOutReason(state, m.RoomID);
        if (inRoom(m.RoomID)) state.table = null;
        return { note: `you were taken out of room ${m.RoomID}`, leftRoom: true };
      }
      if (t && inRoom(m.RoomID)) {
        if (t.chairs[m.ChairID] === m.UserID) t.chairs[m.ChairID] = 0;
        t.players.delete(m.UserID);
      }
      return { note: `user ${m.UserID} left chair ${m.ChairID} of room ${m.RoomID}` };
    }
    case 'CreateRoom': {
      state.rooms.set(m.ID, lobbyRoom(m));
      state.newRooms.push(m.ID);
      return { note: `room ${m.ID} "${m.Name}" created by user ${m.CreatorID}` };
    }
    case 'Disconnect':
      return { note: 'this account connected elsewhere', replaced: true };
    case 'Ready':
    case 'UnReady': {
      if (t && inRoom(m.RoomID)) {
        const p = player(t, m.UserID);
        p.status = d.kindName === 'Ready' ? PlayerStatus.Ready : PlayerStatus.Wait;
        p.idle = false;
      }
      return { note: `user ${m.UserID} ${d.kindName === 'Ready' ? 'is ready' : 'cancelled ready'}` };
    }
    case 'WaitReady': {
      if (!t || !inRoom(m.RoomID)) return { note: `room ${m.RoomID} counts down` };
      setPhase(t, RoomStatus.Ready, now);
      t.issue = m.Issue;
      for (const p of t.players.values()) {
        p.cards = [];
        p.isMaster = false;
        p.masterMul = 0;
        p.mul = 0;
        p.auto = noAuto();
      }
      state.settlement = null;
      state.settledTable = null;
      // Players not ready when the countdown ends are taken out; the lobby confirms it where the
      // server pushes that only to those still seated.
      const meReady = t.players.get(me)?.status === PlayerStatus.Ready;
      return { note: `round ${m.Issue} starts soon`, checkSeatAfterMs: meReady ? undefined : 6500 };
    }
    case 'Start': {
      if (!t || !inRoom(m.RoomID)) return { note: `round ${m.issue} started` };
      setPhase(t, RoomStatus.ChooseMaster, now);
      t.issue = m.issue;
      if (m.ChooseMasterMulList.length) t.bidOptions = [...m.ChooseMasterMulList];
      if (m.CardList.length) player(t, me).cards = [...m.CardList];
      return { note: `round ${m.issue}: bid for the banker seat` };
    }
    case 'ChooseMaster': {
      if (t && inRoom(m.RoomID)) {
        const p = player(t, m.UserID);
        p.status = PlayerStatus.ChooseMaster;
        p.masterMul = m.Mul;
        chose(t, p, 'bid', now);
      }
      return { note: `user ${m.UserID} bids ${m.Mul}${timedOut(t, m.RoomID, m.UserID, 'bid')}` };
    }
    case 'ChooseMasterFinish': {
      if (t && inRoom(m.RoomID)) {
        setPhase(t, RoomStatus.ChooseMul, now);
        if (m.MulList.length) t.mulOptions = [...m.MulList];
        for (const p of t.players.values()) p.isMaster = p.userId === m.MasterUserID;
        const banker = player(t, m.MasterUserID);
        if (banker.masterMul === 0) banker.masterMul = 1;
      }
      return { note: `user ${m.MasterUserID} is the banker` };
    }
    case 'ChooseMul': {
      if (t && inRoom(m.RoomID)) {
        const p = player(t, m.UserID);
        p.status = PlayerStatus.ChooseMul;
        p.mul = m.Mul;
        if (m.CardList.length) p.cards = [...m.CardList];
        // The banker's ×1 is set at the phase's start: the banker never chooses.
        if (!p.isMaster) chose(t, p, 'mul', now);
      }
      return { note: `user ${m.UserID} plays multiplier ${m.Mul}${timedOut(t, m.RoomID, m.UserID, 'mul')}` };
    }
    case 'ChooseMulFinish': {
      if (t && inRoom(m.RoomID)) setPhase(t, RoomStatus.Open, now);
      return { note: 'open your hands' };
    }
    case 'Open': {
      if (t && inRoom(m.RoomID)) {
        const p = player(t, m.UserID);
        p.status = PlayerStatus.Open;
        p.cards = [...m.CardList];
        chose(t, p, 'open', now);
      }
      return { note: `user ${m.UserID} opened${timedOut(t, m.RoomID, m.UserID, 'open')}` };
    }
    case 'OpenFinish':
      return settle(state, m, now);
    default:
      return { note: `${d.kindName}` };
  }
}

function settle(state: State, m: Message, now: number): Effects {
  const t = state.table;
  const room = state.rooms.get(m.RoomID);
  const roomType = t && t.roomId === m.RoomID ? t.roomType : (room?.roomType ?? RoomType.Paid);
  const lines: SettlementLine[] = (m.PayoutInfoList as Message[])
    .map((l) => ({
      userId: l.UserID,
      winAmount: l.winAmount,
      isMaster: !!l.isMaster,
      balance: l.Balance,
      credits: l.Credits,
      cards: t?.players.get(l.UserID)?.cards ?? [],
      bid: t?.players.get(l.UserID)?.masterMul ?? 0,
      mul: t?.players.get(l.UserID)?.mul ?? 0,
      auto: { ...(t?.players.get(l.UserID)?.auto ?? noAuto()) },
    }))
    .sort((a, b) => a.userId - b.userId);
  const baseAmount = t && t.roomId === m.RoomID ? t.baseAmount : (room?.baseAmount ?? 0);
  state.settlement = { roomId: m.RoomID, roomType, baseAmount, issue: t?.issue ?? '', lines };

  const me = state.me;
  const mine = lines.find((l) => l.userId === me?.userId);
  if (me && mine) {
    if (roomType === RoomType.Free) me.credits = mine.credits;
    else me.balance = mine.balance;
  }
  if (!t || t.roomId !== m.RoomID) return { note: `room ${m.RoomID} settled` };
  state.settledTable = t;
  setPhase(t, RoomStatus.Wait, now);
  for (const p of t.players.values()) {
    p.status = PlayerStatus.Wait;
    p.isMaster = false;
    const line = lines.find((l) => l.userId === p.userId);
    if (line && roomType === RoomType.Free) p.credits = line.credits;
    else if (line) p.balance = line.balance;
  }
  // The server empties a free room after each round and takes a paid-room player with too little
  // left out of it (its LeaveRoom follows, where the server sends it to the player taken out).
  if (roomType === RoomType.Free || (mine && me && me.balance < kMinimumStake)) {
    state.leftReason = takenOutReason(state, m.RoomID);
    state.table = null;
    // The lobby follows: a free room is emptied, a paid room loses the player.
    if (room) room.chairs = room.chairs.map((uid) => (roomType === RoomType.Free || uid === me?.userId ? 0 : uid));
    return { note: `room ${m.RoomID} settled; you were taken out of the room`, leftRoom: true };
  }
  return { note: `room ${m.RoomID} settled`, checkSeatAfterMs: 1500 };
}

// A lobby reply shows where the player really sits; drops a table the server no longer seats the player at.
export function reconcileSeat(state: State): boolean {
  const t = state.table;
  const me = state.me?.userId;
  if (!t || me === undefined) return false;
  const room = state.rooms.get(t.roomId);
  if (room && !room.chairs.includes(me)) {
    state.leftReason = takenOutReason(state, t.roomId);
    state.table = null;
    return true;
  }
  return false;
}

// Why the server took the player out of a room, from what the page knew just before: the round's
// start takes out players who are not ready, and those whose stake it cannot hold; the end of a
// round empties a free room and takes out of a paid room a player with less than 10 left.
export function takenOutReason(state: State, roomId: number): { roomId: number; text: string } {
  return { roomId, text: takenOutText(state, roomId) };
}

function takenOutText(state: State, roomId: number): string {
  const t = state.table && state.table.roomId === roomId ? state.table : null;
  const me = state.me;
  const settled = state.settlement?.roomId === roomId && (!t || t.status === RoomStatus.Wait);
  const roomType = t?.roomType ?? state.rooms.get(roomId)?.roomType ?? RoomType.Paid;
  const unit = roomType === RoomType.Free ? 'credits' : 'balance';
  if (settled && roomType === RoomType.Free) {
    return `A free room is emptied after every round. Press "Play in a free room" to play the next one.`;
  }
  if (settled && me && me.balance < kMinimumStake) {
    return `You have ${me.balance.toFixed(2)} left after the round; a paid room needs a balance of at least ${kMinimumStake}.`;
  }
  if (t && (t.status === RoomStatus.Ready || t.status === RoomStatus.ChooseMaster)) {
    const mine = me ? t.players.get(me.userId) : undefined;
    if (!mine || mine.status === PlayerStatus.Wait) {
      return 'You were not ready when the countdown ended: when a round starts, the server takes every seated player who is not ready out of the room.';
    }
    return `The round could not hold your stake when it began: a round needs at least ${kMinimumStake} of your ${unit}.`;
  }
  if (settled) return 'The server took you out of the room when the round ended.';
  return 'The server took you out of the room.';
}
