import type { Db } from './db.js';

export type AccountKind = 'asset' | 'liability' | 'equity' | 'income' | 'expense';

// The bank account and the account that holds payments nobody has classified yet.
export const BANK_ACCOUNT = '1200';
export const SUSPENSE_ACCOUNT = '9999';

export interface AccountBalance {
  code: string;
  name: string;
  kind: AccountKind;
  balance_minor: number;
}

// Every bank transaction posts twice: to the bank account and to its category's account
// (or suspense while unclassified). Manual journals add the rest. Debits are positive.
const ledgerLines = `
  SELECT account_code, amount_minor FROM journal_lines
  UNION ALL
  SELECT '${BANK_ACCOUNT}', CASE direction WHEN 'incoming' THEN amount_minor ELSE -amount_minor END
    FROM bank_transactions
  UNION ALL
  SELECT COALESCE(c.account_code, '${SUSPENSE_ACCOUNT}'),
         CASE t.direction WHEN 'incoming' THEN -t.amount_minor ELSE t.amount_minor END
    FROM bank_transactions t LEFT JOIN categories c ON c.id = t.category_id
`;

export function accountBalances(db: Db): AccountBalance[] {
  return db
    .prepare(
      `SELECT a.code, a.name, a.kind, SUM(l.amount_minor) AS balance_minor
         FROM (${ledgerLines}) l JOIN accounts a ON a.code = l.account_code
        GROUP BY a.code
        ORDER BY a.sort_order, a.code`,
    )
    .all() as AccountBalance[];
}

export function accountBalance(db: Db, code: string): number {
  const row = db
    .prepare(`SELECT COALESCE(SUM(amount_minor), 0) AS total FROM (${ledgerLines}) WHERE account_code = ?`)
    .get(code) as { total: number };
  return row.total;
}

export interface ProfitAndLoss {
  income_total_minor: number;
  expense_total_minor: number;
  profit_minor: number;
  income: ReportLine[];
  expenses: ReportLine[];
}

export interface ReportLine {
  code: string;
  name: string;
  amount_minor: number;
}

function sumKind(balances: AccountBalance[], kind: AccountKind): number {
  return balances.filter((b) => b.kind === kind).reduce((total, b) => total + b.balance_minor, 0);
}

// Credit balances (income, liabilities, equity) are shown as positive figures.
function lines(balances: AccountBalance[], kind: AccountKind, sign: 1 | -1): ReportLine[] {
  return balances
    .filter((b) => b.kind === kind && b.balance_minor !== 0)
    .map((b) => ({ code: b.code, name: b.name, amount_minor: sign * b.balance_minor }));
}

export function profitAndLoss(db: Db): ProfitAndLoss {
  const balances = accountBalances(db);
  const income = -sumKind(balances, 'income');
  const expenses = sumKind(balances, 'expense');
  return {
    income_total_minor: income,
    expense_total_minor: expenses,
    profit_minor: income - expenses,
    income: lines(balances, 'income', -1),
    expenses: lines(balances, 'expense', 1),
  };
}

export interface TrialBalance {
  rows: { code: string; name: string; balance_minor: number }[];
  debit_total_minor: number;
  credit_total_minor: number;
  balanced: boolean;
}

export function trialBalance(db: Db): TrialBalance {
  const rows = accountBalances(db)
    .filter((b) => b.balance_minor !== 0)
    .map(({ code, name, balance_minor }) => ({ code, name, balance_minor }));
  const debit = rows.filter((r) => r.balance_minor > 0).reduce((t, r) => t + r.balance_minor, 0);
  const credit = -rows.filter((r) => r.balance_minor < 0).reduce((t, r) => t + r.balance_minor, 0);
  return { rows, debit_total_minor: debit, credit_total_minor: credit, balanced: debit === credit };
}

export interface BalanceSheet {
  asset_total_minor: number;
  liability_total_minor: number;
  equity_total_minor: number;
  current_profit_minor: number;
  net_assets_minor: number;
  balanced: boolean;
  assets: ReportLine[];
  liabilities: ReportLine[];
  equity: ReportLine[];
}

// Suspense is kept with the liabilities: money in that nobody has explained yet is owed
// an explanation, and an unexplained payment out reduces it.
export function balanceSheet(db: Db): BalanceSheet {
  const balances = accountBalances(db);
  const assets = sumKind(balances, 'asset');
  const liabilities = -sumKind(balances, 'liability');
  const equity = -sumKind(balances, 'equity');
  const profit = -sumKind(balances, 'income') - sumKind(balances, 'expense');
  return {
    asset_total_minor: assets,
    liability_total_minor: liabilities,
    equity_total_minor: equity,
    current_profit_minor: profit,
    net_assets_minor: assets - liabilities,
    balanced: assets === liabilities + equity + profit,
    assets: lines(balances, 'asset', 1),
    liabilities: lines(balances, 'liability', -1),
    equity: lines(balances, 'equity', -1),
  };
}

export interface JournalLine {
  account_code: string;
  amount_minor: number;
}

// A manual journal must balance, or the trial balance would not.
export function postJournal(db: Db, entryDate: string, description: string, journalLines: JournalLine[]): number {
  const total = journalLines.reduce((t, l) => t + l.amount_minor, 0);
  if (total !== 0 || journalLines.length < 2) throw new Error(`journal "${description}" does not balance`);
  const post = db.transaction(() => {
    const entry = db
      .prepare('INSERT INTO journal_entries (entry_date, description) VALUES (?, ?)')
      .run(entryDate, description);
    const insert = db.prepare('INSERT INTO journal_lines (entry_id, account_code, amount_minor) VALUES (?, ?, ?)');
    for (const line of journalLines) insert.run(entry.lastInsertRowid, line.account_code, line.amount_minor);
    return Number(entry.lastInsertRowid);
  });
  return post();
}
