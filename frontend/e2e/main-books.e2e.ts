import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import {
  enrolAndOpen,
  launchBrowser,
  openClient,
  screenshot,
  setPageVisibility,
  startServer,
  storedFilesWith,
  unlock,
  type ClientPage,
  type RunningServer,
} from './support';
import { formatMoney } from '../src/money';
import { api, mainPage, metricTexts, nextRefresh, rowsOf, settleFrames } from './mainPage';

// The main screen against the real stand-in server and its demo books. Every
// expected figure is read from the server's API in the same test.

type Json = Record<string, any>;

let browser: Browser;
const servers: RunningServer[] = [];
const clients: ClientPage[] = [];

beforeAll(async () => {
  browser = await launchBrowser();
});

afterEach(async () => {
  for (const client of clients.splice(0)) await client.context.close();
  for (const server of servers.splice(0)) await server.stop();
});

afterAll(async () => {
  await browser?.close();
});

/** A fresh server with fresh demo books, and this browser enrolled and open on it. */
async function openBooks(): Promise<{ server: RunningServer; page: Page }> {
  const server = await startServer();
  servers.push(server);
  const client = await openClient(browser, server);
  clients.push(client);
  const refreshed = nextRefresh(client.page);
  await enrolAndOpen(client.page, { pairingCode: server.pairingCode });
  await refreshed;
  return { server, page: client.page };
}

const localDateTime = (page: Page, iso: string) => page.evaluate((value) => new Date(value).toLocaleString(), iso);
const mb = (bytes: number) => `${(bytes / 1048576).toFixed(1)} MB`;

async function expectDashboardMatches(page: Page, dash: Json): Promise<void> {
  const main = mainPage(page);
  expect(await metricTexts(page)).toEqual([
    ['Starling', formatMoney(dash.bank.current_balance_minor), dash.bank.last_synced_at ? `Synced ${await localDateTime(page, dash.bank.last_synced_at)}` : 'Not synced yet'],
    ['Needs review', String(dash.review.needs_review), `${dash.review.missing_documents} missing documents`],
    ['Revenue', formatMoney(dash.pnl.income_total_minor), 'Recorded ledger income'],
    ['Profit', formatMoney(dash.pnl.profit_minor), 'Before tax adjustments'],
  ]);
  const vat = main.card('VAT watch');
  expect(await vat.locator('.pill').textContent()).toBe(dash.vat.status);
  expect(await vat.locator('.big-number').textContent()).toBe(formatMoney(dash.vat.rolling_12m_taxable_turnover_minor));
  expect(await vat.locator('p.muted').textContent()).toBe(`Rolling taxable turnover against ${formatMoney(dash.vat.threshold_minor)} configured threshold.`);
  expect(await vat.locator('progress').evaluate((bar) => (bar as HTMLProgressElement).value)).toBeCloseTo(Math.min(100, dash.vat.threshold_percent || 0), 5);
  expect(await rowsOf(vat)).toEqual([
    ['Remaining', formatMoney(dash.vat.remaining_minor)],
    ['Next 30d expected', formatMoney(dash.vat.next_30d_expected_taxable_turnover_minor)],
  ]);
  // The database and its log change with every request; documents and backups do not.
  const storageRows = await rowsOf(main.card('Storage'));
  expect(storageRows.map((row) => row[0])).toEqual(['Database', 'Documents', 'Backups']);
  expect(storageRows[1][1]).toBe(mb(dash.storage.documents_bytes));
  expect(storageRows[2][1]).toBe(mb(dash.storage.backups_bytes));
  expect(await main.card('Storage').locator('.big-number').textContent()).toMatch(/^\d+\.\d MB$/);
  const company = dash.company;
  const governance = dash.company_governance;
  expect(await rowsOf(main.card('Company'))).toEqual([
    ['Legal name', company.legal_name],
    ['Company no.', company.company_number],
    ['SIC', company.sic_code],
    ['First accounts end', company.first_accounts_end],
    ...governance.officers.map((o: Json) => [`Current ${o.role}`, o.legal_name]),
    ...governance.persons_with_significant_control.map((p: Json) => ['Current PSC', p.legal_name]),
  ]);
  expect(await main.card('Company').locator('.scheduled-change').allTextContents()).toEqual(
    dash.scheduled_governance_changes.filter((c: Json) => c.status === 'scheduled').map((c: Json) => `Scheduled governance transition: ${c.effective_on}`),
  );
  expect(await rowsOf(main.card('Compliance'))).toEqual(
    dash.compliance_deadlines.map((d: Json) => [d.deadline_type.replaceAll('_', ' '), d.due_date]),
  );
}

/** Counterparty, reference line and amount of every review card, as shown. */
async function shownCards(page: Page): Promise<string[]> {
  return mainPage(page).reviewCards.evaluateAll((cards) =>
    cards.map((card) => [...card.querySelectorAll('.transaction-head strong, .transaction-head small')].map((el) => el.textContent).join(' | ')),
  );
}

async function expectedCards(page: Page, transactions: Json[]): Promise<string[]> {
  const lines: string[] = [];
  for (const t of transactions) {
    const sign = t.direction === 'incoming' ? '+' : '-';
    const when = await localDateTime(page, t.transaction_time);
    lines.push([t.counterparty || 'Unknown counterparty', `${t.reference || 'No reference'} · ${when}`, sign + formatMoney(t.amount_minor, t.currency ?? 'GBP')].join(' | '));
  }
  return lines;
}

async function syncFromScreen(page: Page): Promise<Json> {
  const main = mainPage(page);
  await main.tab('Dashboard').click();
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/finance/starling/sync')),
    nextRefresh(page),
    main.syncButton.click(),
  ]);
  const result = (await answer.json()) as Json;
  await main.notice.filter({ hasText: 'Starling synced' }).waitFor();
  expect(await main.notice.textContent()).toBe(`Starling synced: ${result.created} new, ${result.auto_classified} auto-classified.`);
  return result;
}

describe('against the demo books', () => {
  it('shows the dashboard figures and the review count from the server', async () => {
    const { page } = await openBooks();
    const dash = await api(page, '/api/finance/dashboard');
    await expectDashboardMatches(page, dash);
    const review = await api(page, '/api/finance/transactions/review');
    const count = review.transactions.length;
    expect(await mainPage(page).tabs.allTextContents()).toEqual(['Dashboard', count ? `Review (${count})` : 'Review ', 'Reports', 'Device']);
    expect(await mainPage(page).statusPill.textContent()).toBe('online');
    await screenshot(page, 'main-books-dashboard');
  });

  it('syncs the bank and shows the result and the new books', async () => {
    const { page } = await openBooks();
    const before = await api(page, '/api/finance/transactions/review');
    const result = await syncFromScreen(page);
    expect(result.created).toBeGreaterThan(0);
    const dash = await api(page, '/api/finance/dashboard');
    await expectDashboardMatches(page, dash);
    const review = await api(page, '/api/finance/transactions/review');
    expect(review.transactions.length).not.toBe(before.transactions.length);
    await mainPage(page).tab('Review').click();
    await mainPage(page).reviewCards.first().waitFor();
    expect(await shownCards(page)).toEqual(await expectedCards(page, review.transactions));
    expect(await mainPage(page).tabs.nth(1).textContent()).toBe(`Review (${review.transactions.length})`);
    await screenshot(page, 'main-books-review');
  });

  it('classifies from a category button: the card goes and the server agrees', async () => {
    const { page } = await openBooks();
    const main = mainPage(page);
    await main.tab('Review').click();
    const before = (await api(page, '/api/finance/transactions/review')).transactions as Json[];
    const categories = (await api(page, '/api/finance/categories')).categories as Json[];
    const target = before[0];
    const category = categories.find((c) => c.direction === target.direction || c.direction === 'both')!;
    const refreshed = nextRefresh(page);
    await main.reviewCards.first().getByRole('button', { name: category.label, exact: true }).click();
    await refreshed;
    const after = (await api(page, '/api/finance/transactions/review')).transactions as Json[];
    expect(after.map((t) => t.id)).not.toContain(target.id);
    expect(after).toHaveLength(before.length - 1);
    expect(await shownCards(page)).toEqual(await expectedCards(page, after));
  });

  it('uploads a document: "Attached <name>" and the file is stored by the server', async () => {
    const { server, page } = await openBooks();
    const main = mainPage(page);
    await main.tab('Review').click();
    const target = ((await api(page, '/api/finance/transactions/review')).transactions as Json[])[0];
    const before = await api(page, '/api/finance/dashboard');
    const card = main.reviewCards.first();
    await card.locator('summary').click();
    const content = Buffer.from(`%PDF-1.4\n% e2e receipt ${Date.now()}\n%%EOF\n`);
    const mark = server.mark();
    const refreshed = nextRefresh(page);
    await card.locator('input[type=file]').setInputFiles({ name: 'taxi receipt.pdf', mimeType: 'application/pdf', buffer: content });
    await refreshed;
    expect(await main.notice.textContent()).toBe('Attached taxi receipt.pdf');
    const upload = await server.waitForRequest((r) => r.method === 'POST' && r.pathname === `/api/finance/documents/bank-transaction/${target.id}`, { since: mark });
    expect(upload.status).toBeGreaterThanOrEqual(200);
    expect(upload.status).toBeLessThan(300);
    const after = await api(page, '/api/finance/dashboard');
    expect(after.storage.documents_bytes - before.storage.documents_bytes).toBe(content.length);
    expect(storedFilesWith(server.dataDir, content)).toBe(1);
    // The card is keyed by its transaction: its details block stayed open through the refresh.
    // A document does not classify the transaction: it is still to review.
    const still = ((await api(page, '/api/finance/transactions/review')).transactions as Json[]).some((t) => t.id === target.id);
    expect(still).toBe(true);
    expect(await card.locator('details').evaluate((d) => (d as HTMLDetailsElement).open)).toBe(true);
  });

  it('shows the server reports and keeps them and the tab across a lock', async () => {
    const { server, page } = await openBooks();
    const main = mainPage(page);
    await main.tab('Reports').click();
    await main.reportsGrid.waitFor();
    const pnl = await api(page, '/api/finance/reports/profit-and-loss');
    const bs = await api(page, '/api/finance/reports/balance-sheet');
    const tb = await api(page, '/api/finance/reports/trial-balance');
    expect(await rowsOf(main.card('Profit & Loss'))).toEqual([
      ['Income', formatMoney(pnl.income_total_minor)],
      ['Expenses', formatMoney(pnl.expense_total_minor)],
      ['Profit', formatMoney(pnl.profit_minor)],
    ]);
    expect(await rowsOf(main.card('Balance Sheet'))).toEqual([
      ['Assets', formatMoney(bs.asset_total_minor)],
      ['Liabilities', formatMoney(bs.liability_total_minor)],
      ['Equity', formatMoney(bs.equity_total_minor)],
      ['Current profit', formatMoney(bs.current_profit_minor)],
    ]);
    const rows = await main.card('Trial Balance').locator('.report-row').evaluateAll((list) => list.map((row) => [...row.children].map((c) => `${c.tagName}:${c.textContent}`)));
    expect(rows).toEqual(tb.rows.map((r: Json) => [`CODE:${r.code}`, `SPAN:${r.name}`, `STRONG:${formatMoney(r.balance_minor)}`]));
    await screenshot(page, 'main-books-reports');
    const shownReports = await main.reportsGrid.innerText();

    // The books move on while the reports stay as loaded.
    await api(page, '/api/finance/starling/sync', 'POST');
    const moved = await api(page, '/api/finance/reports/profit-and-loss');
    expect(moved).not.toEqual(pnl);

    await setPageVisibility(page, 'hidden');
    await page.locator('main.security-gate.pure-black').waitFor();
    await setPageVisibility(page, 'visible');
    const mark = server.mark();
    const refreshed = nextRefresh(page);
    await unlock(page);
    await refreshed;
    expect(await page.locator('nav.nav > button.active').textContent()).toBe('Reports');
    expect(await main.reportsGrid.innerText()).toBe(shownReports);
    await settleFrames(page);
    const finance = server.requestsSince(mark).filter((r) => r.pathname.startsWith('/api/finance/')).map((r) => `${r.method} ${r.pathname}`);
    expect(finance.sort()).toEqual(['GET /api/finance/categories', 'GET /api/finance/dashboard', 'GET /api/finance/transactions/review']);
    // The dashboard behind the tab was reloaded with the synced books.
    await main.tab('Dashboard').click();
    await expectDashboardMatches(page, await api(page, '/api/finance/dashboard'));
  });

  it('shows "Error: Request failed (503)" when the dashboard answers 503 without detail', async () => {
    const server = await startServer();
    servers.push(server);
    const client = await openClient(browser, server);
    clients.push(client);
    await client.page.route('**/api/finance/dashboard', (route) => route.fulfill({ status: 503, body: '' }));
    await enrolAndOpen(client.page, { pairingCode: server.pairingCode });
    const main = mainPage(client.page);
    await main.notice.waitFor();
    expect(await main.notice.textContent()).toBe('Error: Request failed (503)');
    expect((await metricTexts(client.page))[0]).toEqual(['Starling', '£0.00', 'Not synced yet']);
  });
});

describe('remembered counterparties', () => {
  it('a suggestion accepted with remember makes later syncs classify that counterparty', async () => {
    // Two servers with the same demo books: the control one gets the same
    // classification without remember, so the syncs differ only by the rule.
    const subject = await openBooks();
    const control = await openBooks();
    const page = subject.page;
    const main = mainPage(page);
    await main.tab('Review').click();

    const listed = (await api(page, '/api/finance/transactions/review')).transactions as Json[];
    const index = listed.findIndex((t) => t.suggestion && t.counterparty);
    expect(index).toBeGreaterThanOrEqual(0);
    const target = listed[index];
    const counterparty: string = target.counterparty;

    const card = main.reviewCards.nth(index);
    expect(await card.locator('p.suggestion').textContent()).toBe(`Suggested: ${target.suggestion.label}`);
    await card.locator('summary').click();
    const refreshed = nextRefresh(page);
    await card.getByRole('button', { name: 'Use suggestion + remember counterparty' }).click();
    await refreshed;
    const afterRemember = (await api(page, '/api/finance/transactions/review')).transactions as Json[];
    expect(afterRemember.map((t) => t.id)).not.toContain(target.id);
    expect(await shownCards(page)).toEqual(await expectedCards(page, afterRemember));

    const controlList = (await api(control.page, '/api/finance/transactions/review')).transactions as Json[];
    const twin = controlList.find((t) => t.counterparty === counterparty && t.reference === target.reference && t.amount_minor === target.amount_minor)!;
    expect(twin).toBeDefined();
    await api(control.page, `/api/finance/transactions/${twin.id}/classify`, 'POST', { category_id: target.suggestion.category_id, remember_counterparty: false });

    const count = (list: Json[]) => list.filter((t) => t.counterparty === counterparty).length;
    let subjectCount = count(afterRemember);
    let controlCount = count((await api(control.page, '/api/finance/transactions/review')).transactions);
    let arrived = 0;
    for (let round = 0; round < 12 && arrived === 0; round += 1) {
      const mine = await syncFromScreen(page);
      const theirs = await api(control.page, '/api/finance/starling/sync', 'POST');
      const subjectNow = count((await api(page, '/api/finance/transactions/review')).transactions);
      const controlNow = count((await api(control.page, '/api/finance/transactions/review')).transactions);
      // New payments from the counterparty land in review only where nothing is remembered.
      expect(subjectNow).toBeLessThanOrEqual(subjectCount);
      arrived = controlNow - controlCount;
      expect(mine.created).toBe(theirs.created);
      expect(mine.auto_classified).toBe(theirs.auto_classified + Math.max(0, arrived));
      subjectCount = subjectNow;
      controlCount = controlNow;
    }
    expect(arrived).toBeGreaterThan(0);
  }, 240_000);
});
