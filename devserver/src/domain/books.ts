import { AppError } from '../errors.js';
import type { Db } from './db.js';

export type Direction = 'incoming' | 'outgoing';
export type CategoryDirection = Direction | 'both';

export interface Category {
  id: number;
  label: string;
  direction: CategoryDirection;
  account_code: string;
  vat_taxable: boolean;
  needs_document: boolean;
}

export interface BankTransaction {
  id: number;
  feed_item_id: string;
  transaction_time: string;
  counterparty: string | null;
  reference: string | null;
  direction: Direction;
  amount_minor: number;
  currency: string;
  category_id: number | null;
  classified_by: 'user' | 'rule' | null;
}

export interface Suggestion {
  category_id: number;
  label: string;
}

export interface ReviewItem {
  id: number;
  counterparty: string | null;
  reference: string | null;
  transaction_time: string;
  direction: Direction;
  amount_minor: number;
  currency: string;
  suggestion: Suggestion | null;
  has_document: boolean;
}

interface CategoryRow {
  id: number;
  label: string;
  direction: CategoryDirection;
  account_code: string;
  vat_taxable: number;
  needs_document: number;
}

function toCategory(row: CategoryRow): Category {
  return { ...row, vat_taxable: row.vat_taxable === 1, needs_document: row.needs_document === 1 };
}

export function listCategories(db: Db): Category[] {
  const rows = db
    .prepare('SELECT id, label, direction, account_code, vat_taxable, needs_document FROM categories ORDER BY sort_order, id')
    .all() as CategoryRow[];
  return rows.map(toCategory);
}

export function findCategory(db: Db, id: number): Category | undefined {
  const row = db
    .prepare('SELECT id, label, direction, account_code, vat_taxable, needs_document FROM categories WHERE id = ?')
    .get(id) as CategoryRow | undefined;
  return row ? toCategory(row) : undefined;
}

export function findTransaction(db: Db, id: number): BankTransaction | undefined {
  return db
    .prepare(
      `SELECT id, feed_item_id, transaction_time, counterparty, reference, direction, amount_minor, currency,
              category_id, classified_by
         FROM bank_transactions WHERE id = ?`,
    )
    .get(id) as BankTransaction | undefined;
}

export function categoryFits(category: Pick<Category, 'direction'>, direction: Direction): boolean {
  return category.direction === 'both' || category.direction === direction;
}

// Rules match counterparties the way a person reads them: case and spacing do not matter.
export function counterpartyKey(counterparty: string | null | undefined): string | null {
  const key = (counterparty ?? '').trim().replace(/\s+/g, ' ').toLowerCase();
  return key === '' ? null : key;
}

export function findRule(db: Db, counterparty: string | null): Category | undefined {
  const key = counterpartyKey(counterparty);
  if (key === null) return undefined;
  const row = db.prepare('SELECT category_id FROM counterparty_rules WHERE counterparty_key = ?').get(key) as
    | { category_id: number }
    | undefined;
  return row ? findCategory(db, row.category_id) : undefined;
}

export function rememberCounterparty(db: Db, counterparty: string, categoryId: number, at: Date): void {
  const key = counterpartyKey(counterparty);
  if (key === null) throw new AppError('NO_COUNTERPARTY');
  db.prepare(
    `INSERT INTO counterparty_rules (counterparty_key, counterparty, category_id, created_at) VALUES (?, ?, ?, ?)
     ON CONFLICT(counterparty_key) DO UPDATE SET category_id = excluded.category_id, counterparty = excluded.counterparty`,
  ).run(key, counterparty.trim(), categoryId, at.toISOString());
}

// Words that point at a category when the books have no history for a counterparty yet.
const keywordHints: { pattern: RegExp; label: string }[] = [
  { pattern: /\b(aws|amazon web services|github|google workspace|gsuite|jetbrains|digitalocean|cloudflare|figma|slack|notion)\b/i, label: 'Software & hosting' },
  { pattern: /\b(trainline|tfl|uber|gwr|avanti|lner|british airways|easyjet|premier inn|travelodge|hotel|pret|costa|cafe|café|coffee)\b/i, label: 'Travel & subsistence' },
  { pattern: /\b(accountant|accountancy|solicitor|legal|companies house)\b/i, label: 'Accountancy & legal' },
  { pattern: /\b(insurance|hiscox|simply business)\b/i, label: 'Insurance' },
  { pattern: /\b(currys|apple store|argos|ikea|staples|viking)\b/i, label: 'Office & equipment' },
  { pattern: /\binterest\b/i, label: 'Interest received' },
  { pattern: /\bhmrc\b/i, label: 'Corporation tax' },
];

// A suggestion comes from a remembered rule, then from how this counterparty was last
// classified by hand, then from a keyword; it must fit the transaction's direction.
export function suggestCategory(db: Db, tx: Pick<BankTransaction, 'counterparty' | 'reference' | 'direction'>): Suggestion | null {
  const fit = (category: Category | undefined): Suggestion | null =>
    category && categoryFits(category, tx.direction) ? { category_id: category.id, label: category.label } : null;

  const fromRule = fit(findRule(db, tx.counterparty));
  if (fromRule) return fromRule;

  const key = counterpartyKey(tx.counterparty);
  if (key !== null) {
    const previous = db
      .prepare(
        `SELECT category_id FROM bank_transactions
          WHERE category_id IS NOT NULL AND direction = ?
            AND lower(trim(counterparty)) = ?
          ORDER BY transaction_time DESC LIMIT 1`,
      )
      .get(tx.direction, key) as { category_id: number } | undefined;
    const fromHistory = previous ? fit(findCategory(db, previous.category_id)) : null;
    if (fromHistory) return fromHistory;
  }

  const text = `${tx.counterparty ?? ''} ${tx.reference ?? ''}`;
  for (const hint of keywordHints) {
    if (!hint.pattern.test(text)) continue;
    const row = db.prepare('SELECT id FROM categories WHERE label = ?').get(hint.label) as { id: number } | undefined;
    const fromKeyword = row ? fit(findCategory(db, row.id)) : null;
    if (fromKeyword) return fromKeyword;
  }
  return null;
}

// Newest first, so the payments a person remembers best come first.
export function listReview(db: Db): ReviewItem[] {
  const rows = db
    .prepare(
      `SELECT t.id, t.counterparty, t.reference, t.transaction_time, t.direction, t.amount_minor, t.currency,
              EXISTS (SELECT 1 FROM documents d WHERE d.bank_transaction_id = t.id) AS has_document
         FROM bank_transactions t
        WHERE t.category_id IS NULL
        ORDER BY t.transaction_time DESC, t.id DESC`,
    )
    .all() as (Omit<ReviewItem, 'suggestion' | 'has_document'> & { has_document: number })[];
  return rows.map((row) => ({
    ...row,
    has_document: row.has_document === 1,
    suggestion: suggestCategory(db, row),
  }));
}

export interface ClassifyRequest {
  transactionId: number;
  categoryId: number;
  rememberCounterparty: boolean;
}

// Checks everything before writing, and writes in one database transaction, so a
// refused request leaves the books exactly as they were.
export function classifyTransaction(db: Db, request: ClassifyRequest, at: Date): BankTransaction {
  const run = db.transaction(() => {
    const tx = findTransaction(db, request.transactionId);
    if (!tx) throw new AppError('UNKNOWN_TRANSACTION');
    const category = findCategory(db, request.categoryId);
    if (!category) throw new AppError('UNKNOWN_CATEGORY');
    if (!categoryFits(category, tx.direction)) {
      throw new AppError(
        'CATEGORY_DIRECTION',
        `"${category.label}" is for ${category.direction} payments; this transaction is ${tx.direction}.`,
      );
    }
    if (request.rememberCounterparty && counterpartyKey(tx.counterparty) === null) {
      throw new AppError('NO_COUNTERPARTY');
    }
    db.prepare(
      "UPDATE bank_transactions SET category_id = ?, classified_by = 'user', classified_at = ? WHERE id = ?",
    ).run(category.id, at.toISOString(), tx.id);
    if (request.rememberCounterparty && tx.counterparty !== null) {
      rememberCounterparty(db, tx.counterparty, category.id, at);
    }
    return findTransaction(db, tx.id) as BankTransaction;
  });
  return run();
}

export interface ReviewCounts {
  needs_review: number;
  missing_documents: number;
}

// A payment out needs evidence unless its category says otherwise (tax, loans, bank fees);
// an unclassified payment out is assumed to need it until someone says what it was.
export function reviewCounts(db: Db): ReviewCounts {
  const row = db
    .prepare(
      `SELECT
         SUM(CASE WHEN t.category_id IS NULL THEN 1 ELSE 0 END) AS needs_review,
         SUM(CASE WHEN NOT EXISTS (SELECT 1 FROM documents d WHERE d.bank_transaction_id = t.id)
                   AND ((t.category_id IS NULL AND t.direction = 'outgoing') OR c.needs_document = 1)
                  THEN 1 ELSE 0 END) AS missing_documents
         FROM bank_transactions t LEFT JOIN categories c ON c.id = t.category_id`,
    )
    .get() as { needs_review: number | null; missing_documents: number | null };
  return { needs_review: row.needs_review ?? 0, missing_documents: row.missing_documents ?? 0 };
}
