// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { MainScreen, loadReports, refreshData } from './mainScreen';
import { FakeServer, deferred, openStore, settle, useMountPoint } from './mainScreen.testkit';
import type { ClientStore } from './clientState';

const DASHBOARD = 'GET /api/finance/dashboard';
const REVIEW = 'GET /api/finance/transactions/review';
const CATEGORIES = 'GET /api/finance/categories';
const PNL = 'GET /api/finance/reports/profit-and-loss';
const TB = 'GET /api/finance/reports/trial-balance';
const BS = 'GET /api/finance/reports/balance-sheet';

function transactions(count: number) {
  return Array.from({ length: count }, (_, i) => ({
    id: i + 1,
    counterparty: `Party ${i + 1}`,
    direction: 'outgoing',
    amount_minor: 100 * (i + 1),
    transaction_time: '2025-03-01T10:00:00Z',
  }));
}

function healthyServer(): FakeServer {
  return new FakeServer()
    .on(DASHBOARD, { body: { bank: { current_balance_minor: 4200 } } })
    .on(REVIEW, { body: { transactions: transactions(2) } })
    .on(CATEGORIES, { body: { categories: [{ id: 1, label: 'Sales', direction: 'incoming' }] } })
    .on(PNL, { body: { income_total_minor: 1000 } })
    .on(TB, { body: { rows: [] } })
    .on(BS, { body: { asset_total_minor: 500 } });
}

const mountPoint = useMountPoint();

async function mount(store: ClientStore): Promise<void> {
  await act(async () => {
    render(<MainScreen store={store} />, mountPoint());
  });
  await act(settle);
}

function tabLabels(): string[] {
  return [...mountPoint().querySelectorAll('nav.nav button')].map((button) => button.textContent ?? '');
}

function notice(): string | null {
  return mountPoint().querySelector('.notice')?.textContent ?? null;
}

describe('refreshData', () => {
  it('sends the three requests together and replaces the three states in one update', async () => {
    const server = healthyServer();
    const slow = deferred();
    server.on(DASHBOARD, () => slow.promise).install();
    const store = openStore();
    const updates: unknown[] = [];
    store.subscribe((state) => updates.push(state));

    const running = refreshData(store);
    await settle();
    // All three are in flight while the dashboard is still unanswered.
    expect(server.paths().sort()).toEqual([CATEGORIES, DASHBOARD, REVIEW].sort());
    expect(updates).toHaveLength(0);

    slow.resolve({ body: { bank: { current_balance_minor: 7 } } });
    await running;
    expect(updates).toHaveLength(1);
    const state = store.get();
    expect(state.dashboardData).toEqual({ bank: { current_balance_minor: 7 } });
    expect(state.reviewItems.map((t) => t.id)).toEqual([1, 2]);
    expect(state.categoryList.map((c) => c.label)).toEqual(['Sales']);
  });

  it.each([
    ['dashboard', DASHBOARD],
    ['review', REVIEW],
    ['categories', CATEGORIES],
  ])('changes nothing when the %s request fails', async (_name, route) => {
    healthyServer().on(route, { status: 500, body: { detail: 'books closed' } }).install();
    const before = { dashboardData: { kept: true }, reviewItems: [{ id: 'old' }], categoryList: [{ id: 'c' }] };
    const store = openStore(before);
    await expect(refreshData(store)).rejects.toThrow('books closed');
    expect(store.get()).toMatchObject(before);
  });

  it('treats a success without lists as empty lists', async () => {
    new FakeServer().on(DASHBOARD, { text: '<html>ok</html>' }).on(REVIEW, { body: {} }).on(CATEGORIES, { body: { categories: 'nope' } }).install();
    const store = openStore({ reviewItems: [{ id: 1 }] });
    await refreshData(store);
    expect(store.get()).toMatchObject({ dashboardData: {}, reviewItems: [], categoryList: [] });
  });
});

describe('loadReports', () => {
  it('stores the three reports and only then shows the Reports tab', async () => {
    const server = healthyServer();
    const lastReport = deferred();
    server.on(BS, () => lastReport.promise).install();
    const store = openStore({ activeTab: 'review' });
    const running = loadReports(store);
    await settle();
    expect(server.paths().sort()).toEqual([BS, PNL, TB].sort());
    expect(store.get().activeTab).toBe('review');
    lastReport.resolve({ body: { asset_total_minor: 9 } });
    await running;
    expect(store.get().activeTab).toBe('reports');
    expect(store.get().reportData).toEqual({ pnl: { income_total_minor: 1000 }, tb: { rows: [] }, bs: { asset_total_minor: 9 } });
  });

  it.each([PNL, TB, BS])('leaves tab, figures and notice as they were when %s fails', async (route) => {
    healthyServer().on(route, { status: 502, text: '<html>bad gateway</html>' }).install();
    const previous = { pnl: { profit_minor: 1 }, tb: {}, bs: {} };
    const store = openStore({ activeTab: 'dashboard', reportData: previous, message: 'earlier notice' });
    await loadReports(store);
    expect(store.get()).toMatchObject({ activeTab: 'dashboard', reportData: previous, message: 'earlier notice' });
  });
});

describe('MainScreen', () => {
  it('draws the frame: eyebrow, title, status pill, tabs and no notice', async () => {
    healthyServer().install();
    const store = openStore({ serverStatus: 'online' });
    await mount(store);
    expect(mountPoint().querySelector('main.shell header .eyebrow')?.textContent).toBe('TAVRO GROUP LTD');
    expect(mountPoint().querySelector('main.shell header h1')?.textContent).toBe('Tavro Finance');
    const pill = mountPoint().querySelector('header .status');
    expect(pill?.className).toBe('status online');
    expect(pill?.textContent).toBe('online');
    expect(tabLabels()).toEqual(['Dashboard', 'Review (2)', 'Reports', 'Device']);
    const classes = [...mountPoint().querySelectorAll('nav.nav button')].map((b) => b.getAttribute('class'));
    expect(classes).toEqual(['active', '', '', '']);
    expect(notice()).toBeNull();
  });

  it.each([
    [0, 'Review '],
    [1, 'Review (1)'],
    [12, 'Review (12)'],
  ])('labels the review tab for %i transactions', async (count, label) => {
    healthyServer().on(REVIEW, { body: { transactions: transactions(count) } }).install();
    await mount(openStore());
    expect(tabLabels()[1]).toBe(label);
  });

  it('counts the review list, not the dashboard counter', async () => {
    healthyServer().on(DASHBOARD, { body: { review: { needs_review: 40 } } }).install();
    await mount(openStore());
    expect(tabLabels()[1]).toBe('Review (2)');
  });

  it.each([
    ['503 without detail', { status: 503, text: '' }, 'Error: Request failed (503)'],
    ['a refusal with detail', { status: 403, body: { detail: 'Locked' } }, 'Error: Locked'],
    ['a network failure', new TypeError('Failed to fetch'), 'TypeError: Failed to fetch'],
  ])('shows the text form of %s on opening and keeps the fallbacks', async (_name, answer, text) => {
    healthyServer().on(DASHBOARD, answer).install();
    const store = openStore();
    await mount(store);
    expect(notice()).toBe(text);
    expect(store.get().dashboardData).toBeNull();
    expect(mountPoint().querySelector('.metric strong')?.textContent).toBe('£0.00');
  });

  it('reloads on every mount and keeps tab and reports across a lock', async () => {
    const server = healthyServer().install();
    const store = openStore();
    await mount(store);
    const reportsButton = mountPoint().querySelectorAll('nav.nav button')[2] as HTMLButtonElement;
    await act(async () => {
      reportsButton.click();
      await settle();
    });
    expect(mountPoint().querySelector('section.grid h3')?.textContent).toBe('Profit & Loss');
    expect(mountPoint().querySelectorAll('nav.nav button')[2].getAttribute('class')).toBe('active');

    // Locking takes the screen down; unlocking mounts it again.
    await act(async () => render(null, mountPoint()));
    server.on(PNL, { body: { income_total_minor: 999999 } });
    server.on(DASHBOARD, { body: { bank: { current_balance_minor: 1 } } });
    server.requests.length = 0;
    await mount(store);
    expect(server.paths().sort()).toEqual([CATEGORIES, DASHBOARD, REVIEW].sort());
    expect(store.get().dashboardData).toEqual({ bank: { current_balance_minor: 1 } });
    // Reports were not reloaded: still the figures from before the lock.
    expect(mountPoint().querySelector('section.grid .kv strong')?.textContent).toBe('£10.00');
  });

  it('switches views at once for Dashboard, Review and Device', async () => {
    healthyServer().install();
    const store = openStore();
    await mount(store);
    const buttons = () => mountPoint().querySelectorAll('nav.nav button') as NodeListOf<HTMLButtonElement>;
    await act(async () => buttons()[1].click());
    expect(mountPoint().querySelector('section.review-list')).not.toBeNull();
    await act(async () => buttons()[3].click());
    expect(store.get().activeTab).toBe('security');
    expect(mountPoint().textContent).toContain('This device');
    await act(async () => buttons()[0].click());
    expect(mountPoint().querySelector('section.metric-grid')).not.toBeNull();
  });

  it('stays on the current tab when Reports fails', async () => {
    healthyServer().on(TB, { status: 500, body: {} }).install();
    const store = openStore({ activeTab: 'review' });
    await mount(store);
    await act(async () => {
      (mountPoint().querySelectorAll('nav.nav button')[2] as HTMLButtonElement).click();
      await settle();
    });
    expect(store.get().activeTab).toBe('review');
    expect(mountPoint().querySelector('section.review-list')).not.toBeNull();
    expect(notice()).toBeNull();
  });
});
