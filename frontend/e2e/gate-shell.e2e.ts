import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page, Request } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import {
  buildClient,
  enrolAndOpen,
  financeRequestsWhileLocked,
  freePort,
  gateScreens,
  launchBrowser,
  newPage,
  addVirtualAuthenticator,
  screenshot,
  startServer,
  startStaticServer,
  unlock,
  waitForScreen,
  type RunningServer,
  type StaticServer,
} from './support';

// The client as the desktop shell runs it: the page marker is defined before
// any page script, the page comes from another origin than the finance
// server, and every call goes to the origin set at build time.

interface RecordedCall {
  url: string;
  hasOptions: boolean;
  method: string;
  credentials: string | null;
  cache: string | null;
  keepalive: boolean;
  contentType: string | null;
  body: 'none' | 'text' | 'other';
}

declare global {
  interface Window {
    __fetchCalls?: RecordedCall[];
  }
}

// Runs before the client's script, as the shell's page script does.
const SHELL_PAGE_SCRIPT = `
  window.__NATIVE_SHELL__ = {};
  (() => {
    const calls = [];
    window.__fetchCalls = calls;
    const platformFetch = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const headers = new Headers(init && init.headers);
      calls.push({
        url: String(input),
        hasOptions: init !== undefined,
        method: (init && init.method) || 'GET',
        credentials: (init && init.credentials) || null,
        cache: (init && init.cache) || null,
        keepalive: Boolean(init && init.keepalive),
        contentType: headers.get('content-type'),
        body: !init || init.body == null ? 'none' : typeof init.body === 'string' ? 'text' : 'other',
      });
      return platformFetch(input, init);
    };
  })();
`;

let browser: Browser;
let devPort: number;
let financeOrigin: string;
let buildDir: string;
let pages: StaticServer;
let server: RunningServer | undefined;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  devPort = await freePort();
  financeOrigin = `http://localhost:${devPort}`;
  buildDir = mkdtempSync(join(tmpdir(), 'tavro-shell-client-'));
  buildClient(join(buildDir, 'dist'), { VITE_FINANCE_ORIGIN: `${financeOrigin}/` });
  pages = await startStaticServer(join(buildDir, 'dist'));
  browser = await launchBrowser();
}, 120_000);

afterEach(async () => {
  for (const context of contexts.splice(0)) await context.close();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  await pages?.stop();
  if (buildDir) rmSync(buildDir, { recursive: true, force: true });
});

async function shellPage(): Promise<{ context: BrowserContext; page: Page }> {
  const opened = await newPage(browser);
  contexts.push(opened.context);
  await opened.context.addInitScript(SHELL_PAGE_SCRIPT);
  await addVirtualAuthenticator(opened.page);
  return opened;
}

const recordedCalls = (page: Page): Promise<RecordedCall[]> => page.evaluate(() => window.__fetchCalls ?? []);
const pathOf = (url: string): string => new URL(url).pathname;

describe('inside the shell', () => {
  it('reports the unreachable finance server under the unlock button', async () => {
    const { page } = await shellPage();
    await page.goto(pages.origin);
    await waitForScreen(page, 'locked');
    const networkError = await page.evaluate(
      (origin) => fetch(`${origin}/api/health`).then(() => 'answered', (error: Error) => error.message),
      financeOrigin,
    );
    expect(networkError).not.toBe('answered');
    await expect(gateScreens(page).lockMessage.textContent()).resolves.toBe(networkError);
    const calls = await recordedCalls(page);
    expect(calls.map((c) => c.url).filter((u) => u.includes('/api/health') || u.includes('/api/auth/status')).slice(0, 2).sort())
      .toEqual([`${financeOrigin}/api/auth/status`, `${financeOrigin}/api/health`]);
  });

  it('sends every call to the configured origin with the credentials each call needs, admitted by CORS', async () => {
    server = await startServer({ port: devPort, origins: [pages.origin] });
    expect(server.origin).toBe(financeOrigin);

    const { context, page } = await shellPage();
    // A cookie of the finance server: it must travel only where credentials are "include".
    await context.addCookies([{ name: 'tavro-probe', value: 'seen', url: financeOrigin }]);
    const cookieOf = new Map<string, string[]>();
    page.on('requestfinished', (request: Request) => {
      void request.allHeaders().then((headers) => {
        const key = `${request.method()} ${pathOf(request.url())}`;
        cookieOf.set(key, [...(cookieOf.get(key) ?? []), headers.cookie ?? '']);
      });
    });

    const start = server.mark();
    await page.goto(pages.origin);
    await waitForScreen(page, 'setup');
    await enrolAndOpen(page, { pairingCode: server.pairingCode, deviceName: ' Shell desk ' });
    await server.waitForRequest((r) => r.pathname === '/api/finance/categories', { since: start });
    await server.waitForRequest((r) => r.pathname === '/api/finance/dashboard', { since: start });
    await server.waitForRequest((r) => r.pathname === '/api/finance/transactions/review', { since: start });
    await page.locator('.status.online').waitFor();
    await screenshot(page, 'gate-shell-open');

    // Nothing asked the page's own origin for an API path.
    expect(pages.requested.filter((p) => p.startsWith('/api/'))).toEqual([]);
    const calls = await recordedCalls(page);
    expect(calls.every((c) => c.url.startsWith(`${financeOrigin}/api/`))).toBe(true);

    const byPath = (path: string): RecordedCall => {
      const call = calls.find((c) => pathOf(c.url) === path);
      if (!call) throw new Error(`${path} was not called; calls: ${calls.map((c) => c.url).join(', ')}`);
      return call;
    };
    expect(byPath('/api/health')).toMatchObject({ hasOptions: false, credentials: null, cache: null });
    expect(byPath('/api/auth/status')).toMatchObject({ method: 'GET', credentials: 'include', cache: 'no-store' });
    for (const path of ['/api/auth/register/options', '/api/auth/register/verify']) {
      expect(byPath(path)).toMatchObject({
        method: 'POST', credentials: 'include', cache: null, contentType: 'application/json', body: 'text', keepalive: false,
      });
    }
    for (const path of ['/api/finance/dashboard', '/api/finance/transactions/review', '/api/finance/categories']) {
      expect(byPath(path)).toMatchObject({ method: 'GET', credentials: 'include', cache: 'no-store' });
    }

    // The platform sent cookies exactly where the call asked for them.
    await expect.poll(() => cookieOf.has('GET /api/finance/categories')).toBe(true);
    expect(cookieOf.get('GET /api/health')).toEqual(['']);
    expect(cookieOf.get('GET /api/auth/status')![0]).toContain('tavro-probe=seen');
    expect(cookieOf.get('POST /api/auth/register/verify')![0]).toContain('tavro-probe=seen');
    // The unlocked state lives in the server's cookie, sent back across origins.
    const financeCookie = cookieOf.get('GET /api/finance/categories')![0];
    expect(financeCookie).toContain('tavro-probe=seen');
    expect(financeCookie.split(';').length).toBeGreaterThan(1);
    expect(await page.locator('.notice').count()).toBe(0);

    // Reload: the lock goes out with keepalive, and the new start locks again.
    const beforeReload = server.mark();
    await page.reload();
    await waitForScreen(page, 'locked');
    const lock = (await recordedCalls(page)).find((c) => pathOf(c.url) === '/api/auth/lock');
    expect(lock).toMatchObject({ method: 'POST', credentials: 'include', keepalive: true, body: 'none', contentType: null });
    await server.waitForRequest((r) => r.pathname === '/api/auth/lock', { since: beforeReload });

    const beforeUnlock = server.mark();
    await unlock(page);
    await server.waitForRequest((r) => r.pathname === '/api/finance/dashboard' && r.status === 200, { since: beforeUnlock });
    const unlockCalls = await recordedCalls(page);
    const authOptions = unlockCalls.find((c) => pathOf(c.url) === '/api/auth/authenticate/options');
    expect(authOptions).toMatchObject({ method: 'POST', credentials: 'include', body: 'none', contentType: null });
    expect(unlockCalls.find((c) => pathOf(c.url) === '/api/auth/authenticate/verify')).toMatchObject({
      method: 'POST', credentials: 'include', contentType: 'application/json', body: 'text',
    });
    expect(financeRequestsWhileLocked(server.requestsSince(start))).toEqual([]);
  });

  it('is admitted with credentials for its own origin, and a foreign origin is not', async () => {
    expect(server, 'the previous test starts the server').toBeDefined();
    const { context } = await shellPage();
    const ask = (path: string, origin: string) =>
      context.request.get(`${financeOrigin}${path}`, { headers: { Origin: origin } });

    for (const path of ['/api/health', '/api/auth/status', '/api/finance/dashboard']) {
      const admitted = await ask(path, pages.origin);
      expect(admitted.headers()['access-control-allow-origin'], path).toBe(pages.origin);
      expect(admitted.headers()['access-control-allow-credentials'], path).toBe('true');
    }
    // A page of another origin never gets to read an answer sent with the user's cookie.
    for (const path of ['/api/health', '/api/auth/status', '/api/finance/dashboard']) {
      const foreign = await ask(path, 'http://localhost:9');
      expect(foreign.headers()['access-control-allow-origin'], path).not.toBe('http://localhost:9');
      expect(foreign.headers()['access-control-allow-credentials'], path).toBeUndefined();
    }
  });
});
