import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import {
  blurWindow,
  enrolAndOpen,
  financeRequestsWhileLocked,
  firePageHide,
  gateScreens,
  isFinanceRequest,
  isLockRequest,
  launchBrowser,
  openClient,
  restoreWindow,
  screenshot,
  setPageVisibility,
  settledRequestsSince,
  startServer,
  storedGateKeys,
  unlock,
  useRealFocus,
  waitForScreen,
  type ClientPage,
  type LoggedRequest,
  type RunningServer,
} from './support';

// The passkey gate in a real browser against the stand-in server, which
// serves the client and its API from one origin.

let browser: Browser;
let server: RunningServer;
const opened: ClientPage[] = [];
/** Finance requests the tests send themselves, left out of the whole-run check. */
const probes = new Set<LoggedRequest>();

beforeAll(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

afterEach(async () => {
  for (const client of opened.splice(0)) await client.context.close();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

async function client(): Promise<ClientPage> {
  const opening = await openClient(browser, server);
  opened.push(opening);
  return opening;
}

const locks = (requests: LoggedRequest[]): number => requests.filter(isLockRequest).length;

/** The main screen loads dashboard, review list and categories on every opening; wait until all three answered. */
async function waitForRefresh(since: number): Promise<void> {
  for (const path of ['/api/finance/dashboard', '/api/finance/transactions/review', '/api/finance/categories']) {
    const request = await server.waitForRequest((r) => r.method === 'GET' && r.pathname === path, { since });
    expect(request.status, `${path} after opening`).toBe(200);
  }
}

async function enrolled(page: Page): Promise<void> {
  const mark = server.mark();
  await enrolAndOpen(page, { pairingCode: server.pairingCode });
  await waitForRefresh(mark);
}

describe('first start and enrolment', () => {
  it('shows the setup screen, checks the fields, shows the server refusal and opens at once after enrolment', async () => {
    const mark = server.mark();
    const { page, authenticator } = await client();
    const gate = gateScreens(page);
    await waitForScreen(page, 'setup');
    await expect(gate.deviceName.getAttribute('placeholder')).resolves.toBe('Pixel 10 or Samsung Chromebook');
    await expect(gate.pairingCode.getAttribute('type')).resolves.toBe('password');
    await expect(gate.createButton.textContent()).resolves.toBe('Create required passkey');
    await expect(page.getByRole('heading', { level: 1 }).textContent()).resolves.toBe('Passkey required');
    await screenshot(page, 'gate-setup');

    const attempts: [string, string, string][] = [
      ['', '', 'Give this device a name.'],
      ['   ', 'whatever', 'Give this device a name.'],
      ['  Kitchen laptop  ', '', 'Enter the server pairing code.'],
    ];
    for (const [name, code, text] of attempts) {
      await gate.deviceName.fill(name);
      await gate.pairingCode.fill(code);
      await gate.createButton.click();
      await expect(gate.setupMessage.textContent()).resolves.toBe(text);
    }
    expect(server.requestsSince(mark).filter((r) => r.pathname.startsWith('/api/auth/register'))).toEqual([]);

    // The server's own refusal text is shown unchanged.
    const refusal = await page.request.post('/api/auth/register/options', {
      data: { pairing_code: 'not-the-code', device_name: 'probe' },
    });
    expect(refusal.status()).toBe(403);
    const detail = (await refusal.json()).detail as string;
    expect(typeof detail).toBe('string');
    expect(detail).not.toBe('');
    await gate.pairingCode.fill('not-the-code');
    await gate.createButton.click();
    await expect(gate.setupMessage.textContent()).resolves.toBe(detail);
    await screenshot(page, 'gate-setup-refused');
    expect((await storedGateKeys(page)).enrolled).toBeNull();
    await expect(authenticator.credentials()).resolves.toHaveLength(0);

    const opening = server.mark();
    await gate.pairingCode.fill(server.pairingCode);
    await gate.createButton.click();
    await waitForScreen(page, 'open');
    await waitForRefresh(opening);
    await screenshot(page, 'gate-opened-after-enrolment');

    const stored = await storedGateKeys(page);
    expect(stored.enrolled).toBe('1');
    expect(stored.deviceName).toBe('Kitchen laptop');
    expect(stored.deviceId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const credentials = await authenticator.credentials();
    expect(credentials).toHaveLength(1);
    expect(credentials[0].rpId).toBe('localhost');
    expect(credentials[0].isResidentCredential).toBe(true);

    // Opened straight from the verified enrolment: no unlock, no lock.
    const since = server.requestsSince(opening);
    expect(since.some((r) => r.pathname === '/api/auth/register/verify' && r.status === 200)).toBe(true);
    expect(since.some((r) => r.pathname.startsWith('/api/auth/authenticate'))).toBe(false);
    expect(locks(since)).toBe(0);
    expect(financeRequestsWhileLocked(server.requestsSince(mark))).toEqual([]);
  });
});

describe('locking and unlocking', () => {
  it('shows the locked screen after a reload, sends one lock per leaving and one per start, and unlocks', async () => {
    const start = server.mark();
    const { page } = await client();
    await enrolled(page);

    // Reloading an open client: the page being left locks once, the new start locks once.
    let mark = server.mark();
    await page.reload();
    await waitForScreen(page, 'locked');
    expect(locks(await settledRequestsSince(server, mark))).toBe(2);
    await expect(gateScreens(page).unlockButton.textContent()).resolves.toBe('Unlock with passkey');
    await expect(gateScreens(page).lockMessage.count()).resolves.toBe(0);
    await screenshot(page, 'gate-locked');

    // Reloading a locked client: nothing to lock on leaving, exactly one lock at the start.
    mark = server.mark();
    await page.reload();
    await waitForScreen(page, 'locked');
    const afterReload = await settledRequestsSince(server, mark);
    expect(locks(afterReload)).toBe(1);
    expect(afterReload.filter(isFinanceRequest)).toEqual([]);

    mark = server.mark();
    await unlock(page);
    await waitForRefresh(mark);
    expect(server.requestsSince(mark).some((r) => r.pathname === '/api/auth/authenticate/verify' && r.status === 200)).toBe(true);
    expect(financeRequestsWhileLocked(server.requestsSince(start))).toEqual([]);
  });

  it('locks on a window blur, a hidden page and a page hide, each with one request, but not on focus moves inside the page', async () => {
    const start = server.mark();
    const { page } = await client();
    await enrolled(page);
    await useRealFocus(page);

    // Focus moving between controls of the page is not leaving the client.
    let mark = server.mark();
    await page.getByRole('button', { name: 'Device' }).click();
    const code = page.getByLabel('Pairing code');
    await code.click();
    await code.pressSequentially('123');
    await page.keyboard.press('Tab');
    await page.getByRole('button', { name: 'Enable notifications' }).click();
    await page.locator('.notice').waitFor();
    await page.getByRole('button', { name: 'Dashboard' }).click();
    await page.getByRole('button', { name: 'Review' }).focus();
    expect(await page.evaluate(() => document.hasFocus())).toBe(true);
    expect(locks(await settledRequestsSince(server, mark))).toBe(0);
    await waitForScreen(page, 'open');

    const triggers: [string, () => Promise<void>, () => Promise<void>][] = [
      ['window blur', () => blurWindow(page), () => restoreWindow(page)],
      ['hidden page', () => setPageVisibility(page, 'hidden'), () => setPageVisibility(page, 'visible')],
      ['page hide', () => firePageHide(page), async () => {}],
    ];
    for (const [name, trigger, undo] of triggers) {
      mark = server.mark();
      await trigger();
      await waitForScreen(page, 'locked');
      expect(locks(await settledRequestsSince(server, mark)), name).toBe(1);
      await undo();
      // Coming back alone does not open the client.
      await waitForScreen(page, 'locked');
      mark = server.mark();
      await unlock(page);
      await waitForRefresh(mark);
    }

    // Several triggers at once: the first locks, the others find the gate locked.
    mark = server.mark();
    await setPageVisibility(page, 'hidden');
    await blurWindow(page);
    await firePageHide(page);
    await waitForScreen(page, 'locked');
    expect(locks(await settledRequestsSince(server, mark, 1000))).toBe(1);
    await screenshot(page, 'gate-locked-after-triggers');
    expect(financeRequestsWhileLocked(server.requestsSince(start))).toEqual([]);
  });

  it('locks the server session when the page is left for another', async () => {
    const { page, context } = await client();
    await enrolled(page);
    const probe = async (): Promise<number> => {
      const since = server.mark();
      const answer = await context.request.get(`${server.origin}/api/finance/categories`);
      probes.add(await server.waitForRequest((r) => r.pathname === '/api/finance/categories', { since }));
      return answer.status();
    };
    await expect(probe()).resolves.toBe(200);

    const mark = server.mark();
    await page.goto('about:blank');
    await server.waitForRequest(isLockRequest, { since: mark });
    expect(locks(await settledRequestsSince(server, mark))).toBe(1);

    // The cookie still travels, but the server no longer serves finance data to it.
    expect(await probe()).toBe(401);
  });

  it('keeps a notice shown when opened and shows it under the unlock button after a lock', async () => {
    const { page } = await client();
    await enrolled(page);
    await useRealFocus(page);
    const sync = server.mark();
    await page.getByRole('button', { name: 'Sync Starling' }).click();
    await server.waitForRequest((r) => r.pathname === '/api/finance/starling/sync', { since: sync });
    const notice = page.locator('.notice');
    await notice.waitFor();
    const text = await notice.textContent();
    expect(text).toMatch(/^Starling synced: \d+ new, \d+ auto-classified\.$/);
    await blurWindow(page);
    await waitForScreen(page, 'locked');
    await expect(gateScreens(page).lockMessage.textContent()).resolves.toBe(text);
    await screenshot(page, 'gate-locked-with-notice');
  });
});

describe('server unreachable at start', () => {
  async function cutApi(page: Page): Promise<string> {
    await page.route('**/api/**', (route) => route.abort('connectionrefused'));
    // The platform's own text for a request that gets no response.
    return page.evaluate(() => fetch('/api/health').then(() => 'answered', (error: Error) => error.message));
  }

  it('shows the locked screen with the network error for a device never enrolled', async () => {
    const { page } = await client();
    await waitForScreen(page, 'setup');
    const networkError = await cutApi(page);
    expect(networkError).not.toBe('answered');
    await page.reload();
    await waitForScreen(page, 'locked');
    await expect(gateScreens(page).lockMessage.textContent()).resolves.toBe(networkError);
    await screenshot(page, 'gate-offline-at-start');
  });

  it('marks the server offline and keeps it so after an unlock once the server is back', async () => {
    const start = server.mark();
    const { page } = await client();
    await enrolled(page);
    await expect(page.locator('.status').textContent()).resolves.toBe('online');

    const networkError = await cutApi(page);
    await page.reload();
    await waitForScreen(page, 'locked');
    await expect(gateScreens(page).lockMessage.textContent()).resolves.toBe(networkError);

    await page.unrouteAll();
    const mark = server.mark();
    await unlock(page);
    await waitForRefresh(mark);
    // The health check ran once, at the start, and is not repeated.
    await expect(page.locator('.status').textContent()).resolves.toBe('offline');
    await expect(page.locator('.status.offline').count()).resolves.toBe(1);
    expect(financeRequestsWhileLocked(server.requestsSince(start))).toEqual([]);
  });
});

describe('the whole run', () => {
  it('never sent a finance request before a verified enrolment or unlock', () => {
    const all = server.requests().filter((r) => !probes.has(r));
    expect(all.filter(isFinanceRequest).length).toBeGreaterThan(0);
    expect(financeRequestsWhileLocked(all)).toEqual([]);
  });
});
