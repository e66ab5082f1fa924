// Which browser origins may call the server with credentials, and which relying party
// id a passkey ceremony started from an origin uses.

export const SHELL_ORIGIN = 'app://localhost';

export class OriginPolicy {
  private own: string | undefined;

  // `ownOrigin` may be unknown until the server listens (port 0); `resolveOwn` fills it in.
  constructor(
    ownOrigin: string | undefined,
    private readonly extra: readonly string[],
    private readonly resolveOwn: () => string | undefined,
  ) {
    this.own = ownOrigin === undefined ? undefined : normaliseOrigin(ownOrigin);
  }

  ownOrigin(): string {
    if (this.own === undefined) {
      const resolved = this.resolveOwn();
      if (resolved === undefined) throw new Error('the server origin is not known before it listens');
      this.own = normaliseOrigin(resolved);
    }
    return this.own;
  }

  accepted(): string[] {
    return [this.ownOrigin(), ...this.extra.filter((o) => o !== this.ownOrigin())];
  }

  isAccepted(origin: string): boolean {
    return this.accepted().includes(origin);
  }

  // The shell and every page on localhost use "localhost"; anything else the server's own host.
  rpIdFor(origin: string): string {
    if (origin === SHELL_ORIGIN) return 'localhost';
    try {
      if (new URL(origin).hostname === 'localhost') return 'localhost';
    } catch {
      // Not a URL: fall through to the server's own host.
    }
    return new URL(this.ownOrigin()).hostname;
  }
}

// Origins compare as the browser writes them: scheme, host and port, no path or slash.
export function normaliseOrigin(value: string): string {
  const trimmed = value.trim().replace(/\/+$/, '');
  if (/^app:\/\//i.test(trimmed)) return trimmed.toLowerCase();
  const url = new URL(trimmed);
  return url.origin;
}
