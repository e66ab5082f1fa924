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

export function recordCredentialUse(db: Db, id: string, counter: number, at: Date): void {
  db.prepare('UPDATE passkey_credentials SET counter = ?, last_used_at = ? WHERE id = ?').run(counter, at.toISOString(), id);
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
// forgotten, and a restart simply makes the user press the button again.
export class CeremonyStore {
  private readonly pending = new Map<string, Ceremony>();

  constructor(
    private readonly ttlMs: number,
    private readonly now: () => Date,
  ) {}

  open(ceremony: Omit<Ceremony, 'expiresAt'>): string {
    this.prune();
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

  private prune(): void {
    const now = this.now().getTime();
    for (const [id, ceremony] of this.pending) if (ceremony.expiresAt <= now) this.pending.delete(id);
  }
}
