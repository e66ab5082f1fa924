import type { Db } from './db.js';
import type { Direction } from './books.js';

// A simulated Starling account. The "bank" keeps its own list of published feed items
// (table bank_feed_items); each sync first lets the bank publish a few new payments,
// then fetches everything published since the last sync minus an overlap window, the
// way a real feed client does, so items already imported come back as repeats.

export interface FeedItem {
  feed_item_id: string;
  transaction_time: string;
  counterparty: string | null;
  reference: string | null;
  direction: Direction;
  amount_minor: number;
  currency: string;
}

interface FeedTemplate {
  counterparty: string | null;
  reference: string;
  direction: Direction;
  amount_minor: number;
  // Amounts of metered services drift a little from one month to the next.
  varies: boolean;
}

const templates: FeedTemplate[] = [
  { counterparty: 'Northwind Analytics Ltd', reference: 'INV-NW-{n}', direction: 'incoming', amount_minor: 420000, varies: false },
  { counterparty: 'Amazon Web Services', reference: 'AWS EMEA', direction: 'outgoing', amount_minor: 6321, varies: true },
  { counterparty: 'Pret A Manger', reference: 'CARD 4821', direction: 'outgoing', amount_minor: 845, varies: true },
  { counterparty: 'Kestrel Code Ltd', reference: 'Contract work {n}', direction: 'outgoing', amount_minor: 240000, varies: false },
  { counterparty: 'GitHub', reference: 'GITHUB.COM', direction: 'outgoing', amount_minor: 1728, varies: false },
  { counterparty: 'Harbour Digital Ltd', reference: 'HD-{n}', direction: 'incoming', amount_minor: 275000, varies: false },
  { counterparty: 'Trainline', reference: 'Tickets', direction: 'outgoing', amount_minor: 4620, varies: true },
  { counterparty: 'Google Workspace', reference: 'GSUITE TAVRO', direction: 'outgoing', amount_minor: 1380, varies: false },
  { counterparty: 'Starling Bank', reference: 'Interest', direction: 'incoming', amount_minor: 312, varies: true },
  { counterparty: 'Blue Fern Studio', reference: 'Logo refresh', direction: 'outgoing', amount_minor: 18000, varies: false },
  { counterparty: null, reference: 'FASTER PAYMENT', direction: 'incoming', amount_minor: 5000, varies: false },
];

export const ITEMS_PER_SYNC = 4;
const OVERLAP_MS = 3 * 24 * 60 * 60 * 1000;

// The items the bank publishes at its n-th sync (n from 0). Pure, so tests can predict them.
export function feedBatch(n: number, at: Date): FeedItem[] {
  const items: FeedItem[] = [];
  for (let j = 0; j < ITEMS_PER_SYNC; j += 1) {
    const index = (n * ITEMS_PER_SYNC + j) % templates.length;
    const t = templates[index] as FeedTemplate;
    const drift = t.varies ? ((n * 37 + j * 11) % 9) * Math.max(1, Math.round(t.amount_minor / 100)) : 0;
    const time = new Date(at.getTime() - (ITEMS_PER_SYNC - j) * 37 * 60 * 1000);
    items.push({
      feed_item_id: `starling-sim-${String(n + 1).padStart(5, '0')}-${j}`,
      transaction_time: time.toISOString(),
      counterparty: t.counterparty,
      reference: t.reference.replace('{n}', String(1000 + n)),
      direction: t.direction,
      amount_minor: t.amount_minor + drift,
      currency: 'GBP',
    });
  }
  return items;
}

export function publishFeedItem(db: Db, item: FeedItem, publishedAt: string): void {
  db.prepare(
    `INSERT OR IGNORE INTO bank_feed_items
       (feed_item_id, published_at, transaction_time, counterparty, reference, direction, amount_minor, currency)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
  ).run(
    item.feed_item_id,
    publishedAt,
    item.transaction_time,
    item.counterparty,
    item.reference,
    item.direction,
    item.amount_minor,
    item.currency,
  );
}

interface FeedState {
  sync_count: number;
  last_synced_at: string | null;
}

export function feedState(db: Db): FeedState {
  const row = db.prepare('SELECT sync_count, last_synced_at FROM bank_feed_state WHERE id = 1').get() as FeedState | undefined;
  return row ?? { sync_count: 0, last_synced_at: null };
}

export function recordSync(db: Db, syncCount: number, at: Date): void {
  db.prepare(
    `INSERT INTO bank_feed_state (id, sync_count, last_synced_at) VALUES (1, ?, ?)
     ON CONFLICT(id) DO UPDATE SET sync_count = excluded.sync_count, last_synced_at = excluded.last_synced_at`,
  ).run(syncCount, at.toISOString());
}

// The bank's side of a sync: publish this sync's new payments, then answer every item
// published since the previous sync less the overlap window, oldest first.
export function pullFeed(db: Db, at: Date): { items: FeedItem[]; syncNumber: number } {
  const state = feedState(db);
  for (const item of feedBatch(state.sync_count, at)) publishFeedItem(db, item, at.toISOString());
  const since = state.last_synced_at
    ? new Date(new Date(state.last_synced_at).getTime() - OVERLAP_MS).toISOString()
    : new Date(at.getTime() - OVERLAP_MS).toISOString();
  const items = db
    .prepare(
      `SELECT feed_item_id, transaction_time, counterparty, reference, direction, amount_minor, currency
         FROM bank_feed_items WHERE published_at >= ? ORDER BY transaction_time, feed_item_id`,
    )
    .all(since) as FeedItem[];
  return { items, syncNumber: state.sync_count + 1 };
}
