import crypto from 'node:crypto';
import type { Db } from './db.js';
import { getMeta, setMeta } from './db.js';

export interface StoredCredential {
  id: string;
  publicKey: Uint8Array<ArrayBuffer>;
  counter: number;
  transports: string[];
  deviceName: string;
}

interface CredentialRow {
  id: string;
  public_key: Buffer;
  counter: number;
  transports: string;
  device_name: string;
}

function toCredential(row: CredentialRow): StoredCredential {
  return {
    id: row.id,
    publicKey: new Uint8Array(row.public_key),
    counter: row.counter,
    transports: JSON.parse(row.transports) as string[],
    deviceName: row.device_name,
  };
}

export function listCredentials(db: Db): StoredCredential[] {
  return (
    db.prepare('SELECT id, public_key, counter, transports, device_name FROM passkey_credentials ORDER BY created_at').all() as CredentialRow[]
  ).map(toCredential);
}

export function findCredential(db: Db, id: string): StoredCredential | undefined {
  const row = db
    .prepare('SELECT id, public_key, counter, transports, device_name FROM passkey_credentials WHERE id = ?')
    .get(id) as CredentialRow | undefined;
  return row ? toCredential(row) : undefined;
}

export function hasCredentials(db: Db): boolean {
  return db.prepare('SELECT 1 FROM passkey_credentials LIMIT 1').get() !== undefined;
}

export function saveCredential(db: Db, credential: StoredCredential, at: Date): void {
  db.prepare(
    `INSERT INTO passkey_credentials (id, public_key, counter, transports, device_name, created_at)
     VALUES (?, ?, ?, ?, ?, ?)`,
  ).run(
    credential.id,
    Buffer.from(credential.publicKey),
    credential.counter,
    JSON.stringify(credential.transports),
    credential.deviceName,
    at.toISOString(),
  );
}

// Moves the signature counter forward only. Two assertions verified at the same time
// both start from the counter read before either was written; the one that writes
// second must not set it back. Answers false when the stored counter has already
// reached `counter`, so the caller refuses that assertion. An authenticator that keeps
// no counter sends 0 every time, and 0 after 0 is a use like any other.
export function recordCredentialUse(db: Db, id: string, counter: number, at: Date): boolean {
  const result = db
    .prepare('UPDATE passkey_credentials SET counter = @counter, last_used_at = @at WHERE id = @id AND (counter < @counter OR (counter = 0 AND @counter = 0))')
    .run({ counter, at: at.toISOString(), id });
  return result.changes === 1;
}

// Every enrolled device signs in as the one finance user; its handle is made once.
export function webauthnUserId(db: Db): Uint8Array<ArrayBuffer> {
  let value = getMeta(db, 'webauthn_user_id');
  if (!value) {
    value = crypto.randomBytes(16).toString('base64url');
    setMeta(db, 'webauthn_user_id', value);
  }
  return new Uint8Array(Buffer.from(value, 'base64url'));
}

export type CeremonyKind = 'registration' | 'authentication';

export interface Ceremony {
  kind: CeremonyKind;
  challenge: string;
  origin: string;
  rpId: string;
  deviceName: string | null;
  expiresAt: number;
}

// Pending ceremonies live in memory only: each id is handed out once, used once and
// forgotten, and a restart simply makes the user press the button again. Anyone may
// open an authentication ceremony, so their number is capped: when the store is full
// the oldest pending one gives way, and its verify is answered as an expired request.
export class CeremonyStore {
  // Kept in the order they were opened, which is also the order in which they expire.
  private readonly pending = new Map<string, Ceremony>();

  constructor(
    private readonly ttlMs: number,
    private readonly now: () => Date,
    private readonly maxPending: number,
  ) {}

  open(ceremony: Omit<Ceremony, 'expiresAt'>): string {
    this.prune();
    while (this.pending.size >= this.maxPending) this.dropOldest();
    const id = crypto.randomBytes(32).toString('base64url');
    this.pending.set(id, { ...ceremony, expiresAt: this.now().getTime() + this.ttlMs });
    return id;
  }

  // Takes the ceremony out whatever happens next, so a replay finds nothing.
  take(id: unknown, kind: CeremonyKind): Ceremony | undefined {
    if (typeof id !== 'string') return undefined;
    const ceremony = this.pending.get(id);
    if (!ceremony) return undefined;
    this.pending.delete(id);
    if (ceremony.kind !== kind || ceremony.expiresAt <= this.now().getTime()) return undefined;
    return ceremony;
  }

  get size(): number {
    return this.pending.size;
  }

  // Stops at the first ceremony still alive: everything after it was opened later.
  private prune(): void {
    const now = this.now().getTime();
    for (const [id, ceremony] of this.pending) {
      if (ceremony.expiresAt > now) return;
      this.pending.delete(id);
    }
  }

  private dropOldest(): void {
    const oldest = this.pending.keys().next();
    if (!oldest.done) this.pending.delete(oldest.value);
  }
}
