import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, FileChooser, Page } from 'playwright-core';
import {
  blurWindow,
  enrolAndOpen,
  gateScreens,
  isLockRequest,
  launchBrowser,
  openClient,
  restoreWindow,
  screenshot,
  settledRequestsSince,
  startServer,
  storedFilesWith,
  unlock,
  useRealFocus,
  waitForScreen,
  type ClientPage,
  type RunningServer,
} from './support';
import { mainPage, nextRefresh } from './mainPage';

// A file chooser that takes the focus locks the client while the person
// chooses. The chooser is intercepted (headless Chromium draws none), and the
// window really loses the focus while it is open; the file chosen then must
// reach the transaction it was chosen for once the client is unlocked, or be
// refused with a notice when that transaction was settled elsewhere meanwhile.

type Json = Record<string, any>;

let browser: Browser;
let server: RunningServer;
const clients: ClientPage[] = [];

beforeAll(async () => {
  browser = await launchBrowser();
  server = await startServer();
});

afterEach(async () => {
  for (const client of clients.splice(0)) await client.context.close();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

/** A new device enrolled and open, whose window really loses the focus when left. */
async function enrolledPage(deviceName: string): Promise<Page> {
  const client = await openClient(browser, server);
  clients.push(client);
  const refreshed = nextRefresh(client.page);
  await enrolAndOpen(client.page, { pairingCode: server.pairingCode, deviceName });
  await refreshed;
  await useRealFocus(client.page);
  return client.page;
}

async function firstListed(page: Page): Promise<Json> {
  return ((await api(page, '/api/finance/transactions/review')).transactions as Json[])[0];
}

async function uploadsSince(mark: number): Promise<[string, string, number][]> {
  const requests = await settledRequestsSince(server, mark);
  return requests.filter((r) => r.pathname.startsWith('/api/finance/documents/')).map((r) => [r.method, r.pathname, r.status]);
}

async function api(page: Page, path: string, data?: unknown): Promise<Json> {
  const before = server.mark();
  const response = await page.request.fetch(path, { method: data === undefined ? 'GET' : 'POST', data });
  if (!response.ok()) throw new Error(`${path} answered ${response.status()}: ${await response.text()}`);
  // The server logs a request once it has answered it, and its line can come
  // after the answer: wait for it, so that a mark taken next is past it.
  await server.waitForRequest((r) => r.pathname === path, { since: before });
  return (await response.json()) as Json;
}

const escaped = (text: unknown) => String(text).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const uploadPath = (id: unknown) => `/api/finance/documents/bank-transaction/${String(id)}`;

/**
 * Opens the chooser of the first card, then takes the focus
 * from the window while the chooser is open: the client locks and the card
 * goes. Returns the chooser, still waiting for its answer.
 */
async function openChooserThenLeave(page: Page): Promise<FileChooser> {
  const main = mainPage(page);
  await main.tab('Review').click();
  // The transaction is the first of the list, so its card is the first card.
  const card = main.reviewCards.first();
  await card.locator('summary').click();
  const chooserShown = page.waitForEvent('filechooser');
  await card.locator('label.file-label').click();
  const chooser = await chooserShown;
  await blurWindow(page);
  await waitForScreen(page, 'locked');
  // The card is gone; its input waits for the chooser in a hidden holder.
  expect(await page.locator('main.shell').count()).toBe(0);
  expect(await page.locator('div[hidden] > input[type=file]').count()).toBe(1);
  return chooser;
}

const receipt = (tag: string) => Buffer.from(`%PDF-1.4\n% ${tag} ${Date.now()}\n%%EOF\n`);

describe('a receipt chosen while the client locks', () => {
  it('is held on the locked screen and sent once, to its transaction, after the unlock', async () => {
    const page = await enrolledPage('Receipt browser');
    const target = await firstListed(page);
    const start = server.mark();
    const chooser = await openChooserThenLeave(page);

    const content = receipt('held across a lock');
    await chooser.setFiles({ name: 'taxi receipt.pdf', mimeType: 'application/pdf', buffer: content });
    const held = page.locator('.unlock-panel p.held-receipt');
    await held.waitFor();
    // The locked screen names the file, not the transaction: no books data while locked.
    expect(await held.textContent()).toBe('taxi receipt.pdf will be attached once you unlock.');
    await screenshot(page, 'receipt-held-on-locked-screen');
    const whileLocked = await settledRequestsSince(server, start);
    expect(whileLocked.filter((r) => r.pathname.startsWith('/api/finance/'))).toEqual([]);

    await restoreWindow(page);
    await unlock(page);
    const main = mainPage(page);
    await main.notice.filter({ hasText: 'Attached taxi receipt.pdf' }).waitFor();
    await screenshot(page, 'receipt-attached-after-unlock');
    expect(await uploadsSince(start)).toEqual([['POST', uploadPath(target.id), 201]]);
    expect(storedFilesWith(server.dataDir, content)).toBe(1);
    expect(await page.locator('.held-receipt').count()).toBe(0);
  });

  it('is not sent when its transaction was settled on another device meanwhile, and the notice says so', async () => {
    const page = await enrolledPage('Receipt browser');
    const target = await firstListed(page);
    const categories = (await api(page, '/api/finance/categories')).categories as Json[];
    const category = categories.find((c) => c.direction === target.direction || c.direction === 'both')!;
    const start = server.mark();
    const chooser = await openChooserThenLeave(page);
    const content = receipt('for a settled transaction');
    await chooser.setFiles({ name: 'hotel.pdf', mimeType: 'application/pdf', buffer: content });
    await page.locator('.held-receipt').waitFor();

    // Another device files the transaction while this one is locked.
    const other = await enrolledPage('Second device');
    await api(other, `/api/finance/transactions/${String(target.id)}/classify`, { category_id: category.id, remember_counterparty: false });

    await restoreWindow(page);
    await unlock(page);
    const notice = mainPage(page).notice;
    await notice.filter({ hasText: 'hotel.pdf was not attached' }).waitFor();
    expect(await notice.textContent()).toMatch(new RegExp(`^hotel\\.pdf was not attached: ${escaped(target.counterparty)} \\(-£[0-9.,]+\\) was settled elsewhere and no longer needs review\\.$`));
    await screenshot(page, 'receipt-transaction-settled-elsewhere');
    expect(await uploadsSince(start)).toEqual([]);
    expect(storedFilesWith(server.dataDir, content)).toBe(0);

    // The notice names books data, so the next lock takes it away.
    await blurWindow(page);
    await waitForScreen(page, 'locked');
    const lockedText = await gateScreens(page).locked.textContent();
    expect(lockedText).toBe('Unlock with passkey');
    await screenshot(page, 'receipt-settled-notice-gone-after-lock');
  });

  it('is not sent while a lock lands during the opening refresh, and is sent after the next unlock', async () => {
    const page = await enrolledPage('Receipt browser');
    const target = await firstListed(page);
    const start = server.mark();
    const chooser = await openChooserThenLeave(page);
    const content = receipt('across a lock in the refresh');
    await chooser.setFiles({ name: 'fuel.pdf', mimeType: 'application/pdf', buffer: content });
    await page.locator('.held-receipt').waitFor();

    // The refresh of this opening is held back until the window is left again.
    await page.route('**/api/finance/transactions/review', async (route) => {
      await blurWindow(page);
      await route.continue();
    }, { times: 1 });
    await restoreWindow(page);
    const unlocking = server.mark();
    await gateScreens(page).unlockButton.click();
    await server.waitForRequest(isLockRequest, { since: unlocking });
    await restoreWindow(page);
    await waitForScreen(page, 'locked');
    const held = page.locator('.unlock-panel p.held-receipt');
    await held.waitFor();
    expect(await held.textContent()).toBe('fuel.pdf will be attached once you unlock.');
    expect(await uploadsSince(start)).toEqual([]);
    await screenshot(page, 'receipt-still-held-after-lock-in-refresh');

    await unlock(page);
    await mainPage(page).notice.filter({ hasText: 'Attached fuel.pdf' }).waitFor();
    expect(await uploadsSince(start)).toEqual([['POST', uploadPath(target.id), 201]]);
    expect(storedFilesWith(server.dataDir, content)).toBe(1);
  });

  it('sends nothing and says nothing when the chooser is cancelled', async () => {
    const page = await enrolledPage('Receipt browser');
    const start = server.mark();
    const chooser = await openChooserThenLeave(page);
    // Cancelling is answering with no file.
    await chooser.setFiles([]);
    await restoreWindow(page);
    expect(await page.locator('.lock-message').count()).toBe(0);
    await unlock(page);
    expect(await uploadsSince(start)).toEqual([]);
    expect(await mainPage(page).notice.count()).toBe(0);
  });
});
