// The A-share trading session model that sets the polling delay. China
// Standard Time has no daylight saving, so shifting by 8 hours and reading
// the UTC fields gives the exchange's wall clock on any machine.

export type SessionStateName = 'hidden' | 'trading' | 'lunch' | 'closed';

export interface SessionState {
  state: SessionStateName;
  delayMs: number;
}

const CHINA_OFFSET_MS = 8 * 3600_000;

export function tradingSessionState(timeMs: number, hidden = false, crypto = false): SessionState {
  if (hidden) return { state: 'hidden', delayMs: 60_000 };
  if (crypto) return { state: 'trading', delayMs: 5_000 };
  const china = new Date(timeMs + CHINA_OFFSET_MS);
  const weekday = china.getUTCDay();
  if (weekday === 0 || weekday === 6) return { state: 'closed', delayMs: 60_000 };
  const minute = china.getUTCHours() * 60 + china.getUTCMinutes();
  if ((minute >= 555 && minute <= 690) || (minute >= 780 && minute <= 900)) return { state: 'trading', delayMs: 2_000 };
  if (minute > 690 && minute < 780) return { state: 'lunch', delayMs: 30_000 };
  return { state: 'closed', delayMs: 60_000 };
}

export function remainingDelay(delay: number, elapsed: number): number {
  return Math.max(0, delay - Math.max(0, elapsed));
}
