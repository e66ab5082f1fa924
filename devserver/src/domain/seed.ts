import type { Db } from './db.js';
import { setMeta } from './db.js';
import { accounts, categories } from './chart.js';
import { counterpartyKey, type Direction } from './books.js';
import { publishFeedItem, recordSync, type FeedItem } from './bankFeed.js';
import { postJournal } from './ledger.js';
import { monthsBefore } from './vat.js';
import { writeDocument } from './documents.js';
import type { DataPaths } from './storage.js';

// Demo books for TAVRO GROUP LTD: a year of Starling transactions ending at `now`,
// mostly classified, a handful waiting for review, receipts for most expenses.
// Everything is derived from `now` and a fixed random seed, so a test that passes the
// same `now` gets the same books.

function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const DAY_MS = 24 * 60 * 60 * 1000;

function isoDate(d: Date): string {
  return d.toISOString().slice(0, 10);
}

function addDays(d: Date, days: number): Date {
  return new Date(d.getTime() + days * DAY_MS);
}

interface DemoPayment {
  time: Date;
  counterparty: string | null;
  reference: string;
  direction: Direction;
  amount_minor: number;
  category: string | null;
}

const director = 'Teodor Avramescu';

function demoPayments(now: Date, random: () => number): DemoPayment[] {
  const start = addDays(monthsBefore(now, 12), 1);
  const payments: DemoPayment[] = [];
  const at = (monthOffset: number, day: number, hour = 10): Date => {
    const base = monthsBefore(start, -monthOffset);
    return new Date(Date.UTC(base.getUTCFullYear(), base.getUTCMonth(), day, hour, Math.floor(random() * 60)));
  };
  const vary = (amount: number, spread: number): number => Math.round(amount * (1 + (random() - 0.5) * spread));
  const add = (p: DemoPayment): void => {
    payments.push(p);
  };

  add({ time: new Date(start.getTime() + 9 * 3600 * 1000), counterparty: director, reference: 'Share capital 100 x GBP1', direction: 'incoming', amount_minor: 10000, category: 'Share capital' });
  add({ time: addDays(start, 1), counterparty: director, reference: 'Director loan', direction: 'incoming', amount_minor: 500000, category: "Director's loan" });

  for (let m = 0; m < 12; m += 1) {
    const n = String(m + 1).padStart(3, '0');
    if (m >= 1) add({ time: at(m, 3, 11), counterparty: 'Northwind Analytics Ltd', reference: `INV-NW-${n}`, direction: 'incoming', amount_minor: 420000, category: 'Client sales' });
    if (m % 3 === 1) add({ time: at(m, 18, 14), counterparty: 'Harbour Digital Ltd', reference: `HD-${n}`, direction: 'incoming', amount_minor: 275000, category: 'Client sales' });
    add({ time: at(m, 2, 6), counterparty: 'Amazon Web Services', reference: 'AWS EMEA', direction: 'outgoing', amount_minor: vary(6300, 0.6), category: 'Software & hosting' });
    add({ time: at(m, 5, 7), counterparty: 'GitHub', reference: 'GITHUB.COM', direction: 'outgoing', amount_minor: 1728, category: 'Software & hosting' });
    add({ time: at(m, 1, 8), counterparty: 'Google Workspace', reference: 'GSUITE TAVRO', direction: 'outgoing', amount_minor: 1380, category: 'Software & hosting' });
    add({ time: at(m, 20, 9), counterparty: 'Ledgerline Accountants', reference: 'Monthly bookkeeping', direction: 'outgoing', amount_minor: 12000, category: 'Accountancy & legal' });
    add({ time: at(m, 12, 9), counterparty: 'Hiscox', reference: 'Professional indemnity', direction: 'outgoing', amount_minor: 2650, category: 'Insurance' });
    if (m >= 2) add({ time: at(m, 28, 4), counterparty: 'Starling Bank', reference: 'Interest', direction: 'incoming', amount_minor: vary(300, 0.5), category: 'Interest received' });
    if (m % 4 === 2) add({ time: at(m, 24, 15), counterparty: 'Kestrel Code Ltd', reference: `Contract work ${n}`, direction: 'outgoing', amount_minor: 240000, category: 'Subcontractors' });
    const trips = 1 + Math.floor(random() * 3);
    for (let k = 0; k < trips; k += 1) {
      add({ time: at(m, 6 + k * 7, 7), counterparty: 'Trainline', reference: 'Tickets', direction: 'outgoing', amount_minor: vary(4600, 0.8), category: 'Travel & subsistence' });
    }
    if (random() < 0.5) add({ time: at(m, 9, 12), counterparty: 'Pret A Manger', reference: 'CARD 4821', direction: 'outgoing', amount_minor: vary(850, 0.5), category: 'Travel & subsistence' });
    if (m === 1) add({ time: at(m, 14, 13), counterparty: 'Currys', reference: 'Laptop', direction: 'outgoing', amount_minor: 129900, category: 'Office & equipment' });
    if (m === 6) add({ time: at(m, 26, 16), counterparty: director, reference: 'Director loan repayment', direction: 'outgoing', amount_minor: 150000, category: "Director's loan" });
    if (m % 5 === 3) add({ time: at(m, 22, 10), counterparty: 'Starling Bank', reference: 'International payment fee', direction: 'outgoing', amount_minor: 300, category: 'Bank charges' });
  }

  // The last few days: payments nobody has classified yet.
  const recent = (daysAgo: number, hours: number): Date => new Date(now.getTime() - daysAgo * DAY_MS - hours * 3600 * 1000);
  add({ time: recent(9, 3), counterparty: 'Kestrel Code Ltd', reference: 'Contract work 013', direction: 'outgoing', amount_minor: 180000, category: null });
  add({ time: recent(7, 5), counterparty: 'Harbour Digital Ltd', reference: 'HD-013', direction: 'incoming', amount_minor: 275000, category: null });
  add({ time: recent(6, 2), counterparty: 'Blue Fern Studio', reference: 'Logo refresh', direction: 'outgoing', amount_minor: 18000, category: null });
  add({ time: recent(4, 6), counterparty: 'Pret A Manger', reference: 'CARD 4821', direction: 'outgoing', amount_minor: 645, category: null });
  add({ time: recent(3, 1), counterparty: 'PAYPAL *MEETUPCOM', reference: 'Organiser fee', direction: 'outgoing', amount_minor: 1999, category: null });
  add({ time: recent(2, 4), counterparty: null, reference: 'FASTER PAYMENT', direction: 'incoming', amount_minor: 5000, category: null });
  add({ time: recent(1, 2), counterparty: 'Trainline', reference: 'Tickets', direction: 'outgoing', amount_minor: 3890, category: null });

  return payments
    .filter((p) => p.time.getTime() < now.getTime())
    .sort((a, b) => a.time.getTime() - b.time.getTime());
}

// A one-page PDF with the receipt's text, so the documents folder holds real files.
export function receiptPdf(lines: string[]): Buffer {
  const escape = (s: string): string => s.replace(/[\\()]/g, (c) => `\\${c}`).replace(/[^\x20-\x7e]/g, '?');
  const text = lines.map((line, i) => `BT /F1 12 Tf 56 ${760 - i * 18} Td (${escape(line)}) Tj ET`).join('\n');
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Length ${Buffer.byteLength(text)} >>\nstream\n${text}\nendstream`,
  ];
  let body = '%PDF-1.4\n';
  const offsets: number[] = [];
  objects.forEach((obj, i) => {
    offsets.push(Buffer.byteLength(body));
    body += `${i + 1} 0 obj\n${obj}\nendobj\n`;
  });
  const xref = Buffer.byteLength(body);
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) body += `${String(off).padStart(10, '0')} 00000 n \n`;
  body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(body, 'latin1');
}

function pounds(minor: number): string {
  return `GBP ${(minor / 100).toFixed(2)}`;
}

export function seedDemoBooks(db: Db, paths: DataPaths, now: Date): void {
  const random = mulberry32(20260417);
  const run = db.transaction(() => {
    const insertAccount = db.prepare('INSERT INTO accounts (code, name, kind, sort_order) VALUES (?, ?, ?, ?)');
    accounts.forEach((a, i) => insertAccount.run(a.code, a.name, a.kind, i));
    const insertCategory = db.prepare(
      'INSERT INTO categories (label, direction, account_code, vat_taxable, needs_document, sort_order) VALUES (?, ?, ?, ?, ?, ?)',
    );
    categories.forEach((c, i) =>
      insertCategory.run(c.label, c.direction, c.account_code, c.vat_taxable ? 1 : 0, c.needs_document ? 1 : 0, i),
    );
    const categoryIds = new Map(
      (db.prepare('SELECT id, label FROM categories').all() as { id: number; label: string }[]).map((r) => [r.label, r.id]),
    );
    const docNeeded = new Set(categories.filter((c) => c.needs_document).map((c) => c.label));

    const payments = demoPayments(now, random);
    const insertTx = db.prepare(
      `INSERT INTO bank_transactions
         (feed_item_id, transaction_time, counterparty, reference, direction, amount_minor, currency, category_id, classified_by, classified_at)
       VALUES (?, ?, ?, ?, ?, ?, 'GBP', ?, ?, ?)`,
    );
    const ruled = new Set(['amazon web services', 'github', 'google workspace', 'northwind analytics ltd']);
    payments.forEach((p, i) => {
      const feedItem: FeedItem = {
        feed_item_id: `starling-hist-${String(i + 1).padStart(5, '0')}`,
        transaction_time: p.time.toISOString(),
        counterparty: p.counterparty,
        reference: p.reference,
        direction: p.direction,
        amount_minor: p.amount_minor,
        currency: 'GBP',
      };
      publishFeedItem(db, feedItem, feedItem.transaction_time);
      const categoryId = p.category === null ? null : (categoryIds.get(p.category) ?? null);
      const classifiedBy = categoryId === null ? null : ruled.has(counterpartyKey(p.counterparty) ?? '') ? 'rule' : 'user';
      const result = insertTx.run(
        feedItem.feed_item_id,
        feedItem.transaction_time,
        p.counterparty,
        p.reference,
        p.direction,
        p.amount_minor,
        categoryId,
        classifiedBy,
        categoryId === null ? null : feedItem.transaction_time,
      );
      const recentMonth = now.getTime() - p.time.getTime() < 30 * DAY_MS;
      if (p.category !== null && docNeeded.has(p.category) && random() < (recentMonth ? 0.4 : 0.85)) {
        const fileName = `${(p.counterparty ?? 'receipt').toLowerCase().replace(/[^a-z0-9]+/g, '-')}-${isoDate(p.time)}.pdf`;
        const pdf = receiptPdf([
          `Receipt: ${p.counterparty ?? 'Unknown'}`,
          `Date: ${isoDate(p.time)}`,
          `Reference: ${p.reference}`,
          `Amount: ${pounds(p.amount_minor)}`,
          'Billed to: TAVRO GROUP LTD',
        ]);
        writeDocument(db, paths, Number(result.lastInsertRowid), fileName, 'application/pdf', pdf, p.time);
      }
    });

    const insertRule = db.prepare(
      'INSERT INTO counterparty_rules (counterparty_key, counterparty, category_id, created_at) VALUES (?, ?, ?, ?)',
    );
    const rules: [string, string][] = [
      ['Amazon Web Services', 'Software & hosting'],
      ['GitHub', 'Software & hosting'],
      ['Google Workspace', 'Software & hosting'],
      ['Northwind Analytics Ltd', 'Client sales'],
      ['Starling Bank', 'Interest received'],
    ];
    const firstDay = payments[0]?.time ?? now;
    for (const [counterparty, label] of rules) {
      insertRule.run(counterpartyKey(counterparty), counterparty, categoryIds.get(label), firstDay.toISOString());
    }

    // Costs the bank account never saw: a fee accrued at the year's end and travel the
    // director paid personally.
    postJournal(db, isoDate(addDays(now, -20)), 'Accountancy fee accrued', [
      { account_code: '7600', amount_minor: 60000 },
      { account_code: '2100', amount_minor: -60000 },
    ]);
    postJournal(db, isoDate(addDays(now, -45)), 'Travel paid personally by the director', [
      { account_code: '7400', amount_minor: 18650 },
      { account_code: '2300', amount_minor: -18650 },
    ]);

    const incorporated = addDays(firstDay, -12);
    db.prepare(
      `INSERT INTO company (id, legal_name, company_number, sic_code, incorporated_on, first_accounts_end, registered_office)
       VALUES (1, ?, ?, ?, ?, ?, ?)`,
    ).run('TAVRO GROUP LTD', '15827064', '62012', isoDate(incorporated), '2027-08-31', '71-75 Shelton Street, London WC2H 9JQ');

    const insertOfficer = db.prepare(
      'INSERT INTO officers (role, legal_name, appointed_on, resigned_on) VALUES (?, ?, ?, ?)',
    );
    insertOfficer.run('director', director, isoDate(incorporated), null);
    insertOfficer.run('director', 'Owen Pryce', isoDate(incorporated), isoDate(addDays(incorporated, 120)));
    insertOfficer.run('secretary', 'Mara Ilie', isoDate(addDays(incorporated, 60)), null);
    db.prepare(
      'INSERT INTO persons_with_significant_control (legal_name, nature_of_control, notified_on, ceased_on) VALUES (?, ?, ?, ?)',
    ).run(director, 'ownership-of-shares-75-to-100-percent', isoDate(incorporated), null);

    const insertChange = db.prepare(
      'INSERT INTO governance_changes (change_key, status, effective_on, description) VALUES (?, ?, ?, ?)',
    );
    insertChange.run('registered_office_move', 'completed', isoDate(addDays(now, -75)), 'Registered office moved to Shelton Street');
    insertChange.run('director_appointment_mara_ilie', 'scheduled', isoDate(addDays(now, 24)), 'Mara Ilie becomes a director; the secretary post ends');

    const insertDeadline = db.prepare('INSERT INTO compliance_deadlines (deadline_type, due_date) VALUES (?, ?)');
    const statementDue = addDays(monthsBefore(incorporated, -12), 14);
    const nextStatement = statementDue.getTime() < now.getTime() ? addDays(monthsBefore(incorporated, -24), 14) : statementDue;
    insertDeadline.run('confirmation_statement', isoDate(nextStatement));
    insertDeadline.run('annual_accounts', '2028-05-31');
    insertDeadline.run('corporation_tax_payment', '2028-06-01');
    insertDeadline.run('corporation_tax_return', '2028-08-31');

    recordSync(db, 0, new Date(now.getTime() - 6 * 3600 * 1000));
    setMeta(db, 'seeded_at', now.toISOString());
  });
  run();
}
