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
