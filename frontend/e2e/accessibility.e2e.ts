import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import {
  addVirtualAuthenticator,
  auditLine,
  auditPage,
  enrolAndOpen,
  gateScreens,
  launchBrowser,
  newPage,
  reflowProblems,
  screenshot,
  setPageVisibility,
  startServer,
  waitForScreen,
  type AuditException,
  type RunningServer,
} from './support';
import { focusNow, outOfReadingOrder, tabTo, walkToLast, type Focus } from './keyboardPage';
import { api, mainPage, nextRefresh } from './mainPage';

// Accessibility in Chromium against the stand-in server and its demo books.
// Every screen of the client under axe-core's WCAG 2.0/2.1/2.2 A and AA
// rules, at the shell's window width, at a phone's width and at 200 % zoom of
// the shell's window (half as many CSS pixels, each drawn twice as large); at
// the window width and at 200 % the page must also reflow: no horizontal
// scrolling and no text cut off. Then a new user's whole journey with the
// keyboard alone: no click, no script focusing anything; every stop of the
// focus must show a ring and follow the reading order.

/** Rules let off on single elements because the visual style wants them so; none so far. */
const EXCEPTIONS: AuditException[] = [];

const LAYOUTS = [
  { label: '1280px', width: 1280, height: 900, deviceScaleFactor: 1, reflow: true },
  // At a phone's width the tab row scrolls sideways by design, which the reflow check would count as cut off.
  { label: '400px', width: 400, height: 800, deviceScaleFactor: 1, reflow: false },
  { label: '1280px at 200% zoom', width: 640, height: 450, deviceScaleFactor: 2, reflow: true },
];

let browser: Browser;
let server: RunningServer;

beforeAll(async () => {
  [server, browser] = await Promise.all([startServer(), launchBrowser()]);
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

describe.each(LAYOUTS)('at $label', ({ label, width, height, deviceScaleFactor, reflow }) => {
  it('every screen passes the audit and reflows', async () => {
    const { context, page } = await newPage(browser, { viewport: { width, height }, deviceScaleFactor, baseURL: server.origin });
    const found: string[] = [];
    const check = async (screen: string): Promise<void> => {
      const result = await auditPage(page, EXCEPTIONS);
      console.log(auditLine(screen, label, result));
      for (const violation of result.violations) {
        found.push(`${screen}: ${violation.rule} (${violation.impact}) ${violation.help}\n${violation.nodes.map((n) => `  ${n.target}: ${n.summary}`).join('\n')}`);
      }
      if (reflow) found.push(...(await reflowProblems(page)).map((problem) => `${screen}: ${problem}`));
    };
    try {
      await addVirtualAuthenticator(page);
      await showEveryScreen(page, check);
      if (label.includes('200%')) await screenshot(page, 'zoom-200-dashboard');
    } finally {
      await context.close();
    }
    expect(found).toEqual([]);
  });
});

/** Every stop shows the focus, inside the window, with a ring of at least 3:1 against what is behind it. */
function expectShown(stops: Focus[]): void {
  expect(stops.filter((stop) => !stop.shown || !stop.inView || stop.ringContrast < 3).map((stop) => `${stop.name} (${stop.ringContrast.toFixed(2)}:1)`)).toEqual([]);
}

/** The pixels around the focused control with and without the focus on it. */
async function ringPixels(page: Page, focus: Focus): Promise<{ focused: Buffer; unfocused: Buffer }> {
  const margin = 5;
  const clip = { x: focus.box.x - margin, y: focus.box.y - margin, width: focus.box.width + 2 * margin, height: focus.box.height + 2 * margin };
  const focused = await page.screenshot({ clip, fullPage: true });
  await page.keyboard.press('Shift+Tab');
  const unfocused = await page.screenshot({ clip, fullPage: true });
  await page.keyboard.press('Tab');
  expect((await focusNow(page)).name).toBe(focus.name);
  return { focused, unfocused };
}

/** Takes a picture of the window with the focus where it is, after checking that the ring changes pixels. */
async function pictureOfFocus(page: Page, name: string): Promise<void> {
  const focus = await focusNow(page);
  const { focused, unfocused } = await ringPixels(page, focus);
  expect(focused.equals(unfocused), `the focus on ${focus.name} changes nothing on screen`).toBe(false);
  await screenshot(page, name, { fullPage: false });
}

/** Walks the focus from a tab through the shown view to its last control, and back to the first tab. */
async function walkView(page: Page): Promise<void> {
  const stops = await walkToLast(page);
  expectShown(stops);
  expect(outOfReadingOrder(stops)).toEqual([]);
  const back = await tabTo(page, 'button:Dashboard', { back: true, limit: stops.length + 4 });
  expect(outOfReadingOrder(back.reverse())).toEqual([]);
}

it('sets up, opens, shows every tab, classifies, attaches a receipt and syncs with the keyboard alone', async () => {
  const { context, page } = await newPage(browser, { baseURL: server.origin });
  try {
    await addVirtualAuthenticator(page);
    const gate = gateScreens(page);
    const main = mainPage(page);
    await page.goto('/');
    await waitForScreen(page, 'setup');

    // Setup: the first field has the focus from the start; Enter in a field sends the form.
    await expect.poll(async () => (await focusNow(page)).name).toBe('input:Device name');
    expectShown([await focusNow(page)]);
    await page.keyboard.type('Keyboard desk');
    await page.keyboard.press('Enter');
    await expect(gate.setupMessage.textContent()).resolves.toBe('Enter the server pairing code.');
    expectShown(await tabTo(page, 'input:Pairing code', { limit: 1 }));
    await page.keyboard.type(server.pairingCode);
    await screenshot(page, 'keyboard-setup', { fullPage: false });
    let refreshed = nextRefresh(page);
    await page.keyboard.press('Enter');
    await waitForScreen(page, 'open');
    await refreshed;

    // Locked and unlocked again: the unlock button, the one stop of its
    // screen, has the focus at once, and the first tab has it after the unlock.
    await setPageVisibility(page, 'hidden');
    await setPageVisibility(page, 'visible');
    await waitForScreen(page, 'locked');
    await expect.poll(async () => (await focusNow(page)).name).toBe('button:Unlock with passkey');
    expectShown([await focusNow(page)]);
    await pictureOfFocus(page, 'keyboard-focus-unlock');
    refreshed = nextRefresh(page);
    await page.keyboard.press('Enter');
    await waitForScreen(page, 'open');
    await refreshed;

    // Every tab, in order, each view walked through to its end.
    await expect.poll(async () => (await focusNow(page)).name).toBe('button:Dashboard');
    expectShown([await focusNow(page)]);
    const views = [
      ['Reports', main.reportsGrid],
      ['Device', main.card('Notifications')],
      ['Dashboard', main.syncButton],
      [/^Review/, main.reviewCards.first()],
    ] as const;
    for (const [tab, shown] of views) {
      const onTab = (focus: Focus) => focus.name.replace('button:', '').match(tab) !== null;
      const here = await focusNow(page);
      expectShown(onTab(here) ? [here] : await tabTo(page, onTab, { limit: 4 }));
      if (tab === 'Reports') await pictureOfFocus(page, 'keyboard-focus-tab');
      await page.keyboard.press('Enter');
      await shown.waitFor();
      const active = page.locator('nav.nav > button.active');
      expect(await active.textContent()).toMatch(tab);
      expect(await active.getAttribute('aria-current')).toBe('page');
      expect(onTab(await focusNow(page))).toBe(true);
      expectShown([await focusNow(page)]);
      if (tab === 'Reports') await pictureOfFocus(page, 'keyboard-focus-selected-tab');
      // The tab keeps the focus; the walk goes from it through the view and back.
      await walkView(page);
    }

    // Review: file the first transaction under its first category with Enter.
    const before = (await api(page, '/api/finance/transactions/review')).transactions as { id: number }[];
    await tabTo(page, (focus) => focus.card === 0 && focus.name.startsWith('button:'));
    refreshed = nextRefresh(page);
    await page.keyboard.press('Enter');
    await refreshed;
    const after = (await api(page, '/api/finance/transactions/review')).transactions as { id: number }[];
    expect(after.map((t) => t.id)).toEqual(before.slice(1).map((t) => t.id));
    // The focus went on to the card now first, and the next Tab stays in it.
    await expect.poll(async () => (await focusNow(page)).card).toBe(0);
    await page.keyboard.press('Tab');
    expect((await focusNow(page)).card).toBe(0);

    // Receipt: open the details with Enter, Tab to the chooser, Space opens it.
    await tabTo(page, (focus) => focus.card === 0 && focus.name === 'summary:Remember / evidence');
    await page.keyboard.press('Enter');
    expect(await main.reviewCards.first().locator('details').evaluate((d) => (d as HTMLDetailsElement).open)).toBe(true);
    expectShown(await tabTo(page, (focus) => focus.card === 0 && focus.name === 'file:Attach receipt/document', { limit: 3 }));
    await pictureOfFocus(page, 'keyboard-focus-receipt');
    const mark = server.mark();
    // Space, as for any button; Chromium's file input does not open on Enter.
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Space')]);
    refreshed = nextRefresh(page);
    await chooser.setFiles({ name: 'keyboard receipt.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n% keyboard\n%%EOF\n') });
    await refreshed;
    expect(await main.notice.textContent()).toBe('Attached keyboard receipt.pdf');
    const upload = await server.waitForRequest((r) => r.method === 'POST' && r.pathname === `/api/finance/documents/bank-transaction/${after[0].id}`, { since: mark });
    expect(upload.status).toBeLessThan(300);

    // Bank sync: back to the Dashboard tab, then on to the sync button.
    await tabTo(page, 'button:Dashboard', { back: true });
    await page.keyboard.press('Enter');
    expectShown(await tabTo(page, 'button:Sync Starling'));
    await pictureOfFocus(page, 'keyboard-focus-button');
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/finance/starling/sync')),
      page.keyboard.press('Enter'),
    ]);
    const result = (await answer.json()) as { created: number; auto_classified: number };
    await main.notice.filter({ hasText: 'Starling synced' }).waitFor();
    expect(await main.notice.textContent()).toBe(`Starling synced: ${result.created} new, ${result.auto_classified} auto-classified.`);
    expect(await main.notice.getAttribute('role')).toBe('status');
    // The button was disabled while the sync ran; the focus came back to it.
    await expect.poll(async () => (await focusNow(page)).name).toBe('button:Sync Starling');
  } finally {
    await context.close();
  }
});

/** Walks the client through each screen and calls check on each; ends on the dashboard. */
async function showEveryScreen(page: Page, check: (screen: string) => Promise<void>): Promise<void> {
  const gate = gateScreens(page);
  const main = mainPage(page);

  // The status check held back keeps the loading cover up.
  await page.route('**/api/auth/status', () => undefined);
  await page.goto('/');
  await gate.loading.waitFor();
  await check('loading cover');
  await page.unroute('**/api/auth/status');

  await page.reload();
  await waitForScreen(page, 'setup');
  await check('setup');
  await gate.createButton.click();
  await gate.setupMessage.waitFor();
  await check('setup with message');

  const refreshed = nextRefresh(page);
  await enrolAndOpen(page, { pairingCode: server.pairingCode });
  await refreshed;
  await main.tab('Review').click();
  await main.reviewCards.first().waitFor();
  // The receipt chooser sits in the closed details block; open the first one.
  await main.reviewCards.first().locator('summary').click();
  await check('review');
  await main.tab('Reports').click();
  await main.reportsGrid.waitFor();
  await check('reports');
  await main.tab('Device').click();
  await main.card('Notifications').waitFor();
  await check('device');
  await main.tab('Dashboard').click();
  await main.syncButton.waitFor();
  await check('dashboard');

  await setPageVisibility(page, 'hidden');
  await setPageVisibility(page, 'visible');
  await waitForScreen(page, 'locked');
  await check('lock screen');
  await page.route('**/api/auth/authenticate/options', (route) =>
    route.fulfill({ status: 401, contentType: 'application/json', body: JSON.stringify({ detail: 'Passkey verification failed.' }) }),
  );
  await gate.unlockButton.click();
  await gate.lockMessage.waitFor();
  await check('lock screen with message');
  await page.unroute('**/api/auth/authenticate/options');
  await gate.unlockButton.click();
  await waitForScreen(page, 'open');
  await main.syncButton.waitFor();
}
