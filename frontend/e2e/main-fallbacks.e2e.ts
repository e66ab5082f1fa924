import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser } from './support';
import { openFakeClient, sampleBooks, stopClientFiles, type FakeClient, type Json } from './mainFakeServer';
import { lockAndUnlock, mainPage, metricTexts, nextRefresh, rowsOf, settleFrames } from './mainPage';

// Fallbacks, formatting and direction filters in real Chromium, with the
// server's answers set per case and reloaded by reopening the client.

let browser: Browser;
let client: FakeClient;
let page: Page;

beforeAll(async () => {
  browser = await launchBrowser();
  client = await openFakeClient(browser, sampleBooks());
  page = client.page;
});

afterAll(async () => {
  await client?.close();
  await browser?.close();
  await stopClientFiles();
});

/** Serves the dashboard answer (or none) and reopens the client to load it. */
async function withDashboard(dashboard: Json | 'hang'): Promise<void> {
  if (dashboard === 'hang') client.fake.on('GET /api/finance/dashboard', 'hang');
  else {
    client.fake.off('GET /api/finance/dashboard');
    client.fake.books.dashboard = dashboard;
  }
  const refreshed = dashboard === 'hang' ? Promise.resolve() : nextRefresh(page);
  await lockAndUnlock(page);
  await refreshed;
  await mainPage(page).tab('Dashboard').click();
}

const card = (title: string) => mainPage(page).card(title);

describe('dashboard', () => {
  it('shows every fallback while no dashboard answer has come', async () => {
    // A fresh client: the first answer never comes.
    const fresh = await openFakeClient(browser, sampleBooks(), { prepare: (fake) => fake.on('GET /api/finance/dashboard', 'hang') });
    try {
      const p = fresh.page;
      const main = mainPage(p);
      // Let the review and categories answers reach the page first.
      while (!['GET /api/finance/transactions/review', 'GET /api/finance/categories'].every((r) => fresh.fake.since(0).includes(r))) {
        await p.waitForTimeout(50);
      }
      await settleFrames(p);
      await p.waitForTimeout(200);
      expect(await metricTexts(p)).toEqual([
        ['Starling', '£0.00', 'Not synced yet'],
        ['Needs review', '0', '0 missing documents'],
        ['Revenue', '£0.00', 'Recorded ledger income'],
        ['Profit', '£0.00', 'Before tax adjustments'],
      ]);
      // Review and categories answered, but the three states change only together.
      expect(await main.tabs.allTextContents()).toEqual(['Dashboard', 'Review ', 'Reports', 'Device']);
      const vat = main.card('VAT watch');
      expect(await vat.locator('.pill').textContent()).toBe('loading');
      expect(await vat.locator('p.muted').textContent()).toBe('Rolling taxable turnover against £0.00 configured threshold.');
      expect(await vat.locator('progress').evaluate((bar) => [(bar as HTMLProgressElement).max, (bar as HTMLProgressElement).value])).toEqual([100, 0]);
      expect(await main.card('Storage').locator('.big-number').textContent()).toBe('0.0 MB');
      expect(await rowsOf(main.card('Storage'))).toEqual([['Database', '0.0 MB'], ['Documents', '0.0 MB'], ['Backups', '0.0 MB']]);
      expect(await rowsOf(main.card('Company'))).toEqual([
        ['Legal name', 'TAVRO GROUP LTD'],
        ['Company no.', '15827064'],
        ['SIC', '62012'],
        ['First accounts end', '2027-08-31'],
      ]);
      expect(await main.card('Company').locator('.scheduled-change').count()).toBe(0);
      expect(await main.card('Compliance').locator('.kv').count()).toBe(0);
      expect(await main.notice.count()).toBe(0);
    } finally {
      await fresh.close();
    }
  });

  it.each([
    ['123456', 123456, '£1,234.56'],
    ['absent', undefined, '£0.00'],
    ['-2550', -2550, '-£25.50'],
    ['5', 5, '£0.05'],
  ])('writes a balance of %s as money', async (_name, minor, text) => {
    await withDashboard({ bank: minor === undefined ? {} : { current_balance_minor: minor } });
    expect((await metricTexts(page))[0][1]).toBe(text);
  });

  it.each([
    [130, 100],
    [42.5, 42.5],
  ])('fills the VAT bar for %s percent to %s of 100', async (percent, value) => {
    await withDashboard({ vat: { threshold_percent: percent } });
    const bar = await card('VAT watch').locator('progress').evaluate((b) => [(b as HTMLProgressElement).max, (b as HTMLProgressElement).value]);
    expect(bar).toEqual([100, value]);
  });

  it('counts the write-ahead log in the storage total only', async () => {
    await withDashboard({ storage: { database_bytes: 1048576, wal_bytes: 524288, documents_bytes: 0, backups_bytes: 0 } });
    expect(await card('Storage').locator('.big-number').textContent()).toBe('1.5 MB');
    expect(await rowsOf(card('Storage'))).toEqual([['Database', '1.0 MB'], ['Documents', '0.0 MB'], ['Backups', '0.0 MB']]);
  });

  it('shows only governance changes whose status is exactly "scheduled"', async () => {
    await withDashboard({
      scheduled_governance_changes: [
        { change_key: 'a', status: 'scheduled', effective_on: '2026-01-01' },
        { change_key: 'b', status: 'Scheduled', effective_on: '2026-02-01' },
        { change_key: 'c', status: 'scheduled ', effective_on: '2026-03-01' },
        { change_key: 'd', status: 'completed', effective_on: '2026-04-01' },
      ],
    });
    expect(await card('Company').locator('.scheduled-change').allTextContents()).toEqual(['Scheduled governance transition: 2026-01-01']);
  });

  it('writes a double underscore in a deadline type as two blanks', async () => {
    await withDashboard({ compliance_deadlines: [{ deadline_type: 'vat__return', due_date: '2026-08-07' }] });
    const label = await card('Compliance').locator('.kv span').textContent();
    expect(label).toBe('vat  return');
  });

  it('shows markup from the server as text and runs none of it', async () => {
    const markup = '<img src=x onerror="window.__pwned=1"><b>Evil</b>';
    await withDashboard({ company: { legal_name: markup }, vat: { status: markup } });
    expect((await rowsOf(card('Company')))[0]).toEqual(['Legal name', markup]);
    expect(await card('VAT watch').locator('.pill').textContent()).toBe(markup);
    expect(await page.evaluate(() => ({ pwned: (window as { __pwned?: number }).__pwned, imgs: document.querySelectorAll('img, b').length }))).toEqual({ pwned: undefined, imgs: 0 });
  });
});

describe('review list', () => {
  const categories = [
    { id: 1, label: 'Sales', direction: 'incoming' },
    { id: 2, label: 'Software', direction: 'outgoing' },
    { id: 3, label: 'Bank charges', direction: 'both' },
    { id: 4, label: 'Interest', direction: 'incoming' },
  ];
  const tx = (id: number, patch: Json) => ({ id, counterparty: `Party ${id}`, reference: 'R', transaction_time: '2025-05-01T09:00:00Z', amount_minor: 1250, ...patch });

  beforeAll(async () => {
    client.fake.books.categories = categories;
    client.fake.books.transactions = [
      tx(1, { direction: 'incoming', currency: 'EUR' }),
      tx(2, { direction: 'outgoing', currency: 'GBP' }),
      tx(3, { direction: 'transfer' }),
      tx(4, { direction: 'incoming', amount_minor: 1999, currency: 'EUR', counterparty: '<img src=x onerror="window.__pwned=1">', reference: '<script>window.__pwned=2</script>' }),
    ];
    await withDashboard({});
    await mainPage(page).tab('Review').click();
    await mainPage(page).reviewCards.first().waitFor();
  });

  it.each([
    [0, 'incoming', ['Sales', 'Bank charges', 'Interest'], '+€12.50', 'positive'],
    [1, 'outgoing', ['Software', 'Bank charges'], '-£12.50', 'negative'],
    [2, 'a direction no category names', ['Bank charges'], '-£12.50', 'negative'],
    [3, 'incoming in EUR', ['Sales', 'Bank charges', 'Interest'], '+€19.99', 'positive'],
  ])('card %i (%s) offers its categories and signs its amount', async (index, _name, labels, amount, cls) => {
    const cardAt = mainPage(page).reviewCards.nth(index);
    expect(await cardAt.locator('.category-grid > button.category-button').allTextContents()).toEqual(labels);
    const strong = cardAt.locator('.transaction-head > strong');
    expect([await strong.textContent(), await strong.getAttribute('class')]).toEqual([amount, cls]);
  });

  it('shows a counterparty holding markup as text and runs nothing', async () => {
    const cardAt = mainPage(page).reviewCards.nth(3);
    expect(await cardAt.locator('.transaction-head strong').first().textContent()).toBe('<img src=x onerror="window.__pwned=1">');
    expect(await cardAt.locator('.transaction-head small').textContent()).toMatch(/^<script>window.__pwned=2<\/script> · /);
    expect(await page.evaluate(() => ({ pwned: (window as { __pwned?: number }).__pwned, nodes: document.querySelectorAll('main img, main script').length }))).toEqual({ pwned: undefined, nodes: 0 });
  });

  it('shows only "Books up to date" when nothing needs review', async () => {
    client.fake.books.transactions = [];
    const refreshed = nextRefresh(page);
    await lockAndUnlock(page);
    await refreshed;
    await mainPage(page).tab('Review').click();
    const list = page.locator('section.review-list');
    await list.locator('h3', { hasText: 'Books up to date' }).waitFor();
    expect(await list.evaluate((section) => section.innerHTML)).toBe(
      '<div class="card"><h3>Books up to date</h3><p class="muted">Nothing currently needs categorising.</p></div>',
    );
    expect(await mainPage(page).tabs.nth(1).textContent()).toBe('Review ');
  });
});
