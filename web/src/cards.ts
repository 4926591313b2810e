// Card codes 1..52 as the server sends them: suit index (code-1) div 13, rank code mod 13 (0 is 13).

const kSuits = ['♦', '♣', '♥', '♠']; // ascending, as the server orders suits
const kRanks = ['', 'A', '2', '3', '4', '5', '6', '7', '8', '9', '10', 'J', 'Q', 'K'];

export interface CardFace {
  rank: string;
  suit: string;
  red: boolean;
}

export function cardFace(code: number): CardFace {
  const suitIndex = Math.floor((code - 1) / 13);
  const rank = code % 13 === 0 ? 13 : code % 13;
  return { rank: kRanks[rank] ?? '?', suit: kSuits[suitIndex] ?? '?', red: suitIndex === 0 || suitIndex === 2 };
}

// The point of a five-card hand: a three-card group summing to a multiple of ten, then the other
// two cards mod 10 (10 when they make a multiple of ten); 0 when no group exists.
export function handPoint(codes: number[]): number | null {
  if (codes.length !== 5) return null;
  const values = codes.map((c) => Math.min(c % 13 === 0 ? 13 : c % 13, 10));
  const total = values.reduce((a, b) => a + b, 0);
  for (let i = 0; i < 5; i++) {
    for (let j = i + 1; j < 5; j++) {
      for (let k = j + 1; k < 5; k++) {
        if ((values[i] + values[j] + values[k]) % 10 === 0) {
          const rest = (total - values[i] - values[j] - values[k]) % 10;
          return rest === 0 ? 10 : rest;
        }
      }
    }
  }
  return 0;
}

export function pointLabel(point: number | null): string {
  if (point === null) return '';
  if (point === 0) return 'no niu';
  if (point === 10) return 'niu niu';
  return `niu ${point}`;
}

// How a hand compares and pays, as the server settles it. Ranks: code mod 13 (0 is 13); values cap
// face cards at 10; suits order ♦ < ♣ < ♥ < ♠.
export type HandKind = 'five-flower' | 'five-small' | 'four-of-a-kind' | 'ordinary';

interface HandFacts {
  ranks: number[];
  point: number;
  fiveFlower: boolean;
  fiveSmall: boolean;
  four: boolean;
  special: boolean;
  highRank: number;
  highSuit: number;
}

const rankOf = (code: number) => (code % 13 === 0 ? 13 : code % 13);

function facts(codes: number[]): HandFacts {
  const ranks = codes.map(rankOf);
  const fiveFlower = ranks.every((r) => r > 10);
  const fiveSmall = ranks.every((r) => r < 5) && ranks.reduce((a, b) => a + b, 0) < 10;
  const counts = new Map<number, number>();
  for (const r of ranks) counts.set(r, (counts.get(r) ?? 0) + 1);
  const four = [...counts.values()].some((n) => n >= 4);
  let highRank = 0;
  let highSuit = -1;
  for (const c of codes) {
    const r = rankOf(c);
    const s = Math.floor((c - 1) / 13);
    if (r > highRank || (r === highRank && s > highSuit)) [highRank, highSuit] = [r, s];
  }
  return { ranks, point: handPoint(codes) ?? 0, fiveFlower, fiveSmall, four, special: fiveFlower || fiveSmall || four, highRank, highSuit };
}

export function handKind(codes: number[]): HandKind {
  const f = facts(codes);
  if (f.fiveFlower) return 'five-flower';
  if (f.fiveSmall) return 'five-small';
  if (f.four) return 'four-of-a-kind';
  return 'ordinary';
}

// The hand's name as the page shows it: a special hand's name, else its point.
export function handLabel(codes: number[]): string {
  if (codes.length !== 5) return '';
  const kind = handKind(codes);
  return kind === 'ordinary' ? pointLabel(handPoint(codes)) : kind;
}

export interface Comparison {
  win: boolean; // the left hand beats the right one
  draw: boolean;
  level: number; // what the left hand's win pays (1 to 4), 0 when it does not win
}

// The left hand against the right one. Not symmetric for every pair of special hands: both calls
// of a pair may say their left hand does not win, and then nobody is paid.
export function compareHands(left: number[], right: number[]): Comparison {
  const l = facts(left);
  const r = facts(right);
  const lose = { win: false, draw: false, level: 0 };
  const byHighCard = (level: number): Comparison => {
    if (l.highRank !== r.highRank) return l.highRank > r.highRank ? { win: true, draw: false, level } : lose;
    if (l.highSuit !== r.highSuit) return l.highSuit > r.highSuit ? { win: true, draw: false, level } : lose;
    return { win: false, draw: true, level: 0 };
  };
  if (l.special && !r.special) return { win: true, draw: false, level: 3 };
  if (!l.special && r.special) return lose;
  if (l.special) {
    if (l.fiveFlower && !r.fiveFlower) return { win: true, draw: false, level: 4 };
    if (l.four && r.fiveFlower) return lose;
    if (l.four && r.fiveSmall) return { win: true, draw: false, level: 4 };
    if (l.fiveSmall && !r.fiveSmall) return lose;
    return byHighCard(4);
  }
  const level = l.point === 10 ? 3 : l.point >= 7 ? 2 : 1;
  if (l.point !== r.point) return l.point > r.point ? { win: true, draw: false, level } : lose;
  return byHighCard(level);
}
