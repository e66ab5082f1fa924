import { AppError } from '../errors.js';
import { pairingCodeMatches } from './access.js';

export interface PairingAttemptLimits {
  // Wrong codes one client may send within the window.
  perClient: number;
  // Wrong codes all clients together may send within the window.
  total: number;
  windowMs: number;
}

export const DEFAULT_PAIRING_ATTEMPT_LIMITS: PairingAttemptLimits = { perClient: 5, total: 20, windowMs: 15 * 60 * 1000 };

// The pairing code is the only proof a new device gives, so guessing it is slowed down:
// wrong codes are counted per client and in total over a sliding window, and once either
// count is used up the code is not even compared until the oldest wrong code in that
// count has left the window. The total stops guessing spread over many addresses; it also
// holds every client back for a while, which is the price of that.
export class PairingCodeCheck {
  // Times of wrong codes, oldest first. Only admitted attempts are counted, so the
  // total never holds more than `limits.total` entries and the clients' lists no more
  // between them.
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
    const waitMs = Math.max(this.waitFor(this.byClient.get(client) ?? [], this.limits.perClient, now), this.waitFor(this.total, this.limits.total, now));
    if (waitMs > 0) {
      const minutes = Math.ceil(waitMs / 60_000);
      throw new AppError('PAIRING_TOO_MANY_ATTEMPTS', `Too many wrong pairing codes. Try again in ${minutes} minute${minutes === 1 ? '' : 's'}.`);
    }
    if (!pairingCodeMatches(this.code, given)) {
      this.total.push(now);
      this.byClient.set(client, [...(this.byClient.get(client) ?? []), now]);
      throw new AppError('PAIRING_CODE_INVALID');
    }
    // The right code ends this client's run of mistakes; the total keeps counting them.
    this.byClient.delete(client);
  }

  private waitFor(times: number[], limit: number, now: number): number {
    if (times.length < limit) return 0;
    return (times[times.length - limit] as number) + this.limits.windowMs - now;
  }

  private forgetBefore(cutoff: number): void {
    const keep = (t: number): boolean => t > cutoff;
    this.total = this.total.filter(keep);
    for (const [client, times] of this.byClient) {
      const recent = times.filter(keep);
      if (recent.length === 0) this.byClient.delete(client);
      else this.byClient.set(client, recent);
    }
  }
}
