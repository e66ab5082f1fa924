import crypto from 'node:crypto';
import fs from 'node:fs';
import type { Db } from './db.js';

// Sessions are stored by the SHA-256 of their token, so the database never holds a
// cookie value that could be replayed.
function tokenHash(token: string): string {
  return crypto.createHash('sha256').update(token).digest('hex');
}

export function openSession(db: Db, credentialId: string, now: Date, ttlMs: number): string {
  const token = crypto.randomBytes(32).toString('base64url');
  db.prepare('DELETE FROM sessions WHERE expires_at <= ?').run(now.toISOString());
  db.prepare('INSERT INTO sessions (token_hash, credential_id, created_at, expires_at) VALUES (?, ?, ?, ?)').run(
    tokenHash(token),
    credentialId,
    now.toISOString(),
    new Date(now.getTime() + ttlMs).toISOString(),
  );
  return token;
}

export function sessionIsOpen(db: Db, token: string | undefined, now: Date): boolean {
  if (!token) return false;
  const row = db.prepare('SELECT expires_at FROM sessions WHERE token_hash = ?').get(tokenHash(token)) as
    | { expires_at: string }
    | undefined;
  return row !== undefined && row.expires_at > now.toISOString();
}

export function closeSession(db: Db, token: string | undefined): void {
  if (token) db.prepare('DELETE FROM sessions WHERE token_hash = ?').run(tokenHash(token));
}

// Hashing both sides first gives equal lengths, so the comparison takes the same time
// whatever was typed.
export function pairingCodeMatches(expected: string, given: unknown): boolean {
  if (typeof given !== 'string') return false;
  const a = crypto.createHash('sha256').update(expected).digest();
  const b = crypto.createHash('sha256').update(given).digest();
  return crypto.timingSafeEqual(a, b);
}

// Letters and digits that cannot be mistaken for one another when read aloud or typed.
const pairingAlphabet = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';

export function generatePairingCode(): string {
  const chars: string[] = [];
  for (let i = 0; i < 8; i += 1) chars.push(pairingAlphabet[crypto.randomInt(pairingAlphabet.length)] as string);
  return `${chars.slice(0, 4).join('')}-${chars.slice(4).join('')}`;
}

export interface PairingCode {
  code: string;
  generated: boolean;
}

// A code given at start wins and is not stored; otherwise the code kept in the data
// directory is reused, so repeated demo runs keep the same code.
export function resolvePairingCode(file: string, given: string | undefined): PairingCode {
  if (given !== undefined) return { code: given, generated: false };
  try {
    const stored = fs.readFileSync(file, 'utf8').trim();
    if (stored !== '') return { code: stored, generated: true };
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code !== 'ENOENT') throw error;
  }
  const code = generatePairingCode();
  fs.writeFileSync(file, `${code}\n`, { mode: 0o600 });
  return { code, generated: true };
}
