import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { openBooks, type OpenedBooks } from '../src/domain/dataDir.js';
import { classifyTransaction, listCategories, listReview, reviewCounts } from '../src/domain/books.js';
import { balanceSheet, profitAndLoss, trialBalance, accountBalance, BANK_ACCOUNT, SUSPENSE_ACCOUNT } from '../src/domain/ledger.js';
import { syncBank, importFeedItem } from '../src/domain/sync.js';
import { ITEMS_PER_SYNC } from '../src/domain/bankFeed.js';
import { dashboard } from '../src/domain/dashboard.js';
import { monthsBefore, vatWatch, DEFAULT_VAT_THRESHOLD_MINOR } from '../src/domain/vat.js';
import { AppError } from '../src/errors.js';
import { START, tempDir } from './support/harness.js';

let dir: string;
let books: OpenedBooks;

beforeEach(() => {
  dir = tempDir('books');
  books = openBooks(dir, { reset: false, now: START });
});
afterEach(() => {
  books.db.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

const HOUR = 3600 * 1000;

function categoryId(label: string): number {
  const c = listCategories(books.db).find((x) => x.label === label);
  if (!c) throw new Error(`no category ${label}`);
  return c.id;
}

function reviewItem(counterparty: string | null) {
  const item = listReview(books.db).find((t) => t.counterparty === counterparty);
  if (!item) throw new Error(`no review item for ${counterparty}`);
  return item;
}

function txCount(): number {
  return (books.db.prepare('SELECT COUNT(*) AS n FROM bank_transactions').get() as { n: number }).n;
}

// Sums straight from the raw rows, independently of the ledger code.
function rawBankBalance(): number {
  const rows = books.db.prepare('SELECT direction, amount_minor FROM bank_transactions').all() as { direction: string; amount_minor: number }[];
  return rows.reduce((t, r) => t + (r.direction === 'incoming' ? r.amount_minor : -r.amount_minor), 0);
}

function checkLedgerIdentities(): void {
  const tb = trialBalance(books.db);
  expect(tb.rows.reduce((t, r) => t + r.balance_minor, 0)).toBe(0);
  expect(tb.balanced).toBe(true);
  expect(tb.debit_total_minor).toBe(tb.credit_total_minor);
  const bs = balanceSheet(books.db);
  expect(bs.asset_total_minor).toBe(bs.liability_total_minor + bs.equity_total_minor + bs.current_profit_minor);
  const pnl = profitAndLoss(books.db);
  expect(bs.current_profit_minor).toBe(pnl.profit_minor);
  expect(pnl.profit_minor).toBe(pnl.income_total_minor - pnl.expense_total_minor);
  expect(tb.rows.find((r) => r.code === BANK_ACCOUNT)?.balance_minor).toBe(rawBankBalance());
}

describe('demo books', () => {
  it('hold about a year of bank transactions ending before now, a few waiting for review', () => {
    const range = books.db.prepare('SELECT MIN(transaction_time) AS first, MAX(transaction_time) AS last FROM bank_transactions').get() as { first: string; last: string };
    const spanDays = (new Date(range.last).getTime() - new Date(range.first).getTime()) / (24 * HOUR);
    expect(spanDays).toBeGreaterThan(330);
    expect(new Date(range.last).getTime()).toBeLessThan(START.getTime());
    expect(txCount()).toBeGreaterThan(100);
    expect(reviewCounts(books.db).needs_review).toBe(7);
    expect(listReview(books.db)).toHaveLength(7);
  });

  it('balance: the trial balance sums to zero and the balance sheet adds up', () => {
    checkLedgerIdentities();
    const tb = trialBalance(books.db);
    // Unreviewed payments sit in suspense until classified.
    expect(tb.rows.map((r) => r.code)).toContain(SUSPENSE_ACCOUNT);
    expect(profitAndLoss(books.db).income_total_minor).toBeGreaterThan(0);
    expect(balanceSheet(books.db).liability_total_minor).toBeGreaterThan(0);
  });

  it('offer categories for each direction and suggestions that fit the transaction', () => {
    const directions = new Set(listCategories(books.db).map((c) => c.direction));
    expect(directions).toEqual(new Set(['incoming', 'outgoing', 'both']));
    const suggestions = Object.fromEntries(listReview(books.db).map((t) => [t.counterparty ?? '(none)', t.suggestion?.label ?? null]));
    expect(suggestions).toEqual({
      'Kestrel Code Ltd': 'Subcontractors',
      'Harbour Digital Ltd': 'Client sales',
      'Blue Fern Studio': null,
      'Pret A Manger': 'Travel & subsistence',
      'PAYPAL *MEETUPCOM': null,
      '(none)': null,
      Trainline: 'Travel & subsistence',
    });
    const byId = new Map(listCategories(books.db).map((c) => [c.id, c]));
    for (const t of listReview(books.db)) {
      if (!t.suggestion) continue;
      const c = byId.get(t.suggestion.category_id);
      expect(c?.label).toBe(t.suggestion.label);
      expect([t.direction, 'both']).toContain(c?.direction);
    }
  });

  it('list only officers and controllers in office, and a scheduled change', () => {
    const d = dashboard({ db: books.db, paths: books.paths, now: START, vatThresholdMinor: DEFAULT_VAT_THRESHOLD_MINOR });
    expect(d.company_governance.officers.map((o) => `${o.role}: ${o.legal_name}`)).toEqual(['director: Teodor Avramescu', 'secretary: Mara Ilie']);
    expect(d.company_governance.persons_with_significant_control.map((p) => p.legal_name)).toEqual(['Teodor Avramescu']);
    expect(d.scheduled_governance_changes.filter((c) => c.status === 'scheduled')).toHaveLength(1);
    expect(d.scheduled_governance_changes.some((c) => c.status !== 'scheduled')).toBe(true);
    const dates = d.compliance_deadlines.map((x) => x.due_date);
    expect([...dates].sort()).toEqual(dates);
    expect(d.compliance_deadlines.every((x) => x.due_date > START.toISOString().slice(0, 10))).toBe(true);
  });

  it('are kept when opened again and seeded afresh only on reset', () => {
    const item = reviewItem('Harbour Digital Ltd');
    classifyTransaction(books.db, { transactionId: item.id, categoryId: categoryId('Client sales'), rememberCounterparty: false }, START);
    fs.writeFileSync(path.join(books.paths.documents, 'extra-upload.pdf'), 'x');
    books.db.close();

    books = openBooks(dir, { reset: false, now: new Date(START.getTime() + 24 * HOUR) });
    expect(books.seeded).toBe(false);
    expect(listReview(books.db)).toHaveLength(6);
    books.db.close();

    books = openBooks(dir, { reset: true, now: START });
    expect(books.seeded).toBe(true);
    expect(listReview(books.db)).toHaveLength(7);
    expect(fs.existsSync(path.join(books.paths.documents, 'extra-upload.pdf'))).toBe(false);
    const docs = books.db.prepare('SELECT stored_name FROM documents').all() as { stored_name: string }[];
    expect(new Set(fs.readdirSync(books.paths.documents))).toEqual(new Set(docs.map((d) => d.stored_name)));
  });
});

describe('classify', () => {
  it('moves a transaction out of review and into the reports', () => {
    const item = reviewItem('Harbour Digital Ltd');
    const pnlBefore = profitAndLoss(books.db);
    const suspenseBefore = accountBalance(books.db, SUSPENSE_ACCOUNT);
    const vatBefore = vatWatch(books.db, START, DEFAULT_VAT_THRESHOLD_MINOR);

    classifyTransaction(books.db, { transactionId: item.id, categoryId: categoryId('Client sales'), rememberCounterparty: false }, START);

    expect(listReview(books.db).map((t) => t.id)).not.toContain(item.id);
    expect(reviewCounts(books.db).needs_review).toBe(6);
    const pnlAfter = profitAndLoss(books.db);
    expect(pnlAfter.income_total_minor - pnlBefore.income_total_minor).toBe(item.amount_minor);
    expect(pnlAfter.expense_total_minor).toBe(pnlBefore.expense_total_minor);
    expect(accountBalance(books.db, SUSPENSE_ACCOUNT) - suspenseBefore).toBe(item.amount_minor);
    expect(vatWatch(books.db, START, DEFAULT_VAT_THRESHOLD_MINOR).rolling_12m_taxable_turnover_minor - vatBefore.rolling_12m_taxable_turnover_minor).toBe(item.amount_minor);
    checkLedgerIdentities();
  });

  it('moves an expense out of profit when reclassified to the director', () => {
    const item = reviewItem('Blue Fern Studio');
    classifyTransaction(books.db, { transactionId: item.id, categoryId: categoryId('Office & equipment'), rememberCounterparty: false }, START);
    const expenses = profitAndLoss(books.db).expense_total_minor;
    classifyTransaction(books.db, { transactionId: item.id, categoryId: categoryId("Director's loan"), rememberCounterparty: false }, START);
    expect(expenses - profitAndLoss(books.db).expense_total_minor).toBe(item.amount_minor);
    checkLedgerIdentities();
  });

  it.each([
    ['an incoming payment into an outgoing category', 'Harbour Digital Ltd', 'Software & hosting', 'CATEGORY_DIRECTION'],
    ['an outgoing payment into an incoming category', 'Blue Fern Studio', 'Client sales', 'CATEGORY_DIRECTION'],
    ['an unknown category', 'Blue Fern Studio', null, 'UNKNOWN_CATEGORY'],
  ])('refuses %s and changes nothing', (_name, counterparty, label, code) => {
    const item = reviewItem(counterparty);
    const before = JSON.stringify([listReview(books.db), trialBalance(books.db)]);
    const attempt = () =>
      classifyTransaction(books.db, { transactionId: item.id, categoryId: label ? categoryId(label) : 99999, rememberCounterparty: true }, START);
    expect(attempt).toThrow(AppError);
    try {
      attempt();
    } catch (error) {
      expect((error as AppError).code).toBe(code);
    }
    expect(JSON.stringify([listReview(books.db), trialBalance(books.db)])).toBe(before);
    expect(books.db.prepare('SELECT COUNT(*) AS n FROM counterparty_rules WHERE counterparty_key = ?').get(counterparty.toLowerCase())).toEqual({ n: 0 });
  });

  it('accepts a "both" category for either direction', () => {
    for (const counterparty of ['Harbour Digital Ltd', 'Blue Fern Studio']) {
      const item = reviewItem(counterparty);
      classifyTransaction(books.db, { transactionId: item.id, categoryId: categoryId("Director's loan"), rememberCounterparty: false }, START);
    }
    expect(listReview(books.db)).toHaveLength(5);
  });

  it('refuses to remember a transaction without a counterparty, leaving it in review', () => {
    const item = reviewItem(null);
    expect(() => classifyTransaction(books.db, { transactionId: item.id, categoryId: categoryId('Client sales'), rememberCounterparty: true }, START)).toThrow(/no counterparty/);
    expect(listReview(books.db).map((t) => t.id)).toContain(item.id);
  });
});

describe('bank sync', () => {
  it('creates each feed item once across repeated syncs and applies remembered rules', () => {
    const pret = reviewItem('Pret A Manger');
    classifyTransaction(books.db, { transactionId: pret.id, categoryId: categoryId('Travel & subsistence'), rememberCounterparty: true }, START);
    const countBefore = txCount();

    const first = syncBank(books.db, new Date(START.getTime() + HOUR));
    // Batch one is Northwind (rule), AWS (rule), Pret (rule just made) and Kestrel (no rule).
    expect(first.created).toBe(ITEMS_PER_SYNC);
    expect(first.auto_classified).toBe(3);
    expect(first.duplicates_skipped).toBeGreaterThan(0);
    const kestrel = listReview(books.db).filter((t) => t.counterparty === 'Kestrel Code Ltd');
    expect(kestrel).toHaveLength(2);

    const second = syncBank(books.db, new Date(START.getTime() + 2 * HOUR));
    expect(second.created).toBe(ITEMS_PER_SYNC);
    // The overlap brings back all of the first sync's items.
    expect(second.duplicates_skipped).toBeGreaterThanOrEqual(ITEMS_PER_SYNC);
    // Batch two is GitHub (rule), Harbour (no rule), Trainline (no rule), Google (rule).
    expect(second.auto_classified).toBe(2);

    expect(second.current_balance_minor).toBe(rawBankBalance());
    expect(txCount()).toBe(countBefore + 2 * ITEMS_PER_SYNC);
    const dupes = books.db.prepare('SELECT feed_item_id, COUNT(*) AS n FROM bank_transactions GROUP BY feed_item_id HAVING n > 1').all();
    expect(dupes).toEqual([]);
    const repeat = syncBank(books.db, new Date(START.getTime() + 2 * HOUR + 1000));
    expect(repeat.duplicates_skipped).toBeGreaterThanOrEqual(2 * ITEMS_PER_SYNC);
    checkLedgerIdentities();
  });

  it('records the sync time for the dashboard', () => {
    const at = new Date(START.getTime() + 3 * HOUR);
    syncBank(books.db, at);
    const d = dashboard({ db: books.db, paths: books.paths, now: at, vatThresholdMinor: DEFAULT_VAT_THRESHOLD_MINOR });
    expect(d.bank.last_synced_at).toBe(at.toISOString());
  });

  it('leaves a rule alone when its category does not fit the direction', () => {
    // "Starling Bank" is remembered as interest received (incoming only).
    const outcome = importFeedItem(
      books.db,
      { feed_item_id: 'test-fee-1', transaction_time: START.toISOString(), counterparty: 'starling  bank', reference: 'Fee', direction: 'outgoing', amount_minor: 250, currency: 'GBP' },
      START,
    );
    expect(outcome).toBe('created');
    const interest = importFeedItem(
      books.db,
      { feed_item_id: 'test-interest-1', transaction_time: START.toISOString(), counterparty: ' Starling Bank ', reference: 'Interest', direction: 'incoming', amount_minor: 250, currency: 'GBP' },
      START,
    );
    expect(interest).toBe('auto_classified');
  });
});

describe('dashboard', () => {
  it('agrees with the reports and the review list, before and after sync and classify', () => {
    const check = (now: Date) => {
      const d = dashboard({ db: books.db, paths: books.paths, now, vatThresholdMinor: DEFAULT_VAT_THRESHOLD_MINOR });
      const pnl = profitAndLoss(books.db);
      expect(d.pnl.income_total_minor).toBe(pnl.income_total_minor);
      expect(d.pnl.profit_minor).toBe(pnl.profit_minor);
      expect(d.pnl.profit_minor).toBe(balanceSheet(books.db).current_profit_minor);
      expect(d.bank.current_balance_minor).toBe(trialBalance(books.db).rows.find((r) => r.code === BANK_ACCOUNT)?.balance_minor);
      expect(d.bank.current_balance_minor).toBe(rawBankBalance());
      expect(d.review.needs_review).toBe(listReview(books.db).length);
    };
    check(START);
    syncBank(books.db, new Date(START.getTime() + HOUR));
    check(new Date(START.getTime() + HOUR));
    classifyTransaction(books.db, { transactionId: reviewItem('Blue Fern Studio').id, categoryId: categoryId('Office & equipment'), rememberCounterparty: false }, START);
    check(new Date(START.getTime() + HOUR));
  });

  it('counts missing documents: expenses without evidence and unexplained payments out', () => {
    const before = reviewCounts(books.db).missing_documents;
    const item = reviewItem('Blue Fern Studio');
    books.db.prepare("INSERT INTO documents (bank_transaction_id, stored_name, original_name, content_type, size_bytes, sha256, uploaded_at) VALUES (?, 'x.pdf', 'x.pdf', 'application/pdf', 1, 'aa', ?)").run(item.id, START.toISOString());
    expect(reviewCounts(books.db).missing_documents).toBe(before - 1);
    // Classifying to a category that needs no evidence drops a payment from the count.
    const paypal = reviewItem('PAYPAL *MEETUPCOM');
    classifyTransaction(books.db, { transactionId: paypal.id, categoryId: categoryId('Bank charges'), rememberCounterparty: false }, START);
    expect(reviewCounts(books.db).missing_documents).toBe(before - 2);
  });

  it('reports storage from the real sizes on disk', () => {
    const d = dashboard({ db: books.db, paths: books.paths, now: START, vatThresholdMinor: DEFAULT_VAT_THRESHOLD_MINOR });
    const sum = (folder: string) => fs.readdirSync(folder).reduce((t, f) => t + fs.statSync(path.join(folder, f)).size, 0);
    expect(d.storage.documents_bytes).toBe(sum(books.paths.documents));
    expect(d.storage.documents_bytes).toBeGreaterThan(0);
    expect(d.storage.backups_bytes).toBe(sum(books.paths.backups));
    expect(d.storage.backups_bytes).toBeGreaterThan(0);
    expect(d.storage.database_bytes).toBe(fs.statSync(books.paths.database).size);
    expect(d.storage.wal_bytes).toBe(fs.existsSync(`${books.paths.database}-wal`) ? fs.statSync(`${books.paths.database}-wal`).size : 0);
  });
});

describe('VAT watch', () => {
  it('sums taxable income inside the rolling twelve months only', () => {
    const sales = categoryId('Client sales');
    const insert = books.db.prepare(
      "INSERT INTO bank_transactions (feed_item_id, transaction_time, counterparty, reference, direction, amount_minor, currency, category_id, classified_by) VALUES (?, ?, 'Test', 'r', 'incoming', ?, 'GBP', ?, 'user')",
    );
    const base = vatWatch(books.db, START, DEFAULT_VAT_THRESHOLD_MINOR).rolling_12m_taxable_turnover_minor;
    const edge = monthsBefore(START, 12);
    insert.run('vat-outside', new Date(edge.getTime() - 1000).toISOString(), 111, sales);
    insert.run('vat-edge', edge.toISOString(), 222, sales);
    insert.run('vat-inside', new Date(edge.getTime() + 1000).toISOString(), 444, sales);
    insert.run('vat-future', new Date(START.getTime() + 1000).toISOString(), 888, sales);
    expect(vatWatch(books.db, START, DEFAULT_VAT_THRESHOLD_MINOR).rolling_12m_taxable_turnover_minor - base).toBe(444);
  });

  it('counts only taxable categories', () => {
    const rolling = vatWatch(books.db, START, DEFAULT_VAT_THRESHOLD_MINOR).rolling_12m_taxable_turnover_minor;
    const rows = books.db
      .prepare("SELECT t.amount_minor, t.transaction_time, c.label FROM bank_transactions t JOIN categories c ON c.id = t.category_id WHERE t.direction = 'incoming'")
      .all() as { amount_minor: number; transaction_time: string; label: string }[];
    const from = monthsBefore(START, 12).toISOString();
    const expected = rows.filter((r) => r.label === 'Client sales' && r.transaction_time > from).reduce((t, r) => t + r.amount_minor, 0);
    expect(rolling).toBe(expected);
    expect(rows.some((r) => r.label !== 'Client sales')).toBe(true);
  });

  it.each([
    [100_000_000, 'clear'],
    [9_000_000, 'watch'],
    [6_000_000, 'approaching'],
    [1_000_000, 'exceeded'],
  ])('with a threshold of %i pence gives the status %s and consistent figures', (threshold, status) => {
    const v = vatWatch(books.db, START, threshold);
    expect(v.status).toBe(status);
    expect(v.threshold_minor).toBe(threshold);
    expect(v.remaining_minor).toBe(Math.max(0, threshold - v.rolling_12m_taxable_turnover_minor));
    expect(v.threshold_percent).toBeCloseTo((v.rolling_12m_taxable_turnover_minor / threshold) * 100, 1);
    expect(v.next_30d_expected_taxable_turnover_minor).toBeGreaterThan(0);
  });

  it.each([
    ['2027-03-31T12:00:00.000Z', 1, '2027-02-28T12:00:00.000Z'],
    ['2028-03-31T12:00:00.000Z', 1, '2028-02-29T12:00:00.000Z'],
    ['2026-12-01T10:00:00.000Z', 12, '2025-12-01T10:00:00.000Z'],
    ['2026-01-15T00:00:00.000Z', -1, '2026-02-15T00:00:00.000Z'],
  ])('moves %s back %i months to %s', (from, months, expected) => {
    expect(monthsBefore(new Date(from), months).toISOString()).toBe(expected);
  });
});
