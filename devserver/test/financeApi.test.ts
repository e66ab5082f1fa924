import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { multipart } from './support/bodies.js';
import { enrol, filesUnder, getJson, ORIGIN, snapshot, startTestServer, type TestServer } from './support/harness.js';

let server: TestServer;
let cookie: string;

beforeEach(async () => {
  server = await startTestServer({ maxUploadBytes: 64 * 1024 });
  ({ cookie } = await enrol(server));
});
afterEach(async () => {
  await server.close();
});

async function get(url: string) {
  const res = await getJson(server, url, cookie);
  expect(res.statusCode, `${url}: ${res.body}`).toBe(200);
  return res.json();
}

function post(url: string, payload: string | Buffer, contentType = 'application/json') {
  return server.app.inject({
    method: 'POST',
    url,
    headers: { 'content-type': contentType, origin: ORIGIN },
    payload,
    cookies: { tavro_finance_session: cookie },
  });
}

type Kind = 'integer' | 'number' | 'string' | 'date' | 'datetime' | 'datetime-or-null' | 'boolean' | 'array' | 'object';

function expectKind(value: unknown, kind: Kind, where: string): void {
  const ok: Record<Kind, (v: unknown) => boolean> = {
    integer: (v) => Number.isInteger(v),
    number: (v) => typeof v === 'number' && Number.isFinite(v),
    string: (v) => typeof v === 'string' && v !== '',
    date: (v) => typeof v === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(v),
    datetime: (v) => typeof v === 'string' && !Number.isNaN(Date.parse(v)) && /T/.test(v),
    'datetime-or-null': (v) => v === null || (typeof v === 'string' && !Number.isNaN(Date.parse(v))),
    boolean: (v) => typeof v === 'boolean',
    array: (v) => Array.isArray(v),
    object: (v) => typeof v === 'object' && v !== null && !Array.isArray(v),
  };
  expect(ok[kind](value), `${where} should be ${kind}, got ${JSON.stringify(value)}`).toBe(true);
}

function at(obj: unknown, dotted: string): unknown {
  return dotted.split('.').reduce<unknown>((o, k) => (o as Record<string, unknown> | undefined)?.[k], obj);
}

describe('what the client reads is in every answer of the demo books', () => {
  it('dashboard', async () => {
    const d = await get('/api/finance/dashboard');
    const members: [string, Kind][] = [
      ['bank.current_balance_minor', 'integer'],
      ['bank.last_synced_at', 'datetime'],
      ['review.needs_review', 'integer'],
      ['review.missing_documents', 'integer'],
      ['pnl.income_total_minor', 'integer'],
      ['pnl.profit_minor', 'integer'],
      ['vat.status', 'string'],
      ['vat.rolling_12m_taxable_turnover_minor', 'integer'],
      ['vat.threshold_minor', 'integer'],
      ['vat.threshold_percent', 'number'],
      ['vat.remaining_minor', 'integer'],
      ['vat.next_30d_expected_taxable_turnover_minor', 'integer'],
      ['storage.database_bytes', 'integer'],
      ['storage.wal_bytes', 'integer'],
      ['storage.documents_bytes', 'integer'],
      ['storage.backups_bytes', 'integer'],
      ['company.legal_name', 'string'],
      ['company.company_number', 'string'],
      ['company.sic_code', 'string'],
      ['company.first_accounts_end', 'date'],
      ['company_governance.officers', 'array'],
      ['company_governance.persons_with_significant_control', 'array'],
      ['scheduled_governance_changes', 'array'],
      ['compliance_deadlines', 'array'],
    ];
    for (const [member, kind] of members) expectKind(at(d, member), kind, member);
    expect(d.company.legal_name).toBe('TAVRO GROUP LTD');
    expect(d.review.needs_review).toBeGreaterThan(0);
    expect(d.review.missing_documents).toBeGreaterThan(0);

    const officers = d.company_governance.officers as Record<string, unknown>[];
    expect(officers.length).toBeGreaterThan(0);
    for (const o of officers) {
      expectKind(o.id, 'integer', 'officer.id');
      expectKind(o.role, 'string', 'officer.role');
      expectKind(o.legal_name, 'string', 'officer.legal_name');
    }
    expect(new Set(officers.map((o) => o.id)).size).toBe(officers.length);
    const psc = d.company_governance.persons_with_significant_control as Record<string, unknown>[];
    expect(psc.length).toBeGreaterThan(0);
    for (const p of psc) {
      expectKind(p.id, 'integer', 'psc.id');
      expectKind(p.legal_name, 'string', 'psc.legal_name');
    }
    const changes = d.scheduled_governance_changes as Record<string, unknown>[];
    expect(changes.some((c) => c.status === 'scheduled')).toBe(true);
    for (const c of changes) {
      expectKind(c.change_key, 'string', 'change.change_key');
      expectKind(c.status, 'string', 'change.status');
      expectKind(c.effective_on, 'date', 'change.effective_on');
    }
    expect(new Set(changes.map((c) => c.change_key)).size).toBe(changes.length);
    const deadlines = d.compliance_deadlines as Record<string, unknown>[];
    expect(deadlines.length).toBeGreaterThan(0);
    for (const x of deadlines) {
      expect(x.deadline_type).toMatch(/^[a-z]+(_[a-z0-9]+)*$/);
      expectKind(x.due_date, 'date', 'deadline.due_date');
    }
  });

  it('categories and review', async () => {
    const { categories } = await get('/api/finance/categories');
    expect(categories.length).toBeGreaterThan(5);
    for (const c of categories) {
      expectKind(c.id, 'integer', 'category.id');
      expectKind(c.label, 'string', 'category.label');
      expect(['incoming', 'outgoing', 'both']).toContain(c.direction);
    }
    expect(new Set(categories.map((c: { id: number }) => c.id)).size).toBe(categories.length);

    const { transactions } = await get('/api/finance/transactions/review');
    expect(transactions.length).toBeGreaterThan(0);
    for (const t of transactions) {
      expectKind(t.id, 'integer', 'transaction.id');
      expectKind(t.transaction_time, 'datetime', 'transaction.transaction_time');
      expect(['incoming', 'outgoing']).toContain(t.direction);
      expectKind(t.amount_minor, 'integer', 'transaction.amount_minor');
      expect(t.amount_minor).toBeGreaterThanOrEqual(0);
      expect(t.currency).toMatch(/^[A-Z]{3}$/);
      expect('counterparty' in t && 'reference' in t).toBe(true);
      if (t.suggestion) {
        expectKind(t.suggestion.label, 'string', 'suggestion.label');
        expect(categories.map((c: { id: number }) => c.id)).toContain(t.suggestion.category_id);
      }
    }
    // The demo shows each case the review cards draw: with and without a suggestion,
    // both directions, and a payment without a counterparty.
    expect(transactions.some((t: { suggestion: unknown }) => t.suggestion)).toBe(true);
    expect(transactions.some((t: { suggestion: unknown }) => !t.suggestion)).toBe(true);
    expect(new Set(transactions.map((t: { direction: string }) => t.direction))).toEqual(new Set(['incoming', 'outgoing']));
    expect(transactions.some((t: { counterparty: unknown }) => t.counterparty === null)).toBe(true);
  });

  it('reports', async () => {
    const pnl = await get('/api/finance/reports/profit-and-loss');
    for (const m of ['income_total_minor', 'expense_total_minor', 'profit_minor']) expectKind(pnl[m], 'integer', m);
    const bs = await get('/api/finance/reports/balance-sheet');
    for (const m of ['asset_total_minor', 'liability_total_minor', 'equity_total_minor', 'current_profit_minor']) expectKind(bs[m], 'integer', m);
    const tb = await get('/api/finance/reports/trial-balance');
    expect(tb.rows.length).toBeGreaterThan(5);
    for (const r of tb.rows) {
      expectKind(r.code, 'string', 'row.code');
      expectKind(r.name, 'string', 'row.name');
      expectKind(r.balance_minor, 'integer', 'row.balance_minor');
    }
    expect(new Set(tb.rows.map((r: { code: string }) => r.code)).size).toBe(tb.rows.length);
    expect(tb.rows.reduce((t: number, r: { balance_minor: number }) => t + r.balance_minor, 0)).toBe(0);
    expect(tb.rows.some((r: { balance_minor: number }) => r.balance_minor < 0)).toBe(true);
    const dash = await get('/api/finance/dashboard');
    expect(dash.pnl.income_total_minor).toBe(pnl.income_total_minor);
    expect(dash.pnl.profit_minor).toBe(pnl.profit_minor);
    expect(bs.current_profit_minor).toBe(pnl.profit_minor);
  });
});

describe('classify and sync over HTTP', () => {
  it('classifies, remembers the counterparty and the next sync applies the rule', async () => {
    const { transactions } = await get('/api/finance/transactions/review');
    const kestrel = transactions.find((t: { counterparty: string }) => t.counterparty === 'Kestrel Code Ltd');
    const res = await post(`/api/finance/transactions/${kestrel.id}/classify`, JSON.stringify({ category_id: kestrel.suggestion.category_id, remember_counterparty: true }));
    expect(res.statusCode).toBe(200);
    const after = await get('/api/finance/transactions/review');
    expect(after.transactions.map((t: { id: number }) => t.id)).not.toContain(kestrel.id);

    const sync = await post('/api/finance/starling/sync', '');
    expect(sync.statusCode).toBe(200);
    // Northwind and AWS by the demo rules, Kestrel by the rule just made; Pret is new.
    expect(sync.json()).toMatchObject({ created: 4, auto_classified: 3 });
    const again = await server.app.inject({ method: 'POST', url: '/api/finance/starling/sync', headers: { origin: ORIGIN }, cookies: { tavro_finance_session: cookie } });
    expect(again.statusCode).toBe(200);
    expect(again.json().created).toBe(4);
    const dash = await get('/api/finance/dashboard');
    expect(dash.bank.last_synced_at).toBe(server.clock.now().toISOString());
  });
});

describe('bad input: a clear detail, the right status and the books unchanged', () => {
  const cases: [string, () => { url: string; body: string; type?: string }, number, RegExp][] = [
    ['malformed JSON', () => ({ url: '/api/finance/transactions/1/classify', body: '{"category_id": 1,' }), 400, /not valid JSON/],
    ['a JSON array', () => ({ url: '/api/finance/transactions/1/classify', body: '[1, 2]' }), 400, /not valid/],
    ['an empty body', () => ({ url: '/api/finance/transactions/1/classify', body: '' }), 400, /not valid/],
    ['a category id as text', () => ({ url: '/api/finance/transactions/1/classify', body: '{"category_id": "1", "remember_counterparty": false}' }), 400, /category_id/],
    ['remember as text', () => ({ url: '/api/finance/transactions/1/classify', body: '{"category_id": 1, "remember_counterparty": "yes"}' }), 400, /remember_counterparty/],
    ['a text body', () => ({ url: '/api/finance/transactions/1/classify', body: 'category=1', type: 'text/plain' }), 415, /JSON/],
    ['an unknown transaction', () => ({ url: '/api/finance/transactions/999999/classify', body: '{"category_id": 1, "remember_counterparty": false}' }), 404, /No such bank transaction/],
    ['a transaction id that is not a number', () => ({ url: '/api/finance/transactions/abc/classify', body: '{"category_id": 1, "remember_counterparty": false}' }), 404, /No such bank transaction/],
    ['a transaction id with a path trick', () => ({ url: '/api/finance/transactions/1%2F..%2F2/classify', body: '{"category_id": 1, "remember_counterparty": false}' }), 404, /No such/],
    ['an unknown category', () => ({ url: `/api/finance/transactions/${reviewIds.outgoing}/classify`, body: '{"category_id": 424242, "remember_counterparty": true}' }), 422, /No such category/],
    ['a category of the wrong direction', () => ({ url: `/api/finance/transactions/${reviewIds.incoming}/classify`, body: `{"category_id": ${reviewIds.outgoingCategory}, "remember_counterparty": true}` }), 422, /is for outgoing payments; this transaction is incoming/],
    ['a prototype-poisoning body', () => ({ url: `/api/finance/transactions/${reviewIds.outgoing}/classify`, body: '{"category_id": 1, "__proto__": {"x": 1}}' }), 400, /not valid/],
  ];
  const reviewIds = { incoming: 0, outgoing: 0, outgoingCategory: 0 };

  beforeEach(async () => {
    const { transactions } = await get('/api/finance/transactions/review');
    const { categories } = await get('/api/finance/categories');
    reviewIds.incoming = transactions.find((t: { direction: string }) => t.direction === 'incoming').id;
    reviewIds.outgoing = transactions.find((t: { direction: string }) => t.direction === 'outgoing').id;
    reviewIds.outgoingCategory = categories.find((c: { direction: string }) => c.direction === 'outgoing').id;
  });

  it.each(cases)('%s', async (_name, make, status, detail) => {
    const { url, body, type } = make();
    const before = snapshot(server);
    const res = await post(url, body, type);
    expect(res.statusCode, res.body).toBe(status);
    expect(res.headers['content-type']).toMatch(/application\/json/);
    expect(res.json().detail).toMatch(detail);
    expect(snapshot(server)).toEqual(before);
  });

  it('answers an unknown endpoint under /api with 404 and a detail', async () => {
    const res = await getJson(server, '/api/finance/nothing-here', cookie);
    expect(res.statusCode).toBe(404);
    expect(res.json().detail).toMatch(/No such endpoint/);
  });
});

// A form whose last `short` bytes never arrive.
function cutForm(short: number): { body: Buffer; type: string } {
  const { body, type } = multipart([{ name: 'file', filename: 'r.pdf', data: Buffer.alloc(40, 65) }]);
  return { body: body.subarray(0, body.length - short), type };
}

describe('document upload', () => {
  async function firstReviewId(): Promise<number> {
    return (await get('/api/finance/transactions/review')).transactions[0].id;
  }

  it('stores the file under a generated name and keeps the client name as data', async () => {
    const id = await firstReviewId();
    const missingBefore = (await get('/api/finance/dashboard')).review.missing_documents;
    const content = Buffer.from('%PDF-1.4 a small receipt');
    const before = new Set(filesUnder(server.paths.documents));
    const { body, type } = multipart([{ name: 'file', filename: 'receipt.pdf', type: 'application/pdf', data: content }]);
    const res = await post(`/api/finance/documents/bank-transaction/${id}`, body, type);
    expect(res.statusCode, res.body).toBe(201);
    const added = filesUnder(server.paths.documents).filter((f) => !before.has(f));
    expect(added).toHaveLength(1);
    expect(added[0]).toMatch(/^[0-9a-f-]{36}\.pdf$/);
    expect(fs.readFileSync(path.join(server.paths.documents, added[0] as string))).toEqual(content);
    const row = server.db.prepare('SELECT bank_transaction_id, original_name, content_type, size_bytes, stored_name FROM documents ORDER BY id DESC LIMIT 1').get();
    expect(row).toEqual({ bank_transaction_id: id, original_name: 'receipt.pdf', content_type: 'application/pdf', size_bytes: content.length, stored_name: added[0] });
    const review = await get('/api/finance/transactions/review');
    expect(review.transactions.find((t: { id: number }) => t.id === id).has_document).toBe(true);
    const dash = await get('/api/finance/dashboard');
    // The newest payment waiting for review is an outgoing one without evidence.
    expect(dash.review.missing_documents).toBe(missingBefore - 1);
    expect(dash.storage.documents_bytes).toBe(filesUnder(server.paths.documents).reduce((t, f) => t + fs.statSync(path.join(server.paths.documents, f)).size, 0));
  });

  it('accepts a file exactly at the size limit', async () => {
    const id = await firstReviewId();
    const { body, type } = multipart([{ name: 'file', filename: 'scan.png', type: 'image/png', data: Buffer.alloc(64 * 1024, 7) }]);
    expect((await post(`/api/finance/documents/bank-transaction/${id}`, body, type)).statusCode).toBe(201);
  });

  const refusals: [string, (id: number) => { url: string; body: Buffer | string; type: string }, number, RegExp][] = [
    ['a file over the size limit', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...multipart([{ name: 'file', filename: 'big.pdf', data: Buffer.alloc(64 * 1024 + 1, 1) }]) }), 413, /too large/],
    ['no part named "file"', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...multipart([{ name: 'document', filename: 'receipt.pdf', data: 'abc' }]) }), 400, /no part named "file"/],
    ['only a text field', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...multipart([{ name: 'file', data: 'just text' }]) }), 400, /no part named "file"/],
    ['an empty form', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...multipart([]) }), 400, /no part named "file"/],
    ['an empty file', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...multipart([{ name: 'file', filename: 'empty.pdf', data: '' }]) }), 400, /empty/],
    ['a JSON body', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, body: '{"file": "x"}', type: 'application/json' }), 415, /multipart/],
    ['a file name climbing out of the folder', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...multipart([{ name: 'file', filename: '../../etc/passwd', data: 'x' }]) }), 400, /plain file name/],
    ['a Windows path in the file name', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...multipart([{ name: 'file', filename: '..\\..\\boot.ini', data: 'x' }]) }), 400, /plain file name/],
    ['a file name of two dots', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...multipart([{ name: 'file', filename: '..', data: 'x' }]) }), 400, /plain file name/],
    ['a control character in the file name', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...multipart([{ name: 'file', filename: 'a\u0007b.pdf', data: 'x' }]) }), 400, /plain file name/],
    ['an unknown transaction', () => ({ url: '/api/finance/documents/bank-transaction/987654', ...multipart([{ name: 'file', filename: 'r.pdf', data: 'x' }]) }), 404, /No such bank transaction/],
    ['a form cut off inside the file', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...cutForm(30) }), 400, /incomplete/],
    ['a form cut off in its closing boundary', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...cutForm(8) }), 400, /incomplete/],
    ['a second file after the first', (id) => ({ url: `/api/finance/documents/bank-transaction/${id}`, ...multipart([{ name: 'other', filename: 'a.pdf', data: 'a' }, { name: 'file', filename: 'b.pdf', data: 'b' }]) }), 400, /no part named "file"/],
  ];

  it.each(refusals)('refuses %s, storing no file and no row', async (_name, make, status, detail) => {
    const id = await firstReviewId();
    const { url, body, type } = make(id);
    const before = snapshot(server);
    const files = filesUnder(server.paths.documents);
    const res = await post(url, body, type);
    expect(res.statusCode, res.body).toBe(status);
    expect(res.json().detail).toMatch(detail);
    expect(snapshot(server)).toEqual(before);
    expect(filesUnder(server.paths.documents)).toEqual(files);
    expect(fs.existsSync(path.join(server.dataDir, '..', 'etc'))).toBe(false);
  });
});

describe('an upload whose client goes away', () => {
  it('leaves no file and no row, and the server goes on answering', async () => {
    const id = (await get('/api/finance/transactions/review')).transactions[0].id;
    await server.app.listen({ port: 0, host: '127.0.0.1' });
    const { port } = server.app.server.address() as import('node:net').AddressInfo;
    const before = snapshot(server);
    const files = filesUnder(server.paths.documents);
    const { body, type } = multipart([{ name: 'file', filename: 'big.pdf', data: Buffer.alloc(32 * 1024, 66) }]);
    const net = await import('node:net');
    await new Promise<void>((resolve, reject) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.write(
          `POST /api/finance/documents/bank-transaction/${id} HTTP/1.1\r\nHost: localhost\r\nCookie: tavro_finance_session=${cookie}\r\n` +
            `Content-Type: ${type}\r\nContent-Length: ${body.length}\r\n\r\n`,
        );
        // Half the form, then the client vanishes.
        socket.write(body.subarray(0, body.length / 2), () => setTimeout(() => socket.destroy(), 200));
      });
      socket.on('close', () => resolve());
      socket.on('error', reject);
    });
    // The server notices the closed connection on its own time.
    const until = Date.now() + 5000;
    while (Date.now() < until && filesUnder(server.paths.documents).length !== files.length) await new Promise((r) => setTimeout(r, 50));
    expect(filesUnder(server.paths.documents)).toEqual(files);
    expect(snapshot(server)).toEqual(before);
    const health = await fetch(`http://127.0.0.1:${port}/api/health`);
    expect(health.status).toBe(200);
  });
});
