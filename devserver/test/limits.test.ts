import { afterEach, describe, expect, it } from 'vitest';
import { subscriptionBody } from './support/bodies.js';
import { SoftAuthenticator } from './support/softAuthenticator.js';
import { enrol, ORIGIN, PAIRING_CODE, sessionCookieFrom, startTestServer, unlock, type TestServer } from './support/harness.js';

let server: TestServer | undefined;
afterEach(async () => {
  await server?.close();
  server = undefined;
});

async function authenticationOptions(s: TestServer): Promise<{ options: { challenge: string }; ceremonyId: string }> {
  const res = await s.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', headers: { origin: ORIGIN } });
  expect(res.statusCode, res.body).toBe(200);
  return res.json();
}

function verifyAssertion(s: TestServer, ceremonyId: string, credential: Record<string, unknown>) {
  return s.app.inject({
    method: 'POST',
    url: '/api/auth/authenticate/verify',
    headers: { origin: ORIGIN, 'content-type': 'application/json' },
    payload: JSON.stringify({ ceremony_id: ceremonyId, credential }),
  });
}

async function authenticationOptionsFrom(s: TestServer, client: string) {
  return s.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', remoteAddress: client, headers: { origin: ORIGIN } });
}

describe('pending passkey ceremonies', () => {
  it("caps each client address: its own oldest give way and are answered as expired, its newest still work", async () => {
    server = await startTestServer({ ceremonyLimits: { perClient: 3 } });
    const { authenticator } = await enrol(server);
    const opened = [];
    for (let i = 0; i < 5; i += 1) opened.push((await authenticationOptionsFrom(server, '198.51.100.1')).json());
    expect(server.ceremonies.size).toBe(3);

    for (const dropped of opened.slice(0, 2)) {
      const res = await verifyAssertion(server, dropped.ceremonyId, authenticator.authenticate(dropped.options));
      expect(res.statusCode).toBe(400);
      expect(res.json().detail).toBe('This passkey request has expired or was already used. Try again.');
    }
    for (const kept of opened.slice(2)) {
      const res = await verifyAssertion(server, kept.ceremonyId, authenticator.authenticate(kept.options));
      expect(res.statusCode, res.body).toBe(200);
    }
    expect(server.ceremonies.size).toBe(0);
  });

  // A thousand requests from anywhere used to push out the person's ceremony.
  it.each([
    ['the default limits', {}, 1200],
    ['a small total', { perClient: 4, total: 6 }, 50],
  ])("a burst from one address never expires another address's pending ceremony (%s)", async (_name, limits, burst) => {
    server = await startTestServer({ ceremonyLimits: limits });
    const { authenticator } = await enrol(server);
    const person = (await authenticationOptionsFrom(server, '192.0.2.10')).json();
    const others = [(await authenticationOptionsFrom(server, '192.0.2.11')).json()];
    for (let i = 0; i < burst; i += 1) expect((await authenticationOptionsFrom(server, '203.0.113.66')).statusCode).toBe(200);
    for (const ceremony of [person, ...others]) {
      const res = await verifyAssertion(server, ceremony.ceremonyId, authenticator.authenticate(ceremony.options));
      expect(res.statusCode, res.body).toBe(200);
    }
  });

  it('past the total, new ceremonies are refused and those already open stay', async () => {
    server = await startTestServer({ ceremonyLimits: { perClient: 1, total: 4 } });
    const { authenticator } = await enrol(server);
    const open = [];
    for (const client of ['192.0.2.1', '192.0.2.2', '192.0.2.3', '192.0.2.4']) open.push((await authenticationOptionsFrom(server, client)).json());
    const refused = await authenticationOptionsFrom(server, '192.0.2.5');
    expect(refused.statusCode).toBe(503);
    expect(refused.json().detail).toBe('The finance server has too many passkey requests waiting. Try again in a few minutes.');
    // A client at its own cap still renews its own ceremony: it gives up its oldest.
    const again = (await authenticationOptionsFrom(server, '192.0.2.1')).json();
    expect(server.ceremonies.size).toBe(4);
    for (const ceremony of [again, ...open.slice(1)]) {
      expect((await verifyAssertion(server, ceremony.ceremonyId, authenticator.authenticate(ceremony.options))).statusCode).toBe(200);
    }
    // Used ceremonies free their places.
    expect((await authenticationOptionsFrom(server, '192.0.2.5')).statusCode).toBe(200);
  });

  it('forgets expired ceremonies when the next one opens', async () => {
    server = await startTestServer({ ceremonyTtlMs: 60_000 });
    await enrol(server);
    for (let i = 0; i < 4; i += 1) await authenticationOptionsFrom(server, `192.0.2.${i + 1}`);
    server.clock.advance(30_000);
    const young = await authenticationOptions(server);
    server.clock.advance(30_000);
    await authenticationOptions(server);
    // The four oldest reached their lifetime; the one opened half-way did not.
    expect(server.ceremonies.size).toBe(2);
    expect(server.ceremonies.take(young.ceremonyId, 'authentication')).toBeDefined();
  });
});

describe('pairing-code attempts', () => {
  function registrationOptions(s: TestServer, client: string, code: string) {
    return s.app.inject({
      method: 'POST',
      url: '/api/auth/register/options',
      remoteAddress: client,
      headers: { origin: ORIGIN, 'content-type': 'application/json' },
      payload: JSON.stringify({ pairing_code: code, device_name: 'Guessing machine' }),
    });
  }

  it('stops one client after five wrong codes, even with the right one, and lets it try again after fifteen minutes', async () => {
    server = await startTestServer();
    for (let i = 0; i < 5; i += 1) expect((await registrationOptions(server, '203.0.113.7', `WRONG-${i}`)).statusCode).toBe(403);

    const stopped = await registrationOptions(server, '203.0.113.7', PAIRING_CODE);
    expect(stopped.statusCode).toBe(429);
    expect(stopped.json()).toEqual({ code: 'PAIRING_TOO_MANY_ATTEMPTS', detail: 'Too many wrong pairing codes. Try again in 15 minutes.' });
    expect(server.ceremonies.size).toBe(0);
    // The push subscription takes the same code and the same count.
    const push = await server.app.inject({
      method: 'POST',
      url: '/api/push/subscribe',
      remoteAddress: '203.0.113.7',
      headers: { origin: ORIGIN, 'content-type': 'application/json' },
      payload: JSON.stringify(subscriptionBody()),
    });
    expect(push.statusCode).toBe(429);

    // Another client is not held back by this one.
    expect((await registrationOptions(server, '198.51.100.20', PAIRING_CODE)).statusCode).toBe(200);

    server.clock.advance(14 * 60 * 1000);
    expect((await registrationOptions(server, '203.0.113.7', PAIRING_CODE)).json().detail).toBe('Too many wrong pairing codes. Try again in 1 minute.');
    server.clock.advance(60 * 1000 + 1);
    expect((await registrationOptions(server, '203.0.113.7', PAIRING_CODE)).statusCode).toBe(200);
  });

  // Twenty wrong codes from anywhere used to stop enrolment for everyone.
  it('twenty wrong codes from other addresses, then the right code from a clean one: enrolled', async () => {
    server = await startTestServer();
    for (let c = 0; c < 5; c += 1) {
      for (let i = 0; i < 4; i += 1) expect((await registrationOptions(server, `192.0.2.${c + 1}`, `WRONG-${c}-${i}`)).statusCode).toBe(403);
    }
    const options = await registrationOptions(server, '198.51.100.99', PAIRING_CODE);
    expect(options.statusCode, options.body).toBe(200);
    const { options: creation, ceremonyId } = options.json();
    const verify = await server.app.inject({
      method: 'POST',
      url: '/api/auth/register/verify',
      remoteAddress: '198.51.100.99',
      headers: { origin: ORIGIN, 'content-type': 'application/json' },
      payload: JSON.stringify({ ceremony_id: ceremonyId, credential: new SoftAuthenticator(ORIGIN).register(creation), device_name: 'Clean desk' }),
    });
    expect(verify.statusCode, verify.body).toBe(200);
    expect(sessionCookieFrom(verify)).toBeDefined();
    expect(server.db.prepare('SELECT device_name FROM passkey_credentials').all()).toEqual([{ device_name: 'Guessing machine' }]);
  });

  it('once twenty wrong codes came from anywhere, each address that guessed waits, whatever its own count', async () => {
    server = await startTestServer();
    for (let c = 0; c < 5; c += 1) {
      for (let i = 0; i < 4; i += 1) expect((await registrationOptions(server, `192.0.2.${c + 1}`, `WRONG-${c}-${i}`)).statusCode).toBe(403);
    }
    // 192.0.2.1 has four of its own, below its limit of five, and is held back.
    const held = await registrationOptions(server, '192.0.2.1', PAIRING_CODE);
    expect(held.statusCode).toBe(429);
    expect(held.json().detail).toMatch(/^Too many wrong pairing codes\. Try again in \d+ minutes?\.$/);
    // A new address gets one guess, then waits too.
    expect((await registrationOptions(server, '192.0.2.77', 'WRONG-77')).statusCode).toBe(403);
    expect((await registrationOptions(server, '192.0.2.77', PAIRING_CODE)).statusCode).toBe(429);
    server.clock.advance(15 * 60 * 1000 + 1);
    expect((await registrationOptions(server, '192.0.2.1', PAIRING_CODE)).statusCode).toBe(200);
  });
});

describe('the signature counter', () => {
  // Both assertions are checked against the counter read before either was written;
  // whichever finishes last must not set it back.
  it.each([
    ['the higher counter sent first', [7, 6]],
    ['the lower counter sent first', [6, 7]],
  ])('never moves back under two concurrent assertions: %s', async (_name, counters) => {
    server = await startTestServer();
    const { authenticator } = await enrol(server);
    await unlock(server, authenticator);
    const ceremonies = [await authenticationOptions(server), await authenticationOptions(server)];
    const credentials = ceremonies.map((c, i) => authenticator.authenticate(c.options, { counter: counters[i] }));
    const sessionsBefore = (server.db.prepare('SELECT COUNT(*) AS n FROM sessions').get() as { n: number }).n;

    const answers = await Promise.all(ceremonies.map((c, i) => verifyAssertion(server as TestServer, c.ceremonyId, credentials[i] as Record<string, unknown>)));

    expect(server.db.prepare('SELECT counter FROM passkey_credentials').get()).toEqual({ counter: 7 });
    // The assertion with 7 always succeeds; the one with 6 only if it was written first.
    const byCounter = new Map(answers.map((a, i) => [counters[i], a]));
    expect(byCounter.get(7)?.statusCode).toBe(200);
    const six = byCounter.get(6);
    const sessionsOpened = answers.filter((a) => sessionCookieFrom(a) !== undefined).length;
    expect(sessionsOpened).toBe(answers.filter((a) => a.statusCode === 200).length);
    expect((server.db.prepare('SELECT COUNT(*) AS n FROM sessions').get() as { n: number }).n).toBe(sessionsBefore + sessionsOpened);
    if (six?.statusCode !== 200) {
      expect(six?.statusCode).toBe(401);
      expect(six?.json().detail).toMatch(/signature counter did not move forward/);
    }
  });
});

describe('a passkey that keeps no signature counter', () => {
  it('unlocks again and again with 0 each time', async () => {
    server = await startTestServer();
    const { authenticator } = await enrol(server);
    for (let i = 0; i < 2; i += 1) {
      const { options, ceremonyId } = await authenticationOptions(server);
      const res = await verifyAssertion(server, ceremonyId, authenticator.authenticate(options, { counter: 0 }));
      expect(res.statusCode, res.body).toBe(200);
    }
    expect(server.db.prepare('SELECT counter FROM passkey_credentials').get()).toEqual({ counter: 0 });
  });
});
