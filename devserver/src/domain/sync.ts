import type { Db } from './db.js';
import { categoryFits, findRule } from './books.js';
import { pullFeed, recordSync, type FeedItem } from './bankFeed.js';
import { accountBalance, BANK_ACCOUNT } from './ledger.js';

export interface SyncResult {
  created: number;
  auto_classified: number;
  duplicates_skipped: number;
  last_synced_at: string;
  current_balance_minor: number;
}

// Stores one feed item unless the books already hold its feed id; a remembered rule for
// its counterparty classifies it at once when the rule's category fits its direction.
export function importFeedItem(db: Db, item: FeedItem, at: Date): 'duplicate' | 'created' | 'auto_classified' {
  const exists = db.prepare('SELECT 1 FROM bank_transactions WHERE feed_item_id = ?').get(item.feed_item_id);
  if (exists) return 'duplicate';
  const rule = findRule(db, item.counterparty);
  const category = rule && categoryFits(rule, item.direction) ? rule : undefined;
  db.prepare(
    `INSERT INTO bank_transactions
       (feed_item_id, transaction_time, counterparty, reference, direction, amount_minor, currency,
        category_id, classified_by, classified_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  ).run(
    item.feed_item_id,
    item.transaction_time,
    item.counterparty,
    item.reference,
    item.direction,
    item.amount_minor,
    item.currency,
    category?.id ?? null,
    category ? 'rule' : null,
    category ? at.toISOString() : null,
  );
  return category ? 'auto_classified' : 'created';
}

export function syncBank(db: Db, at: Date): SyncResult {
  const run = db.transaction((): SyncResult => {
    const { items, syncNumber } = pullFeed(db, at);
    let created = 0;
    let autoClassified = 0;
    let duplicates = 0;
    for (const item of items) {
      const outcome = importFeedItem(db, item, at);
      if (outcome === 'duplicate') duplicates += 1;
      else created += 1;
      if (outcome === 'auto_classified') autoClassified += 1;
    }
    recordSync(db, syncNumber, at);
    return {
      created,
      auto_classified: autoClassified,
      duplicates_skipped: duplicates,
      last_synced_at: at.toISOString(),
      current_balance_minor: accountBalance(db, BANK_ACCOUNT),
    };
  });
  return run();
}
