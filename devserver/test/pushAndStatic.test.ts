import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { subscriptionBody } from './support/bodies.js';
import { ORIGIN, PAIRING_CODE, postJson, SHELL, snapshot, startTestServer, tempDir, type TestServer } from './support/harness.js';

describe('push', () => {
  let server: TestServer;
  beforeEach(async () => {
    server = await startTestServer();
  });
  afterEach(async () => {
    await server.close();
  });

  it('answers a P-256 public key that stays the same across restarts of the same data dir', async () => {
    const res = await server.app.inject({ method: 'GET', url: '/api/push/public-key', headers: { origin: SHELL } });
    expect(res.statusCode).toBe(200);
    const { publicKey } = res.json();
    expect(publicKey).toMatch(/^[A-Za-z0-9_-]+$/);
    const raw = Buffer.from(publicKey, 'base64url');
    expect(raw.length).toBe(65);
    expect(raw[0]).toBe(4);
    // The point is a real key: Node accepts it as a P-256 public key.
    const key = crypto.createPublicKey({ key: { kty: 'EC', crv: 'P-256', x: raw.subarray(1, 33).toString('base64url'), y: raw.subarray(33).toString('base64url') }, format: 'jwk' });
    expect(key.asymmetricKeyType).toBe('ec');
    expect((fs.statSync(server.paths.vapidKeys).mode & 0o077)).toBe(0);

    await server.app.close();
    const again = await startTestServer({ dataDir: server.dataDir });
    try {
      expect((await again.app.inject({ method: 'GET', url: '/api/push/public-key' })).json().publicKey).toBe(publicKey);
    } finally {
      await again.close();
    }
  });

  it('stores one subscription per device, replacing it on a second enrolment', async () => {
    const first = await postJson(server, '/api/push/subscribe', subscriptionBody(), { origin: SHELL });
    expect(first.statusCode).toBe(201);
    expect(first.headers['access-control-allow-origin']).toBe(SHELL);
    const second = await postJson(server, '/api/push/subscribe', subscriptionBody({ device_name: 'Renamed' }, { endpoint: 'https://push.example.net/send/xyz' }));
    expect(second.statusCode).toBe(201);
    const rows = server.db.prepare('SELECT device_id, device_name, platform, endpoint FROM push_subscriptions').all();
    expect(rows).toEqual([{ device_id: '3f0c9a52-7d1e-4b8a-9c3d-2e5f6a7b8c9d', device_name: 'Renamed', platform: 'chromeos', endpoint: 'https://push.example.net/send/xyz' }]);
  });

  const refusals: [string, Record<string, unknown>, Record<string, unknown>, number, RegExp][] = [
    ['a wrong pairing code', { pairing_code: 'nope' }, {}, 403, /pairing code/],
    ['no pairing code', { pairing_code: undefined }, {}, 403, /pairing code/],
    ['no device id', { device_id: '' }, {}, 400, /device id/],
    ['a device id with a path in it', { device_id: '../../x' }, {}, 400, /device id/],
    ['a blank device name', { device_name: '  ' }, {}, 400, /device name/],
    ['an unknown platform', { platform: 'windows' }, {}, 400, /platform/],
    ['no subscription', { subscription: undefined }, {}, 400, /subscription/],
    ['an http endpoint', {}, { endpoint: 'http://push.example.net/x' }, 400, /https/],
    ['an endpoint that is not an address', {}, { endpoint: 'not a url' }, 400, /https/],
    ['a short p256dh key', {}, { keys: { p256dh: Buffer.alloc(33, 4).toString('base64url'), auth: Buffer.alloc(16).toString('base64url') } }, 400, /p256dh/],
    ['a short auth secret', {}, { keys: { p256dh: Buffer.concat([Buffer.from([4]), Buffer.alloc(64, 1)]).toString('base64url'), auth: 'abc' } }, 400, /auth/],
    ['an expiration time as text', {}, { expirationTime: 'tomorrow' }, 400, /expiration/],
  ];

  it.each(refusals)('refuses %s with a JSON detail and stores nothing', async (_name, overrides, subscription, status, detail) => {
    const before = snapshot(server);
    const res = await postJson(server, '/api/push/subscribe', subscriptionBody(overrides, subscription));
    expect(res.statusCode).toBe(status);
    expect(res.json().detail).toMatch(detail);
    expect(snapshot(server)).toEqual(before);
  });
});

describe('web client files', () => {
  let server: TestServer;
  let staticDir: string;
  beforeEach(async () => {
    staticDir = tempDir('dist');
    fs.mkdirSync(path.join(staticDir, 'assets'));
    fs.writeFileSync(path.join(staticDir, 'index.html'), '<!doctype html><html lang="en"><div id="root"></div></html>');
    fs.writeFileSync(path.join(staticDir, 'assets', 'index-abc123.js'), 'console.log(1)');
    fs.writeFileSync(path.join(staticDir, 'assets', 'index-abc123.css'), 'body{}');
    fs.writeFileSync(path.join(staticDir, 'manifest.webmanifest'), '{"name":"Tavro Finance"}');
    fs.writeFileSync(path.join(staticDir, 'sw.js'), 'self.addEventListener("push", () => {})');
    fs.writeFileSync(path.join(staticDir, 'icon-192.png'), Buffer.from('89504e470d0a1a0a', 'hex'));
    fs.writeFileSync(path.join(path.dirname(staticDir), 'secret-next-to-dist.txt'), 'secret');
    server = await startTestServer({ staticDir });
  });
  afterEach(async () => {
    await server.close();
    fs.rmSync(staticDir, { recursive: true, force: true });
    fs.rmSync(path.join(path.dirname(staticDir), 'secret-next-to-dist.txt'), { force: true });
  });

  it.each([
    ['/', /^text\/html/, 'no-cache', '<div id="root">'],
    ['/index.html', /^text\/html/, 'no-cache', '<div id="root">'],
    ['/assets/index-abc123.js', /javascript/, 'immutable', 'console.log'],
    ['/assets/index-abc123.css', /^text\/css/, 'immutable', 'body{}'],
    ['/manifest.webmanifest', /^application\/manifest\+json/, 'no-cache', 'Tavro Finance'],
    ['/sw.js', /javascript/, 'no-cache', 'push'],
    ['/icon-192.png', /^image\/png/, 'no-cache', undefined],
  ])('serves %s with its content type', async (url, type, cache, text) => {
    const res = await server.app.inject({ method: 'GET', url });
    expect(res.statusCode).toBe(200);
    expect(res.headers['content-type']).toMatch(type);
    expect(String(res.headers['cache-control'])).toContain(cache);
    if (text) expect(res.body).toContain(text);
  });

  // Every answer, so that no page of the client can be framed by another site. One
  // server serves the whole table: each case only reads.
  it('forbids framing of every answer: pages, files, API answers and refusals', async () => {
    const etag = String((await server.app.inject({ method: 'GET', url: '/index.html' })).headers.etag);
    const answers: [string, 'GET' | 'HEAD' | 'POST' | 'OPTIONS', string, Record<string, string>, number][] = [
      ['the bare address', 'GET', '/', {}, 200],
      ['the page document', 'GET', '/index.html', {}, 200],
      ['the page document revalidated from the cache', 'GET', '/index.html', { 'if-none-match': etag }, 304],
      ['a page the client routes itself', 'GET', '/reports', {}, 200],
      ['an encoded page address', 'GET', '/%72eports', {}, 200],
      ['a HEAD of the page', 'HEAD', '/', {}, 200],
      ['a script', 'GET', '/assets/index-abc123.js', {}, 200],
      ['an API answer', 'GET', '/api/health', {}, 200],
      ['an API refusal', 'GET', '/api/finance/dashboard', {}, 401],
      ['a foreign-origin refusal', 'POST', '/api/auth/lock', { origin: 'https://evil.example' }, 403],
      ['an unknown API path', 'GET', '/api/nothing', {}, 404],
      ['a preflight', 'OPTIONS', '/api/auth/lock', { origin: ORIGIN, 'access-control-request-method': 'POST' }, 204],
    ];
    for (const [name, method, url, headers, status] of answers) {
      const res = await server.app.inject({ method, url, headers });
      expect(res.statusCode, name).toBe(status);
      expect(res.headers['content-security-policy'], name).toBe("frame-ancestors 'none'");
      expect(res.headers['x-frame-options'], name).toBe('DENY');
    }
  });

  it.each(['/reports', '/some/deep/page', '/review?x=1'])('answers the page document for the unknown page %s', async (url) => {
    const res = await server.app.inject({ method: 'GET', url });
    expect(res.statusCode).toBe(200);
    expect(res.headers['content-type']).toMatch(/^text\/html/);
    expect(res.body).toContain('<div id="root">');
  });

  it.each(['/api/nothing', '/api/finance'])('answers JSON 404 for the unknown API path %s', async (url) => {
    const res = await server.app.inject({ method: 'GET', url, headers: { origin: ORIGIN } });
    expect(res.statusCode).toBe(404);
    expect(res.headers['content-type']).toMatch(/application\/json/);
    expect(res.json().detail).toMatch(/No such endpoint/);
  });

  it.each(['/../secret-next-to-dist.txt', '/%2e%2e/secret-next-to-dist.txt', '/assets/..%2f..%2fsecret-next-to-dist.txt'])('never serves a file outside the client folder for %s', async (url) => {
    const res = await server.app.inject({ method: 'GET', url });
    expect(res.body).not.toContain('secret');
  });

  it('says the client is not built when the folder has no page document', async () => {
    const emptyDir = tempDir('empty-dist');
    const empty = await startTestServer({ staticDir: emptyDir });
    try {
      const res = await empty.app.inject({ method: 'GET', url: '/' });
      expect(res.statusCode).toBe(404);
      expect(res.json().detail).toMatch(/not been built/);
    } finally {
      await empty.close();
      fs.rmSync(emptyDir, { recursive: true, force: true });
    }
  });
});
