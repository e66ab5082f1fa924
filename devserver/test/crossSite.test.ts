import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { multipart, subscriptionBody } from './support/bodies.js';
import {
  enrol,
  filesUnder,
  getJson,
  ORIGIN,
  PAIRING_CODE,
  snapshot,
  startTestServer,
  unlock,
  type Enrolled,
  type TestServer,
} from './support/harness.js';
import { SoftAuthenticator } from './support/softAuthenticator.js';

// A page on another site that makes the user's browser send requests with their cookie.
const FOREIGN = 'https://evil.example';

interface Answer {
  status: number;
  headers: http.IncomingHttpHeaders;
  body: string;
}

// Requests go over a real socket: the in-process injector tidies request targets
// (absolute forms, dot segments) before the server sees them, a browser or attacker does not.
function send(server: TestServer, method: string, target: string, headers: Record<string, string>, body?: string | Buffer): Promise<Answer> {
  const { port } = server.app.server.address() as AddressInfo;
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (chunk: Buffer) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Each spelling of a path that the router takes to the same route as the plain one.
const spellings: [string, (path: string) => string][] = [
  ['plain', (p) => p],
  ['"a" of /api percent-encoded', (p) => p.replace(/^\/api\//, '/%61pi/')],
  ['"i" of /api percent-encoded', (p) => p.replace(/^\/api\//, '/ap%69/')],
  ['every letter percent-encoded', (p) => p.replace(/[a-z]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)],
  ['a letter after /api/ percent-encoded', (p) => p.replace(/^\/api\/(.)/, (_m, c: string) => `/api/%${c.charCodeAt(0).toString(16)}`)],
  ['absolute form naming the server', (p) => `http://localhost:8787${p}`],
  ['absolute form naming another host', (p) => `https://evil.example${p}`],
  ['absolute form with an encoded letter', (p) => `HTTP://evil.example${p.replace(/^\/api\//, '/%61pi/')}`],
  ['an empty query', (p) => `${p}?`],
];

interface Request {
  path: string;
  type?: string;
  body?: string | Buffer;
}

interface Target {
  name: string;
  // Builds the request afresh for each case, from the books as they are then.
  make: (server: TestServer, device: Enrolled) => Promise<Request>;
  // The status the same request gets from the server's own origin.
  ok: number;
}

const json = (path: string, body: unknown): Request => ({ path, type: 'application/json', body: JSON.stringify(body) });

async function reviewItem(server: TestServer, cookie: string, direction: string): Promise<number> {
  const { transactions } = (await getJson(server, '/api/finance/transactions/review', cookie)).json();
  return transactions.find((t: { direction: string }) => t.direction === direction).id;
}

const targets: Target[] = [
  { name: 'lock', ok: 200, make: async () => ({ path: '/api/auth/lock' }) },
  { name: 'bank sync', ok: 200, make: async () => ({ path: '/api/finance/starling/sync' }) },
  {
    name: 'classify',
    ok: 200,
    make: async (server, device) => {
      const id = await reviewItem(server, device.cookie, 'outgoing');
      const { categories } = (await getJson(server, '/api/finance/categories', device.cookie)).json();
      const category = categories.find((c: { direction: string }) => c.direction === 'outgoing').id;
      return json(`/api/finance/transactions/${id}/classify`, { category_id: category, remember_counterparty: true });
    },
  },
  {
    name: 'document upload',
    ok: 201,
    make: async (server, device) => {
      const id = await reviewItem(server, device.cookie, 'outgoing');
      const { body, type } = multipart([{ name: 'file', filename: 'invoice.pdf', type: 'application/pdf', data: '%PDF-1.4 planted' }]);
      return { path: `/api/finance/documents/bank-transaction/${id}`, type, body };
    },
  },
  { name: 'registration options', ok: 200, make: async () => json('/api/auth/register/options', { pairing_code: PAIRING_CODE, device_name: 'Planted' }) },
  {
    name: 'registration verify',
    ok: 200,
    make: async (server) => {
      const res = await server.app.inject({ method: 'POST', url: '/api/auth/register/options', headers: { origin: ORIGIN }, payload: { pairing_code: PAIRING_CODE, device_name: 'Planted' } });
      const { options, ceremonyId } = res.json();
      return json('/api/auth/register/verify', { ceremony_id: ceremonyId, credential: new SoftAuthenticator(ORIGIN).register(options), device_name: 'Planted' });
    },
  },
  { name: 'authentication options', ok: 200, make: async () => ({ path: '/api/auth/authenticate/options' }) },
  {
    name: 'authentication verify',
    ok: 200,
    make: async (server, device) => {
      const { options, ceremonyId } = (await server.app.inject({ method: 'POST', url: '/api/auth/authenticate/options', headers: { origin: ORIGIN } })).json();
      return json('/api/auth/authenticate/verify', { ceremony_id: ceremonyId, credential: device.authenticator.authenticate(options) });
    },
  },
  { name: 'push subscription', ok: 201, make: async () => json('/api/push/subscribe', subscriptionBody({ device_id: 'planted-device' })) },
];

describe.each(spellings)('a state-changing request spelt with %s', (_spelling, spell) => {
  let server: TestServer;
  let device: Enrolled;

  beforeAll(async () => {
    server = await startTestServer();
    device = await enrol(server);
    await server.app.listen({ port: 0, host: '127.0.0.1' });
  });
  afterAll(async () => {
    await server.close();
  });

  it.each(targets.map((t) => [t.name, t] as const))('%s: refused from a foreign origin, changing nothing; admitted from our own', async (_name, target) => {
    device.cookie = await unlock(server, device.authenticator);
    const request = await target.make(server, device);
    const headers = (origin: string): Record<string, string> => ({
      origin,
      cookie: `tavro_finance_session=${device.cookie}`,
      ...(request.type ? { 'content-type': request.type } : {}),
    });
    const tables = snapshot(server);
    const files = filesUnder(server.dataDir);
    const ceremonies = server.ceremonies.size;

    const refused = await send(server, 'POST', spell(request.path), headers(FOREIGN), request.body);
    expect(refused.status, refused.body).toBe(403);
    expect(JSON.parse(refused.body).detail).toBe('This origin may not use the finance server.');
    expect(refused.headers['access-control-allow-origin']).toBeUndefined();
    expect(refused.headers['set-cookie']).toBeUndefined();
    expect(snapshot(server)).toEqual(tables);
    expect(filesUnder(server.dataDir)).toEqual(files);
    expect(server.ceremonies.size).toBe(ceremonies);
    expect((await getJson(server, '/api/auth/status', device.cookie)).json().unlocked).toBe(true);

    // The very same request from the server's own page reaches the route and runs.
    const admitted = await send(server, 'POST', spell(request.path), headers(ORIGIN), request.body);
    expect(admitted.status, admitted.body).toBe(target.ok);
  });
});

describe('reads from a foreign origin', () => {
  let server: TestServer;
  let cookie: string;

  beforeAll(async () => {
    server = await startTestServer();
    ({ cookie } = await enrol(server));
    await server.app.listen({ port: 0, host: '127.0.0.1' });
  });
  afterAll(async () => {
    await server.close();
  });

  // Public routes are recognised by the route the router chose, however the path is spelt.
  const reads: [string, string, number, string | undefined][] = [
    ['the health check', '/api/health', 200, '*'],
    ['the health check, encoded', '/%61pi/health', 200, '*'],
    ['the health check in absolute form', 'http://evil.example/ap%69/health', 200, '*'],
    ['the passkey status, encoded', '/%61pi/auth/%73tatus', 200, undefined],
    ['the dashboard', '/api/finance/dashboard', 403, undefined],
    ['the dashboard, encoded', '/%61pi/finance/dashboard', 403, undefined],
    ['the review list in absolute form', 'http://localhost:8787/api/finance/transactions/review', 403, undefined],
    ['the push key, encoded', '/ap%69/push/public-key', 403, undefined],
  ];

  it.each(reads)('%s', async (_name, target, status, allowOrigin) => {
    const res = await send(server, 'GET', target, { origin: FOREIGN, cookie: `tavro_finance_session=${cookie}` });
    expect(res.status, res.body).toBe(status);
    expect(res.headers['access-control-allow-origin']).toBe(allowOrigin);
  });

  it.each(['PUT', 'DELETE', 'PATCH'])('refuses %s from a foreign origin even where no route answers', async (method) => {
    const before = snapshot(server);
    const res = await send(server, method, '/%61pi/auth/lock', { origin: FOREIGN, cookie: `tavro_finance_session=${cookie}` });
    expect(res.status).toBe(403);
    expect(snapshot(server)).toEqual(before);
  });
});
