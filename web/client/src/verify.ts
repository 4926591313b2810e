// Checking a settled round against the day's published commitment.
//
// Each day has a chain of 100000 SHA-256 links; a room's round with index n of the day uses the
// link at position 99999 - n, and the operator publishes the link at position 99999 (the day's
// commitment) before the day begins. So a round's link, hashed n times, gives the commitment:
// nobody could pick the link once the commitment was out. The five hands come from the link, the
// room and the operator's secret deal key; with that key (the operator's auditor has it) the
// hands can be re-derived here too, without it they cannot.
import { fromHex, md5, sha256 } from './hash.js';

// A chain's positions: a round index of the day is at most this.
export const kChainSteps = 99999;

// One published deal, as the open record list gives it (GameOpenRecordItem).
export interface PublishedRound {
  issue: string;
  roomId: number;
  openTime: number; // Unix seconds: the moment the issue was made
  hash: string; // the round's link, 64 hex characters
  hands: string[]; // OpenNumber1 to OpenNumber5: hand k belongs to chair k - 1
}

export interface RoundCheck {
  what: string; // what was checked, in a few words
  ok: boolean;
  detail: string; // the finding, in a sentence
}

export interface RoundVerdict {
  ok: boolean; // every check held
  index: number | null; // the round's index of the day, from its issue
  checks: RoundCheck[];
  notChecked: string[]; // what these checks do not cover, in sentences
}

export interface VerifyOptions {
  commitment: string; // the day's published commitment, 64 hex characters
  ownHand?: string; // the hand the player's own order holds (GameRecordItem.OpenNumber)
  dealKey?: string; // the operator's deal key (64 hex characters), to re-derive the hands
}

// Hashes a link forward up to kChainSteps times; the step count at which it equals target, or null.
export function stepsToTarget(link: Uint8Array, target: Uint8Array): number | null {
  let x = link;
  for (let step = 1; step <= kChainSteps; step++) {
    x = sha256(x);
    if (x.length === target.length && x.every((b, i) => b === target[i])) return step;
  }
  return null;
}

// The five hands a link gives in a room with a deal key: the server's own derivation.
export function dealHands(link: Uint8Array, roomId: number, dealKey: Uint8Array): string[] {
  const roomMark = md5(new TextEncoder().encode(`room_hash_${roomId}`));
  const roomHash = sha256(concat(link, roomMark));
  const digest = sha256(concat(roomHash, dealKey));
  const taken = new Set<number>();
  const numbers: number[] = [];
  for (let i = 0; i < 25; i++) {
    let v = digest[i] % 52;
    // A number already dealt moves on to the next free one, wrapping past 51.
    for (let bump = 1; taken.has(v); bump++) v = (digest[i] + bump) % 52;
    taken.add(v);
    numbers.push(v);
  }
  return [0, 1, 2, 3, 4].map((h) => [0, 5, 10, 15, 20].map((o) => numbers[h + o]).join(','));
}

// The round's index of the day: an issue is the open time in seconds, the room id (two digits or
// more) and the index (two digits or more), written one after another.
export function issueIndex(round: Pick<PublishedRound, 'issue' | 'roomId' | 'openTime'>): number | null {
  const head = `${round.openTime}${String(round.roomId).padStart(2, '0')}`;
  if (!round.issue.startsWith(head)) return null;
  const tail = round.issue.slice(head.length);
  return /^\d{2,}$/.test(tail) ? Number(tail) : null;
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

function handNumbers(text: string): number[] | null {
  const parts = text.split(',');
  if (parts.length !== 5 || !parts.every((p) => /^\d{1,2}$/.test(p))) return null;
  const n = parts.map(Number);
  return n.every((x) => x < 52) ? n : null;
}

const kKeyNote =
  "That the hands come from the link: the hands also depend on the operator's secret deal key, which no player has, so only the operator's auditor checks that.";

// Checks one published round; every check runs, so the verdict lists all that failed.
export function verifyRound(round: PublishedRound, opts: VerifyOptions): RoundVerdict {
  const checks: RoundCheck[] = [];
  const add = (what: string, ok: boolean, detail: string) => checks.push({ what, ok, detail });

  const index = issueIndex(round);
  add(
    'issue',
    index !== null && index >= 1 && index <= kChainSteps,
    index === null
      ? `The issue ${round.issue} is not the open time ${round.openTime} and room ${round.roomId} followed by an index.`
      : `The issue ${round.issue} is round ${index} of the day in room ${round.roomId}.`,
  );

  const link = round.hash.length === 64 ? fromHex(round.hash) : null;
  const commitment = opts.commitment.trim().length === 64 ? fromHex(opts.commitment.trim()) : null;
  if (!link) add('link chains to the commitment', false, `The round's link "${round.hash}" is not 64 hexadecimal characters.`);
  else if (!commitment) add('link chains to the commitment', false, 'The commitment entered is not 64 hexadecimal characters.');
  else {
    const steps = stepsToTarget(link, commitment);
    if (steps === null) {
      add('link chains to the commitment', false, `Hashing the link ${kChainSteps} times never gives the day's commitment: this link is not on that day's chain.`);
    } else if (index !== null && steps !== index) {
      add('link chains to the commitment', false, `The link gives the commitment after ${steps} hashes, but round ${index} of the day must take ${index}.`);
    } else {
      add('link chains to the commitment', true, `SHA-256 applied ${steps === 1 ? 'once' : `${steps} times`} to the link gives the day's commitment, fixed before the day began.`);
    }
  }

  const hands = round.hands.map(handNumbers);
  const all = hands.flatMap((h) => h ?? []);
  const wellFormed = hands.length === 5 && hands.every((h) => h !== null) && new Set(all).size === 25;
  add(
    'five distinct hands',
    wellFormed,
    wellFormed ? 'The deal is five hands of five cards, 25 different cards in all.' : `The deal ${round.hands.join(' / ')} is not five hands of 25 different cards.`,
  );

  if (opts.ownHand !== undefined) {
    const chair = round.hands.indexOf(opts.ownHand);
    add(
      'your hand is in the deal',
      chair >= 0,
      chair >= 0 ? `Your hand ${opts.ownHand} is the deal's hand ${chair + 1}, chair ${chair}'s.` : `Your hand ${opts.ownHand} is not among the deal's hands.`,
    );
  }

  const notChecked: string[] = [];
  const key = opts.dealKey === undefined ? null : opts.dealKey.length === 64 ? fromHex(opts.dealKey) : null;
  if (opts.dealKey === undefined) notChecked.push(kKeyNote);
  else if (!key || !link) add('hands come from the link', false, key ? 'Without a link of 64 hexadecimal characters the hands cannot be derived.' : 'The deal key is not 64 hexadecimal characters.');
  else {
    const derived = dealHands(link, round.roomId, key);
    const same = derived.every((h, i) => h === round.hands[i]);
    add('hands come from the link', same, same ? 'The link, the room and the deal key give exactly these five hands.' : `The link, the room and the deal key give ${derived.join(' / ')}, not the published hands.`);
  }
  return { ok: checks.every((c) => c.ok), index, checks, notChecked };
}
