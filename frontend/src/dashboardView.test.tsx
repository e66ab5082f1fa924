// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { DashboardView, runBankSync } from './dashboardView';
import { FakeServer, deferred, openStore, settle, useMountPoint } from './mainScreen.testkit';
import { useClientState, type ClientStore, type JsonObject } from './clientState';

const mountPoint = useMountPoint();

function draw(dashboardData: JsonObject | null, store: ClientStore = openStore({ dashboardData })) {
  act(() => {
    render(<DashboardView store={store} state={store.get()} refresh={async () => {}} />, mountPoint());
  });
}

const text = (selector: string) => [...mountPoint().querySelectorAll(selector)].map((el) => el.textContent);
const metrics = () =>
  [...mountPoint().querySelectorAll('section.metric-grid article.metric')].map((m) =>
    [...m.children].map((child) => `${child.tagName.toLowerCase()}:${child.textContent}`),
  );
function card(title: string): Element {
  const heading = [...mountPoint().querySelectorAll('h3')].find((h) => h.textContent === title);
  if (!heading) throw new Error(`no card ${title}`);
  return heading.closest('.card')!;
}
const rows = (title: string) =>
  [...card(title).querySelectorAll('.kv')].map((row) => [row.children[0].textContent, row.children[1].textContent]);

describe('DashboardView fallbacks', () => {
  it.each([
    ['no answer yet', null],
    ['an empty answer', {}],
    ['members of the wrong kind', { bank: 'x', review: [], vat: 5, storage: null, company: 'c', compliance_deadlines: {} }],
  ])('shows every fallback for %s', (_name, data) => {
    draw(data as JsonObject | null);
    expect(metrics()).toEqual([
      ['span:Starling', 'strong:£0.00', 'small:Not synced yet'],
      ['span:Needs review', 'strong:0', 'small:0 missing documents'],
      ['span:Revenue', 'strong:£0.00', 'small:Recorded ledger income'],
      ['span:Profit', 'strong:£0.00', 'small:Before tax adjustments'],
    ]);
    expect(card('VAT watch').querySelector('.card-title-row .pill')?.textContent).toBe('loading');
    expect(card('VAT watch').querySelector('.big-number')?.textContent).toBe('£0.00');
    expect(card('VAT watch').querySelector('p.muted')?.textContent).toBe(
      'Rolling taxable turnover against £0.00 configured threshold.',
    );
    const bar = card('VAT watch').querySelector('progress')!;
    expect([bar.max, bar.value]).toEqual([100, 0]);
    expect(bar.getAttribute('aria-label')).toBe('Share of the VAT threshold reached');
    expect(rows('VAT watch')).toEqual([['Remaining', '£0.00'], ['Next 30d expected', '£0.00']]);
    expect(card('Storage').querySelector('.big-number')?.textContent).toBe('0.0 MB');
    expect(rows('Storage')).toEqual([['Database', '0.0 MB'], ['Documents', '0.0 MB'], ['Backups', '0.0 MB']]);
    expect(rows('Company')).toEqual([
      ['Legal name', 'TAVRO GROUP LTD'],
      ['Company no.', '15827064'],
      ['SIC', '62012'],
      ['First accounts end', '2027-08-31'],
    ]);
    expect(card('Company').querySelectorAll('.scheduled-change')).toHaveLength(0);
    expect(card('Compliance').children).toHaveLength(1);
  });

  it('uses the fallbacks for empty texts too', () => {
    draw({ vat: { status: '' }, company: { legal_name: '', company_number: null, sic_code: '' }, bank: { last_synced_at: '' } });
    expect(card('VAT watch').querySelector('.pill')?.textContent).toBe('loading');
    expect(rows('Company').slice(0, 3).map((r) => r[1])).toEqual(['TAVRO GROUP LTD', '15827064', '62012']);
    expect(metrics()[0][2]).toBe('small:Not synced yet');
  });
});

describe('DashboardView figures', () => {
  it('shows the metric tiles from the answer', () => {
    const syncedAt = '2025-04-02T09:30:00Z';
    draw({
      bank: { current_balance_minor: 123456, last_synced_at: syncedAt },
      review: { needs_review: 12345, missing_documents: 3 },
      pnl: { income_total_minor: -2550, profit_minor: 5 },
    });
    expect(metrics()).toEqual([
      ['span:Starling', 'strong:£1,234.56', `small:Synced ${new Date(syncedAt).toLocaleString()}`],
      ['span:Needs review', 'strong:12345', 'small:3 missing documents'],
      ['span:Revenue', 'strong:-£25.50', 'small:Recorded ledger income'],
      ['span:Profit', 'strong:£0.05', 'small:Before tax adjustments'],
    ]);
  });

  it.each([
    [130, 100],
    [42.5, 42.5],
    [100, 100],
    [0, 0],
    ['a lot', 0],
    [-5, 0],
  ])('VAT percent %s fills the bar to %s of 100', (percent, value) => {
    draw({ vat: { threshold_percent: percent } });
    const bar = card('VAT watch').querySelector('progress')!;
    expect(bar.max).toBe(100);
    expect(bar.value).toBe(value);
  });

  it('shows the VAT watch from the answer', () => {
    draw({
      vat: {
        status: 'watch',
        rolling_12m_taxable_turnover_minor: 6543210,
        threshold_minor: 9000000,
        remaining_minor: 2456790,
        next_30d_expected_taxable_turnover_minor: 120000,
      },
    });
    expect(card('VAT watch').querySelector('.pill')?.textContent).toBe('watch');
    expect(card('VAT watch').querySelector('.big-number')?.textContent).toBe('£65,432.10');
    expect(card('VAT watch').querySelector('p.muted')?.textContent).toBe(
      'Rolling taxable turnover against £90,000.00 configured threshold.',
    );
    expect(rows('VAT watch')).toEqual([['Remaining', '£24,567.90'], ['Next 30d expected', '£1,200.00']]);
  });

  it.each([
    ['counts include the write-ahead log in the total only', { database_bytes: 1048576, wal_bytes: 524288, documents_bytes: 0, backups_bytes: 0 }, '1.5 MB', ['1.0 MB', '0.0 MB', '0.0 MB']],
    ['one decimal place', { database_bytes: 3 * 1048576 + 99999, wal_bytes: 0, documents_bytes: 10485760, backups_bytes: 104858 }, '13.2 MB', ['3.1 MB', '10.0 MB', '0.1 MB']],
    ['a missing count counts as zero', { database_bytes: 2097152, documents_bytes: 1048576 }, '3.0 MB', ['2.0 MB', '1.0 MB', '0.0 MB']],
  ])('storage: %s', (_name, storage, total, figures) => {
    draw({ storage });
    expect(card('Storage').querySelector('.big-number')?.textContent).toBe(total);
    expect(rows('Storage')).toEqual([['Database', figures[0]], ['Documents', figures[1]], ['Backups', figures[2]]]);
  });

  it('lists officers, controllers and only the changes whose status is exactly "scheduled"', () => {
    draw({
      company: { legal_name: 'ACME LTD', company_number: '1', sic_code: '2', first_accounts_end: '2030-01-31' },
      company_governance: {
        officers: [
          { id: 7, role: 'director', legal_name: 'Ada Lovelace' },
          { id: 8, role: 'secretary', legal_name: 'Charles Babbage' },
        ],
        persons_with_significant_control: [{ id: 1, legal_name: 'Ada Lovelace' }],
      },
      scheduled_governance_changes: [
        { change_key: 'a', status: 'scheduled', effective_on: '2026-01-01' },
        { change_key: 'b', status: 'Scheduled', effective_on: '2026-02-01' },
        { change_key: 'c', status: 'SCHEDULED', effective_on: '2026-03-01' },
        { change_key: 'd', status: 'done', effective_on: '2026-04-01' },
        { change_key: 'e', status: 'scheduled', effective_on: '2026-05-01' },
      ],
    });
    expect(rows('Company')).toEqual([
      ['Legal name', 'ACME LTD'],
      ['Company no.', '1'],
      ['SIC', '2'],
      ['First accounts end', '2030-01-31'],
      ['Current director', 'Ada Lovelace'],
      ['Current secretary', 'Charles Babbage'],
      ['Current PSC', 'Ada Lovelace'],
    ]);
    expect(text('.scheduled-change')).toEqual([
      'Scheduled governance transition: 2026-01-01',
      'Scheduled governance transition: 2026-05-01',
    ]);
  });

  it('writes deadline types with each underscore as a blank and dates unchanged', () => {
    draw({
      compliance_deadlines: [
        { deadline_type: 'confirmation_statement', due_date: '2026-06-14' },
        { deadline_type: 'annual__accounts', due_date: '2027-05-31' },
        { deadline_type: '_vat_', due_date: '14/06/2026' },
      ],
    });
    expect(rows('Compliance')).toEqual([
      ['confirmation statement', '2026-06-14'],
      ['annual  accounts', '2027-05-31'],
      [' vat ', '14/06/2026'],
    ]);
  });

  it('shows server text as text, never as markup', () => {
    draw({ company: { legal_name: '<img src=x onerror="window.__pwned=1"><b>bold</b>' } });
    expect(rows('Company')[0][1]).toBe('<img src=x onerror="window.__pwned=1"><b>bold</b>');
    expect(mountPoint().querySelector('img')).toBeNull();
    expect(mountPoint().querySelector('b')).toBeNull();
  });
});

describe('runBankSync', () => {
  it('reports the sync, refreshes and keeps the button disabled while it runs', async () => {
    const server = new FakeServer();
    const answer = deferred();
    server.on('POST /api/finance/starling/sync', () => answer.promise).install();
    const store = openStore({ message: 'earlier notice' });
    const refresh = vi.fn(async () => {
      expect(store.get().message).toBe('Starling synced: 4 new, 3 auto-classified.');
      expect(store.get().busy).toBe(true);
    });
    act(() => {
      render(<Live store={store} refresh={refresh} />, mountPoint());
    });
    const button = mountPoint().querySelector('button.compact') as HTMLButtonElement;
    expect(button.textContent).toBe('Sync Starling');
    await act(async () => {
      button.click();
      await settle();
    });
    expect(button.disabled).toBe(true);
    // The notice is not cleared when the sync starts.
    expect(store.get().message).toBe('earlier notice');
    await act(async () => {
      answer.resolve({ body: { created: 4, auto_classified: 3 } });
      await settle();
    });
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(store.get()).toMatchObject({ busy: false, message: 'Starling synced: 4 new, 3 auto-classified.' });
    expect(button.disabled).toBe(false);
  });

  it.each([
    ['a refusal shows its detail', { status: 409, body: { detail: 'Starling token expired' } }, null, 'Starling token expired', 0],
    ['a refusal without detail', { status: 500, text: 'oops' }, null, 'Request failed (500)', 0],
    ['a network failure shows its message alone', new TypeError('Failed to fetch'), null, 'Failed to fetch', 0],
    ['a failed refresh replaces the sync result', { body: { created: 1, auto_classified: 0 } }, new Error('Request failed (503)'), 'Request failed (503)', 1],
    ['a thrown non-error shows its text form', { body: { created: 1, auto_classified: 0 } }, 'plain words', 'plain words', 1],
  ])('%s', async (_name, syncAnswer, refreshFailure, message, refreshes) => {
    new FakeServer().on('POST /api/finance/starling/sync', syncAnswer).install();
    const before = { dashboardData: { bank: { current_balance_minor: 1 } } };
    const store = openStore(before);
    const refresh = vi.fn(async () => {
      if (refreshFailure !== null) throw refreshFailure;
    });
    await runBankSync(store, refresh);
    expect(store.get()).toMatchObject({ ...before, busy: false, message });
    expect(refresh).toHaveBeenCalledTimes(refreshes);
  });

  it('does not start a second sync while one runs', async () => {
    const server = new FakeServer().on('POST /api/finance/starling/sync', { body: { created: 0, auto_classified: 0 } }).install();
    const store = openStore({ busy: true });
    await runBankSync(store, async () => {});
    expect(server.requests).toHaveLength(0);
    expect(store.get().busy).toBe(true);
  });
});

// Redraws from the store the way the main screen does.
function Live({ store, refresh }: { store: ClientStore; refresh: () => Promise<void> }) {
  const state = useClientState(store);
  return <DashboardView store={store} state={state} refresh={refresh} />;
}
