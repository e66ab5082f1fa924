import { useEffect, useMemo } from 'preact/hooks';
import { useClientState, type ClientState, type ClientStore, type Tab } from './clientState';
import { financeApi } from './serverAccess';
import { DashboardView } from './dashboardView';
import { ReviewView } from './reviewView';
import { ReportsView } from './reportsView';
import { DeviceView } from './deviceView';
import { refreshAndSettle } from './receiptUpload';
import { listOf, objectOf } from './viewSupport';

/**
 * Reloads dashboard, review list and categories. The three requests go out
 * together and the three states are replaced in one store update, so a view
 * never shows one refresh's dashboard beside another refresh's list. Any
 * failure rejects at once and changes nothing.
 */
export async function refreshData(store: ClientStore): Promise<void> {
  const [dashboard, review, categories] = await Promise.all([
    financeApi.dashboard(),
    financeApi.review(),
    financeApi.categories(),
  ]);
  store.set({
    dashboardData: objectOf(dashboard),
    reviewItems: listOf(objectOf(review).transactions),
    categoryList: listOf(objectOf(categories).categories),
  });
}

/**
 * Loads the three reports together and only then shows the Reports view.
 * A failure leaves the figures and the shown tab as they were and shows nothing.
 */
export async function loadReports(store: ClientStore): Promise<void> {
  let answers: [unknown, unknown, unknown];
  try {
    answers = await Promise.all([
      financeApi.pnl(),
      financeApi.trialBalance(),
      financeApi.balanceSheet(),
    ]);
  } catch {
    return;
  }
  const [pnl, tb, bs] = answers;
  store.set({
    reportData: { pnl: objectOf(pnl), tb: objectOf(tb), bs: objectOf(bs) },
    activeTab: 'reports',
  });
}

interface TabSpec {
  tab: Tab;
  label: (state: ClientState) => string;
}

const tabs: TabSpec[] = [
  { tab: 'dashboard', label: () => 'Dashboard' },
  // The count is the length of the list itself, not the dashboard's counter.
  {
    tab: 'review',
    label: (state) => `Review ${state.reviewItems.length >= 1 ? `(${state.reviewItems.length})` : ''}`,
  },
  { tab: 'reports', label: () => 'Reports' },
  { tab: 'security', label: () => 'Device' },
];

function selectTab(store: ClientStore, tab: Tab): void {
  if (tab === 'reports') {
    void loadReports(store);
  } else {
    store.set({ activeTab: tab });
  }
}

interface ViewProps {
  store: ClientStore;
  state: ClientState;
  refresh: () => Promise<void>;
}

function ActiveView({ store, state, refresh }: ViewProps) {
  switch (state.activeTab) {
    case 'dashboard':
      return <DashboardView store={store} state={state} refresh={refresh} />;
    case 'review':
      return <ReviewView store={store} state={state} refresh={refresh} />;
    case 'reports':
      return <ReportsView reportData={state.reportData} />;
    case 'security':
      return <DeviceView store={store} />;
  }
}

/** The open screen: frame, tabs, notice and the shown view. */
export function MainScreen({ store }: { store: ClientStore }) {
  const state = useClientState(store);
  // One function for the screen's life, so unchanged review cards can skip redrawing.
  const refresh = useMemo(() => () => refreshData(store), [store]);

  // Mounted on every entry into "open": each one reloads the books, then
  // sends any receipt chosen while the client was locked.
  useEffect(() => {
    void refreshAndSettle(store, refresh);
  }, [store, refresh]);

  return (
    <main class="shell">
      <header>
        <div>
          <div class="eyebrow">TAVRO GROUP LTD</div>
          <h1>Tavro Finance</h1>
        </div>
        <div class={`status ${state.serverStatus}`}>{state.serverStatus}</div>
      </header>
      <nav class="nav">
        {tabs.map(({ tab, label }) => (
          <button
            key={tab}
            type="button"
            class={state.activeTab === tab ? 'active' : ''}
            aria-current={state.activeTab === tab ? 'page' : undefined}
            onClick={() => selectTab(store, tab)}
          >
            {label(state)}
          </button>
        ))}
      </nav>
      {state.message !== '' && (
        <div class="notice" role="status">
          {state.message}
        </div>
      )}
      <ActiveView store={store} state={state} refresh={refresh} />
    </main>
  );
}
