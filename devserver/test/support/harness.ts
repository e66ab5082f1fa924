import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import type { LightMyRequestResponse } from 'fastify';
import { afterAll } from 'vitest';
import { build, type BuildOptions, type TavroServer } from '../../src/app.js';
import { openBooks } from '../../src/domain/dataDir.js';
import { SoftAuthenticator } from './softAuthenticator.js';

export const ORIGIN = 'http://localhost:8787';
export const SHELL = 'app://localhost';
export const PAIRING_CODE = 'TEST-PAIR-2026';
// A fixed "now" so the demo books, the VAT window and every date are the same each run.
export const START = new Date('2026-12-01T10:00:00.000Z');

export interface TestClock {
  now: () => Date;
  advance(ms: number): void;
}

export function testClock(start = START): TestClock {
  let t = start.getTime();
  return { now: () => new Date(t), advance: (ms) => void (t += ms) };
}

export function tempDir(prefix: string): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tavro-${prefix}-`));
}

// Seeding the demo books takes a while; each test file seeds them once and every
// server starts from a copy.
let template: string | undefined;

function seededDataDir(): string {
  if (!template) {
    template = tempDir('template');
    const books = openBooks(template, { reset: false, now: START });
    books.db.close();
  }
  const dir = tempDir('data');
  fs.cpSync(template, dir, { recursive: true });
  return dir;
}

afterAll(() => {
  if (template) fs.rmSync(template, { recursive: true, force: true });
  template = undefined;
});

export interface TestServer extends TavroServer {
  clock: TestClock;
  dataDir: string;
  logLines: string[];
  close(): Promise<void>;
}

export async function startTestServer(options: Partial<BuildOptions> = {}): Promise<TestServer> {
  const dataDir = options.dataDir ?? seededDataDir();
  const staticDir = options.staticDir ?? tempDir('static');
  const clock = testClock();
  const logLines: string[] = [];
  const server = await build({
    pairingCode: PAIRING_CODE,
    publicOrigin: ORIGIN,
    now: clock.now,
    log: (line) => logLines.push(line),
    ...options,
    dataDir,
    staticDir,
  });
  return {
    ...server,
    clock,
    dataDir,
    logLines,
    async close() {
      await server.app.close();
      fs.rmSync(dataDir, { recursive: true, force: true });
      if (!options.staticDir) fs.rmSync(staticDir, { recursive: true, force: true });
    },
  };
}

export function sessionCookieFrom(res: LightMyRequestResponse): string | undefined {
  const cookie = res.cookies.find((c) => c.name === 'tavro_finance_session');
  return cookie && cookie.value !== '' ? cookie.value : undefined;
}

export interface Enrolled {
  authenticator: SoftAuthenticator;
  cookie: string;
}

export async function postJson(
  server: TavroServer,
  url: string,
  body: unknown,
  headers: Record<string, string> = {},
): Promise<LightMyRequestResponse> {
  return server.app.inject({
    method: 'POST',
    url,
    headers: { 'content-type': 'application/json', origin: ORIGIN, ...headers },
    payload: JSON.stringify(body),
  });
}

// Enrols a fresh software authenticator the way the client does and returns the
// session cookie the verify call set.
export async function enrol(server: TavroServer, origin = ORIGIN): Promise<Enrolled> {
  const authenticator = new SoftAuthenticator(origin);
  const options = await postJson(server, '/api/auth/register/options', { pairing_code: PAIRING_CODE, device_name: 'Test laptop' }, { origin });
  if (options.statusCode !== 200) throw new Error(`register options: ${options.statusCode} ${options.body}`);
  const { options: creation, ceremonyId } = options.json();
  const verify = await postJson(
    server,
    '/api/auth/register/verify',
    { ceremony_id: ceremonyId, credential: authenticator.register(creation), device_name: 'Test laptop' },
    { origin },
  );
  if (verify.statusCode !== 200) throw new Error(`register verify: ${verify.statusCode} ${verify.body}`);
  const cookie = sessionCookieFrom(verify);
  if (!cookie) throw new Error('register verify set no session cookie');
  return { authenticator, cookie };
}

export async function unlock(server: TavroServer, authenticator: SoftAuthenticator, origin = ORIGIN): Promise<string> {
  const options = await server.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', headers: { origin } });
  if (options.statusCode !== 200) throw new Error(`authenticate options: ${options.statusCode} ${options.body}`);
  const { options: request, ceremonyId } = options.json();
  const verify = await postJson(server, '/api/auth/authenticate/verify', { ceremony_id: ceremonyId, credential: authenticator.authenticate(request) }, { origin });
  if (verify.statusCode !== 200) throw new Error(`authenticate verify: ${verify.statusCode} ${verify.body}`);
  const cookie = sessionCookieFrom(verify);
  if (!cookie) throw new Error('authenticate verify set no session cookie');
  return cookie;
}

export async function getJson(server: TavroServer, url: string, cookie?: string): Promise<LightMyRequestResponse> {
  return server.app.inject({ method: 'GET', url, cookies: cookie ? { tavro_finance_session: cookie } : {} });
}

// Every row of every table, for "the database is unchanged" checks.
export function snapshot(server: TavroServer): Record<string, unknown[]> {
  const tables = server.db
    .prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")
    .all() as { name: string }[];
  const out: Record<string, unknown[]> = {};
  for (const { name } of tables) out[name] = server.db.prepare(`SELECT * FROM "${name}" ORDER BY rowid`).all();
  return out;
}

export function filesUnder(dir: string): string[] {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).map(String).sort();
}
