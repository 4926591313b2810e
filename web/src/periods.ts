// The history's periods as the server counts them: calendar days, weeks (Monday to Sunday) and
// months of UTC+8, each from 00:00:00 to 23:59:59 there. A player elsewhere sees "today" begin and
// end at other hours of its own day (16:00 to 15:59 in UTC), which the page says beside the list.

const kUtc8Minutes = 8 * 60;
const kMinuteMs = 60_000;

export interface Bounds {
  start: number; // ms since the epoch: 00:00:00 UTC+8 of the first date
  end: number; // ms since the epoch: 23:59:59 UTC+8 of the last date
}

export const kPeriodNames: Record<number, string> = { 1: 'today', 2: 'yesterday', 3: 'this week', 4: 'this month' };

// day_range 1 today, 2 yesterday, 3 this week, 4 this month; null for anything else.
export function periodBounds(range: number, nowMs: number): Bounds | null {
  // The UTC fields of a time moved 8 hours on are the calendar of UTC+8.
  const d = new Date(nowMs + kUtc8Minutes * kMinuteMs);
  const y = d.getUTCFullYear();
  const m = d.getUTCMonth();
  const day = d.getUTCDate();
  const midnight = (yy: number, mm: number, dd: number) => Date.UTC(yy, mm, dd) - kUtc8Minutes * kMinuteMs;
  const days = (first: number, next: number) => ({ start: first, end: next - 1000 });
  switch (range) {
    case 1:
      return days(midnight(y, m, day), midnight(y, m, day + 1));
    case 2:
      return days(midnight(y, m, day - 1), midnight(y, m, day));
    case 3: {
      const sinceMonday = (d.getUTCDay() + 6) % 7;
      return days(midnight(y, m, day - sinceMonday), midnight(y, m, day - sinceMonday + 7));
    }
    case 4:
      return days(midnight(y, m, 1), midnight(y, m + 1, 1));
    default:
      return null;
  }
}

const kWeekdays = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const kMonths = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// "Mon 4 Jan 00:00" of an instant seen at a zone offset (minutes east of UTC).
export function formatAt(ms: number, offsetMinutes: number): string {
  const d = new Date(ms + offsetMinutes * kMinuteMs);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${kWeekdays[d.getUTCDay()]} ${d.getUTCDate()} ${kMonths[d.getUTCMonth()]} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())}`;
}

export function zoneName(offsetMinutes: number): string {
  if (offsetMinutes === 0) return 'UTC';
  const a = Math.abs(offsetMinutes);
  return `UTC${offsetMinutes < 0 ? '−' : '+'}${Math.floor(a / 60)}${a % 60 ? `:${String(a % 60).padStart(2, '0')}` : ''}`;
}

// The player's zone offset at an instant, in minutes east of UTC.
export function localOffset(ms: number): number {
  return -new Date(ms).getTimezoneOffset();
}

// One line for the page: the period in UTC+8 and, for a player in another zone, in its own time.
export function describePeriod(range: number, nowMs: number, offsetAt: (ms: number) => number = localOffset): string {
  const b = periodBounds(range, nowMs);
  if (!b) return '';
  const name = kPeriodNames[range];
  const inUtc8 = `${formatAt(b.start, kUtc8Minutes)} to ${formatAt(b.end, kUtc8Minutes)} UTC+8`;
  const startOffset = offsetAt(b.start);
  const endOffset = offsetAt(b.end);
  if (startOffset === kUtc8Minutes && endOffset === kUtc8Minutes) return `${name}: ${inUtc8}`;
  const zone = startOffset === endOffset ? zoneName(startOffset) : `${zoneName(startOffset)}/${zoneName(endOffset)}`;
  return `${name}: ${inUtc8}, which is ${formatAt(b.start, startOffset)} to ${formatAt(b.end, endOffset)} your time (${zone})`;
}
