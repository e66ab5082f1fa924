import Database from 'better-sqlite3';

export type Db = Database.Database;

// Amounts are integers in minor units; ledger amounts are signed with debits positive.
const schema = `
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS accounts (
  code TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('asset', 'liability', 'equity', 'income', 'expense')),
  sort_order INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS categories (
  id INTEGER PRIMARY KEY,
  label TEXT NOT NULL UNIQUE,
  direction TEXT NOT NULL CHECK (direction IN ('incoming', 'outgoing', 'both')),
  account_code TEXT NOT NULL REFERENCES accounts(code),
  vat_taxable INTEGER NOT NULL DEFAULT 0,
  needs_document INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS bank_transactions (
  id INTEGER PRIMARY KEY,
  feed_item_id TEXT NOT NULL UNIQUE,
  transaction_time TEXT NOT NULL,
  counterparty TEXT,
  reference TEXT,
  direction TEXT NOT NULL CHECK (direction IN ('incoming', 'outgoing')),
  amount_minor INTEGER NOT NULL CHECK (amount_minor >= 0),
  currency TEXT NOT NULL DEFAULT 'GBP',
  category_id INTEGER REFERENCES categories(id),
  classified_by TEXT CHECK (classified_by IN ('user', 'rule')),
  classified_at TEXT
);
CREATE INDEX IF NOT EXISTS bank_transactions_time ON bank_transactions(transaction_time);
CREATE TABLE IF NOT EXISTS counterparty_rules (
  counterparty_key TEXT PRIMARY KEY,
  counterparty TEXT NOT NULL,
  category_id INTEGER NOT NULL REFERENCES categories(id),
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY,
  bank_transaction_id INTEGER NOT NULL REFERENCES bank_transactions(id),
  stored_name TEXT NOT NULL UNIQUE,
  original_name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  uploaded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS documents_transaction ON documents(bank_transaction_id);
CREATE TABLE IF NOT EXISTS journal_entries (
  id INTEGER PRIMARY KEY,
  entry_date TEXT NOT NULL,
  description TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS journal_lines (
  id INTEGER PRIMARY KEY,
  entry_id INTEGER NOT NULL REFERENCES journal_entries(id),
  account_code TEXT NOT NULL REFERENCES accounts(code),
  amount_minor INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS company (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  legal_name TEXT NOT NULL,
  company_number TEXT NOT NULL,
  sic_code TEXT NOT NULL,
  incorporated_on TEXT NOT NULL,
  first_accounts_end TEXT NOT NULL,
  registered_office TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS officers (
  id INTEGER PRIMARY KEY,
  role TEXT NOT NULL,
  legal_name TEXT NOT NULL,
  appointed_on TEXT NOT NULL,
  resigned_on TEXT
);
CREATE TABLE IF NOT EXISTS persons_with_significant_control (
  id INTEGER PRIMARY KEY,
  legal_name TEXT NOT NULL,
  nature_of_control TEXT NOT NULL,
  notified_on TEXT NOT NULL,
  ceased_on TEXT
);
CREATE TABLE IF NOT EXISTS governance_changes (
  change_key TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  effective_on TEXT NOT NULL,
  description TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS compliance_deadlines (
  id INTEGER PRIMARY KEY,
  deadline_type TEXT NOT NULL,
  due_date TEXT NOT NULL,
  UNIQUE (deadline_type, due_date)
);
CREATE TABLE IF NOT EXISTS passkey_credentials (
  id TEXT PRIMARY KEY,
  public_key BLOB NOT NULL,
  counter INTEGER NOT NULL,
  transports TEXT NOT NULL,
  device_name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_used_at TEXT
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  credential_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS push_subscriptions (
  device_id TEXT PRIMARY KEY,
  device_name TEXT NOT NULL,
  platform TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  p256dh TEXT NOT NULL,
  auth TEXT NOT NULL,
  expiration_time INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bank_feed_items (
  feed_item_id TEXT PRIMARY KEY,
  published_at TEXT NOT NULL,
  transaction_time TEXT NOT NULL,
  counterparty TEXT,
  reference TEXT,
  direction TEXT NOT NULL,
  amount_minor INTEGER NOT NULL,
  currency TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bank_feed_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  sync_count INTEGER NOT NULL,
  last_synced_at TEXT
);
`;

export function openDatabase(file: string): Db {
  const db = new Database(file);
  // WAL keeps readers and the single writer apart; the dashboard reports its size.
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = NORMAL');
  db.pragma('foreign_keys = ON');
  db.exec(schema);
  return db;
}

export function getMeta(db: Db, key: string): string | undefined {
  const row = db.prepare('SELECT value FROM meta WHERE key = ?').get(key) as { value: string } | undefined;
  return row?.value;
}

export function setMeta(db: Db, key: string, value: string): void {
  db.prepare('INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value').run(
    key,
    value,
  );
}
