import { render } from 'preact';
import { ClientStore, initialClientState, type ClientState } from '../src/clientState';
import { MainScreen, refreshData } from '../src/mainScreen';
import '../src/styles.css';

// Benchmark page: the real main screen on the review tab, fed by the real
// server access layer (the benchmark answers its requests). Every store update
// that replaces the review list is timed up to a forced layout after Preact
// has redrawn.

interface BenchHooks {
  /** Milliseconds per timed update, in order. */
  timings: number[];
  refresh(): Promise<void>;
  clear(): void;
}

declare global {
  interface Window {
    bench: BenchHooks;
  }
}

const store = new ClientStore({
  ...initialClientState('Benchmark', '00000000-0000-4000-8000-000000000000'),
  gateState: 'open',
  activeTab: 'review',
});
const timings: number[] = [];
const plainSet = store.set.bind(store);
store.set = (patch: Partial<ClientState>) => {
  if (!('reviewItems' in patch)) {
    plainSet(patch);
    return;
  }
  const start = performance.now();
  plainSet(patch);
  // Preact queued its redraw as a microtask inside set(); this one runs after it.
  queueMicrotask(() => {
    void document.body.offsetHeight;
    timings.push(performance.now() - start);
  });
};

window.bench = {
  timings,
  refresh: () => refreshData(store),
  clear: () => plainSet({ reviewItems: [] }),
};

render(<MainScreen store={store} />, document.getElementById('root')!);
