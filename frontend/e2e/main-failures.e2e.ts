import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser } from './support';
import { openFakeClient, sampleBooks, stopClientFiles, type FakeClient, type FakeFinanceServer } from './mainFakeServer';
import { lockAndUnlock, mainPage, metricTexts, nextRefresh, settleFrames } from './mainPage';

// Failure paths with the server's answers changed per test.

let browser: Browser;
const clients: FakeClient[] = [];

beforeAll(async () => {
  browser = await launchBrowser();
});

afterEach(async () => {
  for (const client of clients.splice(0)) await client.close();
});

afterAll(async () => {
  await browser?.close();
  await stopClientFiles();
});

async function open(prepare?: (fake: FakeFinanceServer) => void): Promise<FakeClient> {
  const client = await openFakeClient(browser, sampleBooks(), { prepare });
  clients.push(client);
  return client;
}

const REFRESH = ['GET /api/finance/dashboard', 'GET /api/finance/transactions/review', 'GET /api/finance/categories'];
const refreshesIn = (requests: string[]) => requests.filter((r) => REFRESH.includes(r));

describe('opening', () => {
  it.each([
    ['503 without detail', { status: 503, text: '' }, 'Error: Request failed (503)'],
    ['502 with an HTML page', { status: 502, text: '<html><body>Bad gateway</body></html>' }, 'Error: Request failed (502)'],
    ['a refusal with detail', { status: 401, body: { detail: 'Passkey session expired.' } }, 'Error: Passkey session expired.'],
  ])('shows the text form of %s and the fallbacks', async (_name, answer, text) => {
    const client = await open((fake) => fake.on('GET /api/finance/dashboard', answer));
    const main = mainPage(client.page);
    await main.notice.waitFor();
    expect(await main.notice.textContent()).toBe(text);
    expect((await metricTexts(client.page))[0]).toEqual(['Starling', '£0.00', 'Not synced yet']);
    // The other two answers are not shown either: the three change together.
    expect(await main.tab('Review').textContent()).toBe('Review ');
  });

  it('keeps the previous data when a later reopening fails', async () => {
    const client = await open();
    const main = mainPage(client.page);
    await main.tab('Review').waitFor();
    await client.page.locator('nav.nav > button', { hasText: 'Review (3)' }).waitFor();
    client.fake.on('GET /api/finance/dashboard', { status: 503, text: '' });
    await lockAndUnlock(client.page);
    await main.notice.waitFor();
    expect(await main.notice.textContent()).toBe('Error: Request failed (503)');
    expect((await metricTexts(client.page))[0][1]).toBe('£12,345.67');
    expect(await main.tab('Review').textContent()).toBe('Review (3)');
  });
});

describe('bank sync', () => {
  it('disables the button while the sync runs and reports the refreshed books', async () => {
    let release!: () => void;
    const gate = new Promise<void>((done) => (release = done));
    const client = await open((fake) =>
      fake.on('POST /api/finance/starling/sync', async () => {
        await gate;
        fake.books.dashboard = { ...fake.books.dashboard, bank: { current_balance_minor: 999900, last_synced_at: '2025-06-01T00:00:00Z' } };
        return { body: { created: 4, auto_classified: 3 } };
      }),
    );
    const main = mainPage(client.page);
    await client.page.locator('nav.nav > button', { hasText: 'Review (3)' }).waitFor();
    await main.syncButton.click();
    await expect.poll(() => main.syncButton.isDisabled()).toBe(true);
    const refreshed = nextRefresh(client.page);
    release();
    await refreshed;
    await main.notice.filter({ hasText: 'Starling synced' }).waitFor();
    expect(await main.notice.textContent()).toBe('Starling synced: 4 new, 3 auto-classified.');
    expect((await metricTexts(client.page))[0][1]).toBe('£9,999.00');
    expect(await main.syncButton.isDisabled()).toBe(false);
  });

  it('shows the refresh failure, not the sync result, when the refresh after a sync fails', async () => {
    const client = await open((fake) =>
      fake.on('POST /api/finance/starling/sync', () => {
        fake.on('GET /api/finance/transactions/review', { status: 500, body: { detail: 'Review list unavailable' } });
        return { body: { created: 2, auto_classified: 0 } };
      }),
    );
    const main = mainPage(client.page);
    await client.page.locator('nav.nav > button', { hasText: 'Review (3)' }).waitFor();
    await main.syncButton.click();
    await main.notice.filter({ hasText: 'Review list unavailable' }).waitFor();
    expect(await main.notice.textContent()).toBe('Review list unavailable');
    expect(await main.syncButton.isDisabled()).toBe(false);
    expect((await metricTexts(client.page))[0][1]).toBe('£12,345.67');
  });

  it.each([
    ['a refusal shows its detail alone', { status: 502, body: { detail: 'Starling is not reachable' } }, 'Starling is not reachable'],
    ['a refusal without detail', { status: 500, text: 'boom' }, 'Request failed (500)'],
  ])('%s and refreshes nothing', async (_name, answer, text) => {
    const client = await open((fake) => fake.on('POST /api/finance/starling/sync', answer));
    const main = mainPage(client.page);
    await client.page.locator('nav.nav > button', { hasText: 'Review (3)' }).waitFor();
    const mark = client.fake.mark();
    await main.syncButton.click();
    await main.notice.waitFor();
    expect(await main.notice.textContent()).toBe(text);
    await client.page.waitForTimeout(300);
    expect(refreshesIn(client.fake.since(mark))).toEqual([]);
  });
});

describe('reports', () => {
  const REPORT_ROUTES = [
    'GET /api/finance/reports/profit-and-loss',
    'GET /api/finance/reports/trial-balance',
    'GET /api/finance/reports/balance-sheet',
  ];
  // The page has the answers to these routes and has drawn what follows them.
  const reportAnswers = (page: Page, routes: string[]) =>
    Promise.all(
      routes.map((route) => page.waitForResponse((response) => new URL(response.url()).pathname === route.split(' ')[1])),
    ).then(() => settleFrames(page));

  it.each([
    ['profit and loss', REPORT_ROUTES[0]],
    ['trial balance', REPORT_ROUTES[1]],
    ['balance sheet', REPORT_ROUTES[2]],
  ])('a failed %s request leaves the previous tab and figures', async (_name, route) => {
    const client = await open();
    const { page, fake } = client;
    const main = mainPage(page);
    await page.locator('nav.nav > button', { hasText: 'Review (3)' }).waitFor();

    // From the Review tab with no reports yet: stays on Review.
    await main.tab('Review').click();
    fake.on(route, { status: 500, body: { detail: 'Report failed' } });
    const failed = reportAnswers(page, [route]);
    await main.tab('Reports').click();
    await failed;
    expect(await page.locator('nav.nav > button.active').textContent()).toBe('Review (3)');
    expect(await main.reviewCards.count()).toBe(3);
    expect(await main.notice.count()).toBe(0);

    // With reports shown: a failed reload keeps the earlier figures.
    fake.off(route);
    await main.tab('Reports').click();
    await main.reportsGrid.waitFor();
    const before = await main.reportsGrid.innerText();
    fake.books.pnl = { income_total_minor: 1, expense_total_minor: 2, profit_minor: 3 };
    fake.books.bs = { asset_total_minor: 4 };
    fake.books.tb = { rows: [] };
    fake.on(route, { status: 503, text: '' });
    const mark = fake.mark();
    const answered = reportAnswers(page, REPORT_ROUTES);
    await main.tab('Reports').click();
    await answered;
    expect(fake.since(mark).filter((r) => r.includes('/reports/'))).toHaveLength(3);
    expect(await main.reportsGrid.innerText()).toBe(before);
    expect(await page.locator('nav.nav > button.active').textContent()).toBe('Reports');
  });
});

describe('review actions', () => {
  it.each([
    ['classify', 'POST /api/finance/transactions/11/classify'],
    ['classify with remember', 'POST /api/finance/transactions/11/classify'],
    ['upload', 'POST /api/finance/documents/bank-transaction/11'],
  ])('a failed %s runs no refresh and leaves the notice and the list', async (action, route) => {
    const client = await open();
    const { page, fake } = client;
    const main = mainPage(page);
    await page.locator('nav.nav > button', { hasText: 'Review (3)' }).waitFor();
    // Leave a notice from a sync first.
    fake.on('POST /api/finance/starling/sync', { body: { created: 0, auto_classified: 0 } });
    const synced = nextRefresh(page);
    await main.syncButton.click();
    await synced;
    await main.notice.filter({ hasText: 'Starling synced: 0 new, 0 auto-classified.' }).waitFor();

    await main.tab('Review').click();
    fake.on(route, { status: 422, body: { detail: 'Refused by the books' } });
    const first = main.reviewCards.first();
    const mark = fake.mark();
    if (action === 'classify') {
      await first.getByRole('button', { name: 'Software' }).click();
    } else if (action === 'classify with remember') {
      await first.locator('summary').click();
      await first.getByRole('button', { name: 'Use suggestion + remember counterparty' }).click();
    } else {
      await first.locator('summary').click();
      await first.locator('input[type=file]').setInputFiles({ name: 'receipt.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n') });
    }
    await expect.poll(() => fake.since(mark)).toContain(route);
    await page.waitForTimeout(400);
    await settleFrames(page);
    expect(refreshesIn(fake.since(mark))).toEqual([]);
    expect(await main.notice.textContent()).toBe('Starling synced: 0 new, 0 auto-classified.');
    expect(await main.reviewCards.count()).toBe(3);
  });
});
