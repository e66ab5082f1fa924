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

export interface CeremonyLimits {
  // Pending ceremonies of one client address; its oldest gives way beyond it.
  perClient: number;
  // Pending ceremonies of all clients together; beyond it new ones are refused.
  total: number;
}

export const DEFAULT_CEREMONY_LIMITS: CeremonyLimits = { perClient: 8, total: 10_000 };

// Thrown when every place for a pending ceremony is taken by clients that are not full.
export class CeremoniesFullError extends Error {}

interface Pending extends Ceremony {
  client: string;
}

// Pending ceremonies live in memory only: each id is handed out once, used once and
// forgotten, and a restart simply makes the user press the button again. Anyone may
// open an authentication ceremony, so their number is capped per client address: a
// client past its cap pushes out its own oldest ceremony, never another client's. The
// total is bounded too, for memory; when it is reached, new ceremonies are refused
// until pending ones are used or expire, and the ceremonies already open stay.
export class CeremonyStore {
  // Kept in the order they were opened, which is also the order in which they expire.
  private readonly pending = new Map<string, Pending>();
  // Each client's pending ids, oldest first.
  private readonly byClient = new Map<string, string[]>();

  constructor(
    private readonly ttlMs: number,
    private readonly now: () => Date,
    private readonly limits: CeremonyLimits,
  ) {}

  open(client: string, ceremony: Omit<Ceremony, 'expiresAt'>): string {
    this.prune();
    const own = this.byClient.get(client) ?? [];
    for (const oldest of own.slice(0, Math.max(0, own.length - this.limits.perClient + 1))) this.forget(oldest);
    if (this.pending.size >= this.limits.total) throw new CeremoniesFullError();
    const id = crypto.randomBytes(32).toString('base64url');
    this.pending.set(id, { ...ceremony, client, expiresAt: this.now().getTime() + this.ttlMs });
    this.byClient.set(client, [...(this.byClient.get(client) ?? []), id]);
    return id;
  }

  // Takes the ceremony out whatever happens next, so a replay finds nothing.
  take(id: unknown, kind: CeremonyKind): Ceremony | undefined {
    if (typeof id !== 'string') return undefined;
    const ceremony = this.pending.get(id);
    if (!ceremony) return undefined;
    this.forget(id);
    if (ceremony.kind !== kind || ceremony.expiresAt <= this.now().getTime()) return undefined;
    const { client: _client, ...rest } = ceremony;
    return rest;
  }

  get size(): number {
    return this.pending.size;
  }

  // Stops at the first ceremony still alive: everything after it was opened later.
  private prune(): void {
    const now = this.now().getTime();
    for (const [id, ceremony] of this.pending) {
      if (ceremony.expiresAt > now) return;
      this.forget(id);
    }
  }

  private forget(id: string): void {
    const ceremony = this.pending.get(id);
    if (!ceremony) return;
    this.pending.delete(id);
    const own = (this.byClient.get(ceremony.client) ?? []).filter((other) => other !== id);
    if (own.length === 0) this.byClient.delete(ceremony.client);
    else this.byClient.set(ceremony.client, own);
  }
}

export interface EnrolledDevice {
  id: string;
  deviceName: string;
  createdAt: string;
  lastUsedAt: string | null;
}

export function listEnrolledDevices(db: Db): EnrolledDevice[] {
  return (
    db.prepare('SELECT id, device_name, created_at, last_used_at FROM passkey_credentials ORDER BY created_at').all() as {
      id: string;
      device_name: string;
      created_at: string;
      last_used_at: string | null;
    }[]
  ).map((row) => ({ id: row.id, deviceName: row.device_name, createdAt: row.created_at, lastUsedAt: row.last_used_at }));
}

// Removes a device's passkey and ends the sessions it opened, in one transaction: its
// next unlock is refused, and a window it left unlocked is locked at its next call.
export function revokeCredential(db: Db, id: string): EnrolledDevice | undefined {
  return db.transaction(() => {
    const device = listEnrolledDevices(db).find((d) => d.id === id);
    if (!device) return undefined;
    db.prepare('DELETE FROM sessions WHERE credential_id = ?').run(id);
    db.prepare('DELETE FROM passkey_credentials WHERE id = ?').run(id);
    return device;
  })();
}
