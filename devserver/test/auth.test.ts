import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { decode } from 'cbor-x';
import { webauthnUserId } from '../src/domain/passkeys.js';
import { SoftAuthenticator, type CeremonyTweaks } from './support/softAuthenticator.js';
import {
  enrol,
  getJson,
  ORIGIN,
  PAIRING_CODE,
  postJson,
  sessionCookieFrom,
  SHELL,
  snapshot,
  startTestServer,
  tempDir,
  unlock,
  type TestServer,
} from './support/harness.js';

let server: TestServer;

beforeEach(async () => {
  server = await startTestServer();
});
afterEach(async () => {
  await server.close();
});

async function status(): Promise<{ passkeyConfigured: boolean; unlocked: boolean }> {
  return (await getJson(server, '/api/auth/status')).json();
}

async function registrationOptions(origin = ORIGIN, body: Record<string, unknown> = { pairing_code: PAIRING_CODE, device_name: 'Pixel 10' }) {
  return postJson(server, '/api/auth/register/options', body, { origin });
}

describe('passkey registration', () => {
  it('stores the passkey, opens a session behind an HttpOnly cookie and admits finance calls', async () => {
    expect(await status()).toEqual({ passkeyConfigured: false, unlocked: false });
    const options = await registrationOptions();
    expect(options.statusCode).toBe(200);
    const { options: creation, ceremonyId } = options.json();
    expect(creation.rp.id).toBe('localhost');
    expect(creation.authenticatorSelection.userVerification).toBe('required');
    expect(typeof ceremonyId).toBe('string');
    expect(Buffer.from(creation.challenge, 'base64url').length).toBeGreaterThanOrEqual(32);

    const authenticator = new SoftAuthenticator(ORIGIN);
    const verify = await postJson(server, '/api/auth/register/verify', {
      ceremony_id: ceremonyId,
      credential: authenticator.register(creation),
      device_name: 'Pixel 10',
    });
    expect(verify.statusCode).toBe(200);
    expect(verify.json()).toEqual({ verified: true });
    const setCookie = String(verify.headers['set-cookie']);
    expect(setCookie).toMatch(/^tavro_finance_session=[A-Za-z0-9_-]{43};/);
    expect(setCookie).toMatch(/HttpOnly/);
    expect(setCookie).toMatch(/Path=\//);
    expect(setCookie).toMatch(/SameSite=Lax/);
    expect(setCookie).not.toMatch(/Secure/);

    const row = server.db.prepare('SELECT id, device_name, counter FROM passkey_credentials').get();
    expect(row).toEqual({ id: authenticator.id, device_name: 'Pixel 10', counter: 0 });
    const cookie = sessionCookieFrom(verify) as string;
    expect((await getJson(server, '/api/finance/dashboard', cookie)).statusCode).toBe(200);
    expect((await getJson(server, '/api/auth/status', cookie)).json()).toEqual({ passkeyConfigured: true, unlocked: true });
    // The database keeps only a hash of the session token.
    const sessions = server.db.prepare('SELECT token_hash FROM sessions').all() as { token_hash: string }[];
    expect(sessions).toHaveLength(1);
    expect(sessions[0]?.token_hash).not.toContain(cookie);
  });

  it('makes each challenge fresh and each ceremony id different', async () => {
    const a = (await registrationOptions()).json();
    const b = (await registrationOptions()).json();
    expect(a.options.challenge).not.toBe(b.options.challenge);
    expect(a.ceremonyId).not.toBe(b.ceremonyId);
  });

  it.each([
    ['a wrong pairing code', { pairing_code: 'WRONG-CODE', device_name: 'Pixel 10' }, 403, 'The pairing code is not valid.'],
    ['a pairing code with an extra blank', { pairing_code: `${PAIRING_CODE} `, device_name: 'Pixel 10' }, 403, 'The pairing code is not valid.'],
    ['an empty pairing code', { pairing_code: '', device_name: 'Pixel 10' }, 403, 'The pairing code is not valid.'],
    ['a blank device name', { pairing_code: PAIRING_CODE, device_name: '   ' }, 400, 'Give this device a name.'],
    ['no device name', { pairing_code: PAIRING_CODE }, 400, undefined],
    ['a pairing code that is not text', { pairing_code: 12345, device_name: 'Pixel 10' }, 400, undefined],
  ])('refuses registration options with %s', async (_name, body, code, detail) => {
    const res = await registrationOptions(ORIGIN, body);
    expect(res.statusCode).toBe(code);
    const answer = res.json();
    expect(typeof answer.detail).toBe('string');
    expect(answer.detail.length).toBeGreaterThan(0);
    if (detail) expect(answer.detail).toBe(detail);
    expect(server.ceremonies.size).toBe(0);
  });

  const badRegistrations: [string, CeremonyTweaks, RegExp][] = [
    ['a foreign origin in the client data', { origin: 'https://evil.example' }, /origin/i],
    ['another relying party id', { rpId: 'evil.example' }, /RP ID hash/],
    ['a challenge from elsewhere', { challenge: Buffer.from('not the challenge').toString('base64url') }, /challenge/i],
    ['no user presence', { userPresent: false }, /user was not present/],
    ['an assertion type in place of a creation', { type: 'webauthn.get' }, /type/i],
    ['client data saying it ran in a frame of another site', { crossOrigin: true }, /crossOrigin/],
    ['client data with a cross-origin flag that is not false', { crossOrigin: 'true' }, /crossOrigin/],
  ];

  it.each(badRegistrations)('refuses a registration with %s and stores nothing', async (_name, tweaks, reason) => {
    const { options: creation, ceremonyId } = (await registrationOptions()).json();
    const res = await postJson(server, '/api/auth/register/verify', {
      ceremony_id: ceremonyId,
      credential: new SoftAuthenticator(ORIGIN).register(creation, tweaks),
      device_name: 'Pixel 10',
    });
    expect(res.statusCode).toBe(400);
    expect(res.json().detail).toMatch(reason);
    expect(res.headers['set-cookie']).toBeUndefined();
    expect(await status()).toEqual({ passkeyConfigured: false, unlocked: false });
  });

  // A security key without a PIN answers with a touch alone: present, not verified.
  it('refuses a registration with user presence but no verification: 401, nothing stored, no session', async () => {
    const { options: creation, ceremonyId } = (await registrationOptions(SHELL)).json();
    const before = snapshot(server);
    const res = await postJson(server, '/api/auth/register/verify', {
      ceremony_id: ceremonyId,
      credential: new SoftAuthenticator(SHELL).register(creation, { userVerified: false }),
      device_name: 'Pixel 10',
    }, { origin: SHELL });
    expect(res.statusCode).toBe(401);
    expect(res.json().code).toBe('USER_NOT_VERIFIED');
    expect(res.json().detail).toMatch(/did not verify you/);
    expect(res.headers['set-cookie']).toBeUndefined();
    expect(snapshot(server)).toEqual(before);
  });

  it('refuses a replayed ceremony id', async () => {
    const { options: creation, ceremonyId } = (await registrationOptions()).json();
    const authenticator = new SoftAuthenticator(ORIGIN);
    const credential = authenticator.register(creation);
    expect((await postJson(server, '/api/auth/register/verify', { ceremony_id: ceremonyId, credential })).statusCode).toBe(200);
    const replay = await postJson(server, '/api/auth/register/verify', { ceremony_id: ceremonyId, credential: new SoftAuthenticator(ORIGIN).register(creation) });
    expect(replay.statusCode).toBe(400);
    expect(replay.json().detail).toBe('This passkey request has expired or was already used. Try again.');
    expect(server.db.prepare('SELECT COUNT(*) AS n FROM passkey_credentials').get()).toEqual({ n: 1 });
  });

  it('refuses a ceremony that failed once, even with a good credential the second time', async () => {
    const { options: creation, ceremonyId } = (await registrationOptions()).json();
    const authenticator = new SoftAuthenticator(ORIGIN);
    await postJson(server, '/api/auth/register/verify', { ceremony_id: ceremonyId, credential: authenticator.register(creation, { userPresent: false }) });
    const retry = await postJson(server, '/api/auth/register/verify', { ceremony_id: ceremonyId, credential: authenticator.register(creation) });
    expect(retry.statusCode).toBe(400);
    expect(await status()).toEqual({ passkeyConfigured: false, unlocked: false });
  });

  it('refuses an expired ceremony', async () => {
    const { options: creation, ceremonyId } = (await registrationOptions()).json();
    server.clock.advance(5 * 60 * 1000 + 1);
    const res = await postJson(server, '/api/auth/register/verify', { ceremony_id: ceremonyId, credential: new SoftAuthenticator(ORIGIN).register(creation) });
    expect(res.statusCode).toBe(400);
    expect(res.json().detail).toMatch(/expired/);
  });

  it('accepts a ceremony just inside its lifetime', async () => {
    const { options: creation, ceremonyId } = (await registrationOptions()).json();
    server.clock.advance(5 * 60 * 1000 - 1000);
    const res = await postJson(server, '/api/auth/register/verify', { ceremony_id: ceremonyId, credential: new SoftAuthenticator(ORIGIN).register(creation) });
    expect(res.statusCode).toBe(200);
  });

  it('runs the whole ceremony for the shell origin with the relying party "localhost"', async () => {
    const { options: creation, ceremonyId } = (await registrationOptions(SHELL)).json();
    expect(creation.rp.id).toBe('localhost');
    const authenticator = new SoftAuthenticator(SHELL);
    const res = await postJson(server, '/api/auth/register/verify', { ceremony_id: ceremonyId, credential: authenticator.register(creation) }, { origin: SHELL });
    expect(res.statusCode).toBe(200);
    expect(res.headers['access-control-allow-origin']).toBe(SHELL);
    expect(res.headers['access-control-allow-credentials']).toBe('true');
    // The ceremony is bound to the shell's origin: a page origin in the client data fails.
    const again = (await registrationOptions(SHELL)).json();
    const wrong = await postJson(server, '/api/auth/register/verify', { ceremony_id: again.ceremonyId, credential: new SoftAuthenticator(ORIGIN).register(again.options) }, { origin: SHELL });
    expect(wrong.statusCode).toBe(400);
  });

  it('uses the server origin for a request without an Origin header', async () => {
    const res = await server.app.inject({
      method: 'POST',
      url: '/api/auth/register/options',
      headers: { 'content-type': 'application/json' },
      payload: { pairing_code: PAIRING_CODE, device_name: 'curl' },
    });
    expect(res.statusCode).toBe(200);
    const { options: creation, ceremonyId } = res.json();
    const ok = await postJson(server, '/api/auth/register/verify', { ceremony_id: ceremonyId, credential: new SoftAuthenticator(ORIGIN).register(creation) }, {});
    expect(ok.statusCode).toBe(200);
  });
});

describe('passkey authentication', () => {
  it('refuses to start while no passkey is registered', async () => {
    const res = await server.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', headers: { origin: ORIGIN } });
    expect(res.statusCode).toBe(409);
    expect(res.json().detail).toMatch(/No passkey/);
  });

  it('unlocks with the registered passkey, lists it and advances its counter', async () => {
    const { authenticator } = await enrol(server);
    const res = await server.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', headers: { origin: ORIGIN } });
    const { options } = res.json();
    expect(options.rpId).toBe('localhost');
    expect(options.userVerification).toBe('required');
    expect(options.allowCredentials).toEqual([{ id: authenticator.id, type: 'public-key', transports: ['internal'] }]);
    const cookie = await unlock(server, authenticator);
    expect((await getJson(server, '/api/finance/categories', cookie)).statusCode).toBe(200);
    expect(server.db.prepare('SELECT counter FROM passkey_credentials').get()).toEqual({ counter: 1 });
  });

  const badAssertions: [string, CeremonyTweaks, RegExp][] = [
    ['a foreign origin', { origin: 'https://evil.example' }, /origin/i],
    ['another relying party id', { rpId: 'evil.example' }, /RP ID hash/],
    ['a bad signature', { corruptSignature: true }, /signature|verification/i],
    ['no user presence', { userPresent: false }, /User not present/],
    ['a stale challenge', { challenge: Buffer.from('old challenge').toString('base64url') }, /challenge/i],
    ['a creation type', { type: 'webauthn.create' }, /type/i],
    ['client data saying it ran in a frame of another site', { crossOrigin: true }, /crossOrigin/],
  ];

  it.each(badAssertions)('refuses an assertion with %s and opens no session', async (_name, tweaks, reason) => {
    const { authenticator } = await enrol(server);
    const { options, ceremonyId } = (await server.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', headers: { origin: ORIGIN } })).json();
    const before = server.db.prepare('SELECT COUNT(*) AS n FROM sessions').get();
    const res = await postJson(server, '/api/auth/authenticate/verify', { ceremony_id: ceremonyId, credential: authenticator.authenticate(options, tweaks) });
    expect(res.statusCode).toBe(401);
    expect(res.json().detail).toMatch(reason);
    expect(res.headers['set-cookie']).toBeUndefined();
    expect(server.db.prepare('SELECT COUNT(*) AS n FROM sessions').get()).toEqual(before);
  });

  it('refuses an assertion with user presence but no verification: 401, counter and sessions unchanged', async () => {
    const { authenticator } = await enrol(server, SHELL);
    const { options, ceremonyId } = (await server.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', headers: { origin: SHELL } })).json();
    const before = snapshot(server);
    const res = await postJson(server, '/api/auth/authenticate/verify', { ceremony_id: ceremonyId, credential: authenticator.authenticate(options, { userVerified: false }) }, { origin: SHELL });
    expect(res.statusCode).toBe(401);
    expect(res.json().code).toBe('USER_NOT_VERIFIED');
    expect(res.headers['set-cookie']).toBeUndefined();
    expect(snapshot(server)).toEqual(before);
    // The same passkey, verified, still unlocks: nothing was used up.
    await unlock(server, authenticator, SHELL);
  });

  it('refuses a passkey it does not know', async () => {
    await enrol(server);
    const { options, ceremonyId } = (await server.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', headers: { origin: ORIGIN } })).json();
    const stranger = new SoftAuthenticator(ORIGIN);
    const res = await postJson(server, '/api/auth/authenticate/verify', { ceremony_id: ceremonyId, credential: stranger.authenticate(options) });
    expect(res.statusCode).toBe(400);
    expect(res.json().detail).toBe('This passkey is not registered with the finance server.');
  });

  it('refuses a replayed assertion, an expired ceremony and a registration ceremony id', async () => {
    const { authenticator } = await enrol(server);
    const start = async () => (await server.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', headers: { origin: ORIGIN } })).json();

    const first = await start();
    const credential = authenticator.authenticate(first.options);
    expect((await postJson(server, '/api/auth/authenticate/verify', { ceremony_id: first.ceremonyId, credential })).statusCode).toBe(200);
    const replay = await postJson(server, '/api/auth/authenticate/verify', { ceremony_id: first.ceremonyId, credential });
    expect(replay.statusCode).toBe(400);

    const late = await start();
    server.clock.advance(10 * 60 * 1000);
    expect((await postJson(server, '/api/auth/authenticate/verify', { ceremony_id: late.ceremonyId, credential: authenticator.authenticate(late.options) })).statusCode).toBe(400);

    const registration = (await registrationOptions()).json();
    const crossed = await postJson(server, '/api/auth/authenticate/verify', { ceremony_id: registration.ceremonyId, credential: authenticator.authenticate(registration.options) });
    expect(crossed.statusCode).toBe(400);
  });

  it('refuses a signature counter that went backwards (a cloned passkey)', async () => {
    const { authenticator } = await enrol(server);
    await unlock(server, authenticator);
    await unlock(server, authenticator);
    const { options, ceremonyId } = (await server.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', headers: { origin: ORIGIN } })).json();
    const res = await postJson(server, '/api/auth/authenticate/verify', { ceremony_id: ceremonyId, credential: authenticator.authenticate(options, { counter: 1 }) });
    expect(res.statusCode).toBe(401);
  });
});

describe('sessions and lock', () => {
  const financeCalls: [string, string][] = [
    ['GET', '/api/finance/dashboard'],
    ['GET', '/api/finance/categories'],
    ['GET', '/api/finance/transactions/review'],
    ['POST', '/api/finance/transactions/1/classify'],
    ['POST', '/api/finance/starling/sync'],
    ['GET', '/api/finance/reports/profit-and-loss'],
    ['GET', '/api/finance/reports/trial-balance'],
    ['GET', '/api/finance/reports/balance-sheet'],
    ['POST', '/api/finance/documents/bank-transaction/1'],
  ];

  async function call(method: string, url: string, cookie?: string) {
    return server.app.inject({
      method: method as 'GET' | 'POST',
      url,
      headers: method === 'POST' ? { 'content-type': 'application/json', origin: ORIGIN } : {},
      payload: method === 'POST' ? JSON.stringify({ category_id: 1, remember_counterparty: false }) : undefined,
      cookies: cookie ? { tavro_finance_session: cookie } : {},
    });
  }

  it.each(financeCalls)('refuses %s %s without a session, with a forged cookie and after lock', async (method, url) => {
    const before = server.db.prepare('SELECT COUNT(*) AS n FROM bank_transactions WHERE category_id IS NULL').get();
    for (const cookie of [undefined, 'forged-token-value']) {
      const res = await call(method, url, cookie);
      expect(res.statusCode).toBe(401);
      expect(res.json().detail).toBe('Tavro Finance is locked. Unlock with your passkey.');
    }
    const { cookie } = await enrol(server);
    const lock = await server.app.inject({ method: 'POST', url: '/api/auth/lock', headers: { origin: ORIGIN }, cookies: { tavro_finance_session: cookie } });
    expect(lock.statusCode).toBe(200);
    expect(String(lock.headers['set-cookie'])).toMatch(/tavro_finance_session=;/);
    const after = await call(method, url, cookie);
    expect(after.statusCode).toBe(401);
    expect(server.db.prepare('SELECT COUNT(*) AS n FROM bank_transactions WHERE category_id IS NULL').get()).toEqual(before);
  });

  it('ends a session after its lifetime', async () => {
    const { cookie } = await enrol(server);
    expect((await getJson(server, '/api/finance/dashboard', cookie)).statusCode).toBe(200);
    server.clock.advance(12 * 60 * 60 * 1000 + 1);
    expect((await getJson(server, '/api/finance/dashboard', cookie)).statusCode).toBe(401);
  });

  it('locks only the session that asked; another device stays unlocked', async () => {
    const a = await enrol(server);
    const b = await enrol(server);
    await server.app.inject({ method: 'POST', url: '/api/auth/lock', cookies: { tavro_finance_session: a.cookie } });
    expect((await getJson(server, '/api/finance/dashboard', a.cookie)).statusCode).toBe(401);
    expect((await getJson(server, '/api/finance/dashboard', b.cookie)).statusCode).toBe(200);
  });

  it('answers a lock without a session as done', async () => {
    const res = await server.app.inject({ method: 'POST', url: '/api/auth/lock', headers: { origin: SHELL } });
    expect(res.statusCode).toBe(200);
  });
});

describe('CORS', () => {
  it('admits preflights from accepted origins with credentials', async () => {
    for (const origin of [SHELL, ORIGIN]) {
      const res = await server.app.inject({
        method: 'OPTIONS',
        url: '/api/finance/transactions/5/classify',
        headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type' },
      });
      expect(res.statusCode).toBe(204);
      expect(res.headers['access-control-allow-origin']).toBe(origin);
      expect(res.headers['access-control-allow-credentials']).toBe('true');
      expect(String(res.headers['access-control-allow-methods'])).toContain('POST');
      expect(String(res.headers['access-control-allow-headers']).toLowerCase()).toContain('content-type');
    }
  });

  it('refuses preflights and requests from an unknown origin before anything runs', async () => {
    const evil = 'https://evil.example';
    const preflight = await server.app.inject({
      method: 'OPTIONS',
      url: '/api/auth/register/options',
      headers: { origin: evil, 'access-control-request-method': 'POST' },
    });
    expect(preflight.statusCode).toBe(403);
    expect(preflight.headers['access-control-allow-origin']).toBeUndefined();

    const { cookie } = await enrol(server);
    const sync = await server.app.inject({ method: 'POST', url: '/api/finance/starling/sync', headers: { origin: evil }, cookies: { tavro_finance_session: cookie } });
    expect(sync.statusCode).toBe(403);
    expect(sync.json().detail).toBe('This origin may not use the finance server.');
    expect(sync.headers['access-control-allow-origin']).toBeUndefined();
    expect(server.db.prepare('SELECT sync_count FROM bank_feed_state').get()).toEqual({ sync_count: 0 });

    const lock = await server.app.inject({ method: 'POST', url: '/api/auth/lock', headers: { origin: evil }, cookies: { tavro_finance_session: cookie } });
    expect(lock.statusCode).toBe(403);
    expect((await getJson(server, '/api/finance/dashboard', cookie)).statusCode).toBe(200);

    // An origin that merely starts like an accepted one is not accepted.
    const lookalike = await server.app.inject({ method: 'GET', url: '/api/finance/dashboard', headers: { origin: 'http://localhost:87870' }, cookies: { tavro_finance_session: cookie } });
    expect(lookalike.statusCode).toBe(403);
  });

  it('answers health and status to anyone, without granting credentials to strangers', async () => {
    const health = await server.app.inject({ method: 'GET', url: '/api/health', headers: { origin: 'https://evil.example' } });
    expect(health.statusCode).toBe(200);
    expect(health.headers['access-control-allow-origin']).toBe('*');
    expect(health.headers['access-control-allow-credentials']).toBeUndefined();
    const statusRes = await server.app.inject({ method: 'GET', url: '/api/auth/status', headers: { origin: 'https://evil.example' } });
    expect(statusRes.statusCode).toBe(200);
    expect(statusRes.json()).toHaveProperty('passkeyConfigured', false);
    expect(statusRes.headers['access-control-allow-credentials']).toBeUndefined();
  });

  it('takes extra origins from the settings and then drops the default shell origin', async () => {
    const other = await startTestServer({ origins: ['https://books.tavro.example'] });
    try {
      const ok = await other.app.inject({ method: 'OPTIONS', url: '/api/auth/lock', headers: { origin: 'https://books.tavro.example', 'access-control-request-method': 'POST' } });
      expect(ok.statusCode).toBe(204);
      const shell = await other.app.inject({ method: 'OPTIONS', url: '/api/auth/lock', headers: { origin: SHELL, 'access-control-request-method': 'POST' } });
      expect(shell.statusCode).toBe(403);
      const own = await other.app.inject({ method: 'OPTIONS', url: '/api/auth/lock', headers: { origin: ORIGIN, 'access-control-request-method': 'POST' } });
      expect(own.statusCode).toBe(204);
    } finally {
      await other.close();
    }
  });
});

describe('relying party id', () => {
  it('is "localhost" for the shell and localhost pages, and the server host otherwise', async () => {
    const hosted = await startTestServer({
      publicOrigin: 'https://finance.tavro.example',
      origins: [SHELL, 'https://finance.tavro.example:8443', 'http://localhost:5173'],
    });
    try {
      const rpFor = async (origin: string) =>
        (await postJson(hosted, '/api/auth/register/options', { pairing_code: PAIRING_CODE, device_name: 'x' }, { origin })).json().options.rp.id;
      expect(await rpFor(SHELL)).toBe('localhost');
      expect(await rpFor('http://localhost:5173')).toBe('localhost');
      expect(await rpFor('https://finance.tavro.example')).toBe('finance.tavro.example');
      expect(await rpFor('https://finance.tavro.example:8443')).toBe('finance.tavro.example');
    } finally {
      await hosted.close();
    }
  });
});

describe('over HTTPS', () => {
  it('sets the session cookie SameSite=None and Secure', async () => {
    const dir = tempDir('tls');
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost'], { stdio: 'ignore' });
    const secure = await startTestServer({ tls: { key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, publicOrigin: 'https://localhost:8443' });
    try {
      const authenticator = new SoftAuthenticator(SHELL);
      const { options, ceremonyId } = (await postJson(secure, '/api/auth/register/options', { pairing_code: PAIRING_CODE, device_name: 'Shell' }, { origin: SHELL })).json();
      const res = await postJson(secure, '/api/auth/register/verify', { ceremony_id: ceremonyId, credential: authenticator.register(options) }, { origin: SHELL });
      expect(res.statusCode).toBe(200);
      const setCookie = String(res.headers['set-cookie']);
      expect(setCookie).toMatch(/SameSite=None/);
      expect(setCookie).toMatch(/Secure/);
      expect(setCookie).toMatch(/HttpOnly/);
    } finally {
      await secure.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('request log', () => {
  it('writes one line per request with method, path and status, and never a secret', async () => {
    const { authenticator, cookie } = await enrol(server);
    await unlock(server, authenticator);
    await getJson(server, '/api/finance/dashboard?token=abc', cookie);
    await postJson(server, '/api/push/subscribe', { pairing_code: PAIRING_CODE });
    const log = server.logLines.join('\n');
    for (const line of server.logLines) expect(line).toMatch(/^(GET|POST|OPTIONS|HEAD) \/\S* \d{3} \d+ms$/);
    expect(server.logLines.some((l) => /^GET \/api\/finance\/dashboard 200 \d+ms$/.test(l))).toBe(true);
    expect(log).not.toContain(PAIRING_CODE);
    expect(log).not.toContain(cookie);
    expect(log).not.toContain('token=abc');
    expect(server.logLines.filter((l) => l.startsWith('POST /api/auth/register/'))).toHaveLength(2);
  });
});

describe('passkeys stored by earlier versions of the server', () => {
  // The COSE key from the authenticator's registration, as the first versions stored it.
  function coseKeyOf(authenticator: SoftAuthenticator): Buffer {
    const userId = Buffer.from(webauthnUserId(server.db)).toString('base64url');
    const attestation = authenticator.register({ challenge: 'AA', rp: { id: 'localhost' }, user: { id: userId } });
    const object = decode(Buffer.from((attestation.response as { attestationObject: string }).attestationObject, 'base64url')) as {
      authData: Uint8Array;
    };
    const authData = Buffer.from(object.authData);
    const idLength = authData.readUInt16BE(53);
    return authData.subarray(55 + idLength);
  }

  it('are stored as the COSE key the authenticator sent', async () => {
    const { authenticator } = await enrol(server);
    const stored = server.db.prepare('SELECT public_key FROM passkey_credentials').get() as { public_key: Buffer };
    expect(stored.public_key.equals(coseKeyOf(authenticator))).toBe(true);
  });

  it.each([
    ['as PEM (the versions verifying with fido2-lib)', (cose: Buffer) => Buffer.from(pemOf(cose))],
    ['as COSE (the first versions)', (cose: Buffer) => cose],
  ])('still unlock when stored %s', async (_name, storedForm) => {
    const { authenticator } = await enrol(server);
    server.db.prepare('UPDATE passkey_credentials SET public_key = ?').run(storedForm(coseKeyOf(authenticator)));
    const cookie = await unlock(server, authenticator);
    expect((await getJson(server, '/api/finance/categories', cookie)).statusCode).toBe(200);
    // A key that does not match still fails: the stored form is really read.
    server.db.prepare('UPDATE passkey_credentials SET public_key = ?').run(storedForm(coseKeyOf(new SoftAuthenticator(ORIGIN))));
    await expect(unlock(server, authenticator)).rejects.toThrow(/401/);
  });
});

// The SubjectPublicKeyInfo PEM of a P-256 COSE key, as the PEM-keeping versions wrote it.
function pemOf(cose: Buffer): string {
  const key = decode(cose) as Map<number, Uint8Array> | Record<string, Uint8Array>;
  const get = (label: number) => Buffer.from((key instanceof Map ? key.get(label) : key[String(label)]) as Uint8Array).toString('base64url');
  return crypto.createPublicKey({ key: { kty: 'EC', crv: 'P-256', x: get(-2), y: get(-3) }, format: 'jwk' }).export({ type: 'spki', format: 'pem' }).toString();
}
