import { render } from 'preact';
import { ClientStore, initialClientState, type ClientState } from '../src/clientState';
import { MainScreen, refreshData } from '../src/mainScreen';
import '../src/styles.css';
import { plainReviewList } from './benchReviewPlain';

// Benchmark page: the real main screen on the review tab, fed by the real
// server access layer (the benchmark answers its requests). Every store update
// that replaces the review list is timed up to a forced layout after Preact
// has redrawn. The same list built with plain DOM calls, from the items of the
// last first render, is timed the same way beside it.

interface PlainBuild {
  ms: number;
  cards: number;
  /** The first cards' markup, as markup() gives it. */
  markup: string;
}

interface BenchHooks {
  /** Milliseconds per timed update, in order. */
  timings: number[];
  refresh(): Promise<void>;
  clear(): void;
  /** Builds the plain list next to the client's, times it, then takes it out again. */
  plain(): PlainBuild;
  /** The markup of the client's first cards: tags, sorted attributes and texts. */
  markup(): string;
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
const MARKUP_CARDS = 6;
// The items of the last update that filled an empty list.
let firstItems: ClientState['reviewItems'] = [];
const plainSet = store.set.bind(store);
store.set = (patch: Partial<ClientState>) => {
  if (!('reviewItems' in patch)) {
    plainSet(patch);
    return;
  }
  if (store.get().reviewItems.length === 0 && patch.reviewItems) firstItems = patch.reviewItems;
  const start = performance.now();
  plainSet(patch);
  // Preact queued its redraw as a microtask inside set(); this one runs after it.
  queueMicrotask(() => {
    void document.body.offsetHeight;
    timings.push(performance.now() - start);
  });
};

// Element ids are made up by each build; references to them are compared by
// which element they name, as "#<n>" in the order the ids first appear.
const ID_REFERENCES = new Set(['id', 'aria-labelledby', 'aria-describedby', 'for']);

function markupOf(node: Node, ids: Map<string, string>): string {
  if (node.nodeType === Node.TEXT_NODE) return JSON.stringify(node.textContent);
  if (!(node instanceof Element)) return '';
  const value = (name: string, text: string): string => {
    if (!ID_REFERENCES.has(name)) return text;
    if (!ids.has(text)) ids.set(text, `#${ids.size}`);
    return ids.get(text) as string;
  };
  const attributes = [...node.attributes].map((a) => `${a.name}=${JSON.stringify(value(a.name, a.value))}`).sort();
  const children = [...node.childNodes].map((child) => markupOf(child, ids)).join('');
  return `<${[node.localName, ...attributes].join(' ')}>${children}</${node.localName}>`;
}

function cardsMarkup(section: Element): string {
  const ids = new Map<string, string>();
  return [...section.querySelectorAll(':scope > article')]
    .slice(0, MARKUP_CARDS)
    .map((card) => markupOf(card, ids))
    .join('\n');
}

function clientSection(): Element {
  const section = document.querySelector('section.review-list');
  if (!section) throw new Error('the review list is not on the page');
  return section;
}

window.bench = {
  timings,
  refresh: () => refreshData(store),
  clear: () => plainSet({ reviewItems: [] }),
  plain() {
    const beside = clientSection();
    const categories = store.get().categoryList;
    let chosen = 0;
    const start = performance.now();
    const section = plainReviewList(firstItems, categories, () => (chosen += 1));
    beside.after(section);
    void document.body.offsetHeight;
    const ms = performance.now() - start;
    const result = { ms, cards: section.querySelectorAll('article.transaction').length, markup: cardsMarkup(section) };
    section.remove();
    return result;
  },
  markup: () => cardsMarkup(clientSection()),
};

render(<MainScreen store={store} />, document.getElementById('root')!);
