// Explains a settlement line by line from what the round showed: the banker's bid, each player's
// multiplier, the opened hands and the base amount. The server's amounts stay the truth: where the
// stakes limited an amount (or the banker could not pay every winner), the line says so instead of
// showing a formula the server did not apply.
import { compareHands, handLabel } from './cards';

export const kFeeRate = 0.05;

export interface LineInput {
  userId: number;
  isMaster: boolean;
  winAmount: string; // the server's text, after the fee
  after: number; // spendable amount after settlement
  bid: number; // the banker's bid (1 to 3 once chosen)
  mul: number; // the player's multiplier
  cards: number[];
}

export interface Explained {
  userId: number;
  isMaster: boolean;
  hand: string; // "niu 7", "five-flower", ...
  versus: 'beats' | 'loses' | 'draw' | 'unknown' | 'banker';
  level: number; // what the winning hand of this line's comparison pays, 0 for none
  formula: string; // "3 × 2 × 4 × 2 = 48.00", "" when the amount is not the plain product
  beforeFee: number; // the amount before the fee (signed)
  fee: number; // taken from a win, 0 otherwise
  net: number; // the server's amount
  limited: boolean; // the stakes changed the plain product
  before: number; // spendable amount before the round's result
  after: number;
  words: string; // "won 45.60", "lost 12.00", "even"
}

const cents = (n: number) => Math.round(n * 100);
const r2 = (n: number) => cents(n) / 100;
export const money = (n: number) => (Number.isFinite(n) ? (Math.round(n * 100) / 100).toFixed(2) : '');

export function resultWords(net: number): string {
  if (cents(net) > 0) return `won ${money(net)}`;
  if (cents(net) < 0) return `lost ${money(-net)}`;
  return 'even: nothing won or lost';
}

function withFee(amount: number): number {
  return amount > 0 ? amount - amount * kFeeRate : amount;
}

// A positive amount after the fee back to the amount before it.
function beforeFeeOf(net: number): number {
  return net > 0 ? Math.round((net / (1 - kFeeRate)) * 100) / 100 : net;
}

export function explainSettlement(base: number, lines: LineInput[], name: (userId: number) => string = (id) => `#${id}`): Explained[] {
  const banker = lines.find((l) => l.isMaster);
  const bankerCards = banker && banker.cards.length === 5 ? banker.cards : null;
  const bid = banker?.bid || 1;
  const out: Explained[] = [];
  let playersBeforeFee = 0;
  const bankerTerms: string[] = [];
  for (const l of lines) {
    if (l.isMaster) continue;
    const net = Number(l.winAmount);
    let versus: Explained['versus'] = 'unknown';
    let level = 0;
    let plain: number | null = null;
    if (bankerCards && l.cards.length === 5) {
      const b = compareHands(bankerCards, l.cards);
      if (b.draw) {
        versus = 'draw';
        plain = 0;
      } else if (b.win) {
        versus = 'loses';
        level = b.level;
        plain = -(base * bid * l.mul * level);
      } else {
        versus = 'beats';
        level = compareHands(l.cards, bankerCards).level;
        plain = base * bid * l.mul * level;
      }
    }
    const exact = plain !== null && cents(withFee(plain)) === cents(net);
    const beforeFee = exact ? plain! : beforeFeeOf(net);
    playersBeforeFee += beforeFee;
    const who = name(l.userId);
    if (cents(beforeFee) !== 0) bankerTerms.push(beforeFee > 0 ? `pays ${money(beforeFee)} to ${who}` : `collects ${money(-beforeFee)} from ${who}`);
    out.push({
      userId: l.userId,
      isMaster: false,
      hand: handLabel(l.cards),
      versus,
      level,
      formula: exact && plain !== 0 ? `${base} × ${bid} × ${l.mul} × ${level} = ${money(Math.abs(plain!))}` : '',
      beforeFee,
      fee: beforeFee > 0 ? r2(beforeFee - net) : 0,
      net,
      limited: plain !== null && !exact,
      before: r2(l.after - net),
      after: l.after,
      words: resultWords(net),
    });
  }
  if (banker) {
    const net = Number(banker.winAmount);
    const plain = -playersBeforeFee;
    const exact = cents(withFee(plain)) === cents(net);
    const beforeFee = exact ? plain : beforeFeeOf(net);
    out.push({
      userId: banker.userId,
      isMaster: true,
      hand: handLabel(banker.cards),
      versus: 'banker',
      level: 0,
      formula: bankerTerms.join(', '),
      beforeFee,
      fee: beforeFee > 0 ? r2(beforeFee - net) : 0,
      net,
      limited: !exact,
      before: r2(banker.after - net),
      after: banker.after,
      words: resultWords(net),
    });
  }
  // Banker first, then the players in the order given.
  return [...out.filter((e) => e.isMaster), ...out.filter((e) => !e.isMaster)];
}
