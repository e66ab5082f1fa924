import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import {
  blurWindow,
  enrolAndOpen,
  gateScreens,
  isFinanceRequest,
  isLockRequest,
  launchBrowser,
  openClient,
  restoreWindow,
  screenshot,
  setPageVisibility,
  startServer,
  useRealFocus,
  waitForScreen,
  type ClientPage,
  type RunningServer,
} from './support';

// The person leaves the window after the passkey prompt has answered, while
// the server still checks the answer. The attempt must not open the books
// behind their back: the client stays locked and closes the server's new
// session again.

let browser: Browser;
let server: RunningServer;
const opened: ClientPage[] = [];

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

const LEFT_TEXT = 'The window was left while the passkey was being checked, so Tavro Finance stayed locked.';

/** A fresh client that records whether the open screen was ever in its document. */
async function watchedClient(): Promise<Page> {
  const client = await openClient(browser, server);
  opened.push(client);
  await client.page.evaluate(() => {
    const seen = (): void => {
      if (document.querySelector('main.shell')) (window as { booksShown?: boolean }).booksShown = true;
    };
    new MutationObserver(seen).observe(document.body, { childList: true, subtree: true });
  });
  return client.page;
}

const OPENING_REFRESH = ['/api/finance/dashboard', '/api/finance/transactions/review', '/api/finance/categories'];

const booksShown = (page: Page): Promise<boolean> => page.evaluate(() => (window as { booksShown?: boolean }).booksShown === true);

const ways: [string, (page: Page) => Promise<void>, (page: Page) => Promise<void>][] = [
  ['minimising the window', blurWindow, restoreWindow],
  ['hiding the page', (page) => setPageVisibility(page, 'hidden'), (page) => setPageVisibility(page, 'visible')],
];

/** Holds the verify request back until the person has left, then lets it reach the server. */
async function leaveDuringCheck(page: Page, verifyPath: string, leave: (page: Page) => Promise<void>): Promise<void> {
  await page.route(`**${verifyPath}`, async (route) => {
    await leave(page);
    await route.continue();
  });
}

/** The verify request answered with success, followed by a lock, and no finance request at all. */
async function expectVerifiedThenLocked(since: number, verifyPath: string): Promise<void> {
  await server.waitForRequest(isLockRequest, { since });
  const requests = server.requestsSince(since);
  const verify = requests.findIndex((r) => r.pathname === verifyPath);
  expect(requests[verify]?.status).toBe(200);
  expect(requests.slice(verify).some(isLockRequest)).toBe(true);
  expect(requests.filter(isFinanceRequest)).toEqual([]);
}

describe('leaving the window while the server checks the passkey', () => {
  it.each(ways)('keeps an unlock locked after %s', async (name, leave, comeBack) => {
    const page = await watchedClient();
    const enrolled = server.mark();
    await enrolAndOpen(page, { pairingCode: server.pairingCode, deviceName: 'Left during unlock' });
    // The opening refresh must be over before the attempt below starts, or its
    // late answers would count as books loaded by that attempt.
    for (const path of OPENING_REFRESH) await server.waitForRequest((r) => r.pathname === path, { since: enrolled });
    await useRealFocus(page);
    await blurWindow(page);
    await restoreWindow(page);
    await waitForScreen(page, 'locked');
    await page.evaluate(() => delete (window as { booksShown?: boolean }).booksShown);

    const since = server.mark();
    await leaveDuringCheck(page, '/api/auth/authenticate/verify', leave);
    await gateScreens(page).unlockButton.click();
    await gateScreens(page).lockMessage.filter({ hasText: LEFT_TEXT }).waitFor();
    await comeBack(page);
    await expectVerifiedThenLocked(since, '/api/auth/authenticate/verify');
    await waitForScreen(page, 'locked');
    expect(await booksShown(page)).toBe(false);
    await screenshot(page, `gate-unlock-left-by-${name.replace(/ /g, '-')}`);

    // Staying with the window, the next unlock opens.
    await page.unroute('**/api/auth/authenticate/verify');
    await gateScreens(page).unlockButton.click();
    await waitForScreen(page, 'open');
  });

  it.each(ways)('keeps an enrolment locked after %s, enrolled for the next unlock', async (name, leave, comeBack) => {
    const page = await watchedClient();
    await useRealFocus(page);
    const since = server.mark();
    await leaveDuringCheck(page, '/api/auth/register/verify', leave);
    const gate = gateScreens(page);
    await waitForScreen(page, 'setup');
    await gate.deviceName.fill('Left during enrolment');
    await gate.pairingCode.fill(server.pairingCode);
    await gate.createButton.click();
    await gate.lockMessage.filter({ hasText: LEFT_TEXT }).waitFor();
    await comeBack(page);
    await expectVerifiedThenLocked(since, '/api/auth/register/verify');
    await waitForScreen(page, 'locked');
    expect(await booksShown(page)).toBe(false);
    await screenshot(page, `gate-enrolment-left-by-${name.replace(/ /g, '-')}`);

    await gate.unlockButton.click();
    await waitForScreen(page, 'open');
  });
});
