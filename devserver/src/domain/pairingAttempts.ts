import { AppError } from '../errors.js';
import { pairingCodeMatches } from './access.js';

export interface PairingAttemptLimits {
  // Wrong codes one client may send within the window.
  perClient: number;
  // Wrong codes from all clients together within the window past which every client
  // with a wrong code of its own in the window is held back.
  total: number;
  windowMs: number;
}

export const DEFAULT_PAIRING_ATTEMPT_LIMITS: PairingAttemptLimits = { perClient: 5, total: 20, windowMs: 15 * 60 * 1000 };

// Clients whose wrong codes are remembered at once; past it the longest-remembered is
// forgotten, so a flood of addresses cannot grow the memory without end.
const MAX_CLIENTS_REMEMBERED = 100_000;

// The pairing code is the only proof a new device gives, so guessing it is slowed down,
// and only for the clients (addresses) that guess: a client with no wrong code of its
// own in the window is never refused. Wrong codes are counted per client over a sliding
// window; once a client's count is used up its code is not even compared until its
// oldest wrong code has left the window. Guessing spread over many addresses is slowed
// by the total: while it is used up, every client that has a wrong code in the window
// waits, so each further address gets one guess.
export class PairingCodeCheck {
  // Times of wrong codes, oldest first. The total keeps only the last `limits.total`,
  // all that its wait needs.
  private readonly byClient = new Map<string, number[]>();
  private total: number[] = [];

  constructor(
    private readonly code: string,
    private readonly limits: PairingAttemptLimits,
    private readonly now: () => Date,
  ) {}

  // Throws when the client may not try now or the code is wrong.
  admit(client: string, given: unknown): void {
    const now = this.now().getTime();
    this.forgetBefore(now - this.limits.windowMs);
    const waitMs = this.waitFor(client, now);
    if (waitMs > 0) {
      const minutes = Math.ceil(waitMs / 60_000);
      throw new AppError('PAIRING_TOO_MANY_ATTEMPTS', `Too many wrong pairing codes. Try again in ${minutes} minute${minutes === 1 ? '' : 's'}.`);
    }
    if (!pairingCodeMatches(this.code, given)) {
      this.total = [...this.total, now].slice(-this.limits.total);
      const own = this.byClient.get(client) ?? [];
      this.byClient.delete(client);
      this.byClient.set(client, [...own, now]);
      if (this.byClient.size > MAX_CLIENTS_REMEMBERED) this.byClient.delete(this.byClient.keys().next().value as string);
      throw new AppError('PAIRING_CODE_INVALID');
    }
    // The right code ends this client's run of mistakes; the total keeps counting them.
    this.byClient.delete(client);
  }

  private waitFor(client: string, now: number): number {
    const own = this.byClient.get(client);
    if (!own || own.length === 0) return 0;
    const ownWait = this.untilBelow(own, this.limits.perClient, now);
    // Held back by the total until it drops below its limit or this client's own
    // mistakes have all left the window, whichever comes first.
    const totalWait = Math.min(this.untilBelow(this.total, this.limits.total, now), (own[own.length - 1] as number) + this.limits.windowMs - now);
    return Math.max(ownWait, totalWait);
  }

  private untilBelow(times: number[], limit: number, now: number): number {
    if (times.length < limit) return 0;
    return (times[times.length - limit] as number) + this.limits.windowMs - now;
  }

  private forgetBefore(cutoff: number): void {
    const keep = (t: number): boolean => t > cutoff;
    this.total = this.total.filter(keep);
    for (const [client, times] of this.byClient) {
      const recent = times.filter(keep);
      if (recent.length === 0) this.byClient.delete(client);
      else if (recent.length !== times.length) this.byClient.set(client, recent);
    }
  }
}
