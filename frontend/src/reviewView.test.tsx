// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { ReviewView, categoriesFor } from './reviewView';
import { FakeServer, openStore, settle, useMountPoint } from './mainScreen.testkit';
import { useClientState, type ClientStore, type JsonObject } from './clientState';

const mountPoint = useMountPoint();

function Live({ store, refresh }: { store: ClientStore; refresh: () => Promise<void> }) {
  const state = useClientState(store);
  return <ReviewView store={store} state={state} refresh={refresh} />;
}

function draw(store: ClientStore, refresh: () => Promise<void> = async () => {}) {
  act(() => {
    render(<Live store={store} refresh={refresh} />, mountPoint());
  });
}

const CATEGORIES: JsonObject[] = [
  { id: 'c-sales', label: 'Sales', direction: 'incoming' },
  { id: 'c-soft', label: 'Software', direction: 'outgoing' },
  { id: 'c-bank', label: 'Bank charges', direction: 'both' },
  { id: 'c-refund', label: 'Refunds', direction: 'incoming' },
];

function tx(patch: JsonObject = {}): JsonObject {
  return {
    id: 41,
    counterparty: 'GitHub',
    reference: 'INV-7',
    transaction_time: '2025-02-03T04:05:06Z',
    direction: 'outgoing',
    amount_minor: 1250,
    currency: 'GBP',
    ...patch,
  };
}

const cards = () => [...mountPoint().querySelectorAll('section.review-list > article.transaction.card')];
const buttonLabels = (card: Element) => [...card.querySelectorAll('.category-grid button.category-button')].map((b) => b.textContent);

describe('ReviewView', () => {
  it('shows only the "Books up to date" card for an empty list', () => {
    draw(openStore({ categoryList: CATEGORIES }));
    const section = mountPoint().querySelector('section.review-list')!;
    expect(section.children).toHaveLength(1);
    expect(section.children[0].outerHTML).toBe(
      '<div class="card"><h3>Books up to date</h3><p class="muted">Nothing currently needs categorising.</p></div>',
    );
  });

  it('names missing counterparty and reference and writes the local date and time', () => {
    draw(openStore({ reviewItems: [tx({ counterparty: null, reference: '' }), tx({ id: 2, counterparty: undefined, reference: undefined })] }));
    const when = new Date('2025-02-03T04:05:06Z').toLocaleString();
    for (const card of cards()) {
      const head = card.querySelector('.transaction-head > div')!;
      expect(head.querySelector('strong')?.textContent).toBe('Unknown counterparty');
      expect(head.querySelector('small')?.textContent).toBe(`No reference · ${when}`);
    }
  });

  it.each([
    ['outgoing GBP', { direction: 'outgoing', amount_minor: 1250, currency: 'GBP' }, '-£12.50', 'negative'],
    ['incoming EUR', { direction: 'incoming', amount_minor: 1250, currency: 'EUR' }, '+€12.50', 'positive'],
    ['incoming without currency', { direction: 'incoming', amount_minor: 1250, currency: undefined }, '+£12.50', 'positive'],
    ['any other direction is paid out', { direction: 'Incoming', amount_minor: 99 }, '-£0.99', 'negative'],
    ['a malformed currency still draws', { direction: 'incoming', amount_minor: 1250, currency: 'EURO' }, '+12.50 EURO', 'positive'],
  ])('amount: %s', (_name, patch, amount, cls) => {
    draw(openStore({ reviewItems: [tx(patch)] }));
    const strong = mountPoint().querySelector('.transaction-head > strong')!;
    expect(strong.textContent).toBe(amount);
    expect(strong.className).toBe(cls);
  });

  it.each([
    ['incoming', ['Sales', 'Bank charges', 'Refunds']],
    ['outgoing', ['Software', 'Bank charges']],
    ['transfer', ['Bank charges']],
  ])('offers a %s transaction its own and the "both" categories in list order', (direction, labels) => {
    draw(openStore({ reviewItems: [tx({ direction })], categoryList: CATEGORIES }));
    expect(buttonLabels(cards()[0])).toEqual(labels);
    expect(categoriesFor(direction, CATEGORIES).map((c) => c.label)).toEqual(labels);
  });

  it('shows the suggestion line and button only when there is a suggestion', () => {
    draw(
      openStore({
        reviewItems: [tx({ id: 1, suggestion: { label: 'Software', category_id: 'c-soft' } }), tx({ id: 2, suggestion: null })],
        categoryList: CATEGORIES,
      }),
    );
    const [withSuggestion, without] = cards();
    expect(withSuggestion.querySelector('p.suggestion')?.textContent).toBe('Suggested: Software');
    // Each card is named by its own counterparty line.
    for (const card of [withSuggestion, without]) {
      const name = document.getElementById(card.getAttribute('aria-labelledby')!);
      expect(name).toBe(card.querySelector('.transaction-head strong'));
    }
    expect(withSuggestion.getAttribute('aria-labelledby')).not.toBe(without.getAttribute('aria-labelledby'));
    expect(withSuggestion.querySelector('details summary')?.textContent).toBe('Remember / evidence');
    expect(withSuggestion.querySelector('details .details-actions button.compact')?.textContent).toBe(
      'Use suggestion + remember counterparty',
    );
    expect(without.querySelector('p.suggestion')).toBeNull();
    expect(without.querySelector('details button')).toBeNull();
    const chooser = without.querySelector('details .details-actions label.file-label')!;
    expect(chooser.textContent).toBe('Attach receipt/document');
    const input = chooser.querySelector('input') as HTMLInputElement;
    expect([input.type, input.multiple, input.accept]).toEqual(['file', false, '']);
    expect((without.querySelector('details') as HTMLDetailsElement).open).toBe(false);
  });

  it('shows server text as text and runs none of it', () => {
    const markup = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script>';
    draw(
      openStore({
        reviewItems: [tx({ counterparty: markup, reference: markup, suggestion: { label: markup, category_id: 1 } })],
        categoryList: [{ id: 1, label: markup, direction: 'both' }],
      }),
    );
    const card = cards()[0];
    expect(card.querySelector('.transaction-head strong')?.textContent).toBe(markup);
    expect(card.querySelector('p.suggestion')?.textContent).toBe(`Suggested: ${markup}`);
    expect(buttonLabels(card)).toEqual([markup]);
    expect(card.querySelector('img, script')).toBeNull();
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });
});

describe('review actions', () => {
  function classifyBody(server: FakeServer) {
    const request = server.requests.find((r) => r.method === 'POST')!;
    return { path: request.path, body: String(request.init?.body) };
  }

  it.each([
    ['a category button classifies without remembering', 'button.category-button', '{"category_id":"c-soft","remember_counterparty":false}'],
    ['the suggestion button classifies and remembers', 'details button.compact', '{"category_id":"c-bank","remember_counterparty":true}'],
  ])('%s, then refreshes', async (_name, selector, body) => {
    const server = new FakeServer().on('POST /api/finance/transactions/41/classify', { body: { ok: true } }).install();
    const store = openStore({
      reviewItems: [tx({ suggestion: { label: 'Bank charges', category_id: 'c-bank' } })],
      categoryList: CATEGORIES,
      message: 'kept',
    });
    const refresh = vi.fn(async () => {});
    draw(store, refresh);
    await act(async () => {
      (cards()[0].querySelector(selector) as HTMLButtonElement).click();
      await settle();
    });
    expect(classifyBody(server)).toEqual({ path: '/api/finance/transactions/41/classify', body });
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(store.get()).toMatchObject({ message: 'kept', busy: false });
  });

  it('runs no refresh and leaves notice and list when classify fails', async () => {
    new FakeServer().on('POST /api/finance/transactions/41/classify', { status: 422, body: { detail: 'bad category' } }).install();
    const store = openStore({ reviewItems: [tx()], categoryList: CATEGORIES, message: 'kept' });
    const refresh = vi.fn(async () => {});
    draw(store, refresh);
    await act(async () => {
      (cards()[0].querySelector('button.category-button') as HTMLButtonElement).click();
      await settle();
    });
    expect(refresh).not.toHaveBeenCalled();
    expect(store.get().message).toBe('kept');
    expect(cards()).toHaveLength(1);
  });

  async function choose(files: File[]) {
    const input = cards()[0].querySelector('input[type=file]') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: files, configurable: true });
    await act(async () => {
      input.dispatchEvent(new Event('change', { bubbles: true }));
      await settle();
    });
  }

  it('uploads the chosen file, says "Attached <name>" and refreshes', async () => {
    const server = new FakeServer().on('POST /api/finance/documents/bank-transaction/41', { status: 201, body: {} }).install();
    const store = openStore({ reviewItems: [tx()], message: 'earlier' });
    const refresh = vi.fn(async () => {
      expect(store.get().message).toBe('Attached receipt.pdf');
    });
    draw(store, refresh);
    await choose([new File(['%PDF-1.4 test'], 'receipt.pdf', { type: 'application/pdf' })]);
    const request = server.requests[0];
    expect(request.path).toBe('/api/finance/documents/bank-transaction/41');
    const sent = (request.init?.body as FormData).get('file') as File;
    expect([sent.name, sent.type, await sent.text()]).toEqual(['receipt.pdf', 'application/pdf', '%PDF-1.4 test']);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(store.get().message).toBe('Attached receipt.pdf');
  });

  it('keeps "Attached <name>" when the refresh after an upload fails', async () => {
    new FakeServer().on('POST /api/finance/documents/bank-transaction/41', { body: {} }).install();
    const store = openStore({ reviewItems: [tx()] });
    draw(store, async () => {
      throw new Error('Request failed (503)');
    });
    await choose([new File(['x'], 'scan.png', { type: 'image/png' })]);
    expect(store.get().message).toBe('Attached scan.png');
  });

  it.each([
    ['a failed upload', [new File(['x'], 'receipt.pdf')], { status: 413, body: { detail: 'too big' } }, 1],
    ['a cancelled chooser', [], { body: {} }, 0],
  ])('%s sets no notice and runs no refresh', async (_name, files, answer, requests) => {
    const server = new FakeServer().on('POST /api/finance/documents/bank-transaction/41', answer).install();
    const store = openStore({ reviewItems: [tx()], message: 'kept' });
    const refresh = vi.fn(async () => {});
    draw(store, refresh);
    await choose(files);
    expect(server.requests).toHaveLength(requests);
    expect(refresh).not.toHaveBeenCalled();
    expect(store.get().message).toBe('kept');
  });
});

describe('cards keyed by transaction id', () => {
  it('keeps an open details block across a refresh that removes another card', async () => {
    const store = openStore({ reviewItems: [tx({ id: 1 }), tx({ id: 2 }), tx({ id: 3 })], categoryList: CATEGORIES });
    draw(store);
    const second = cards()[1];
    const details = second.querySelector('details') as HTMLDetailsElement;
    details.open = true;
    // Fresh copies, as a new server answer brings them, with the first one gone.
    await act(async () => {
      store.set({ reviewItems: [tx({ id: 2 }), tx({ id: 3 })], categoryList: CATEGORIES.map((c) => ({ ...c })) });
      await settle();
    });
    expect(cards()).toHaveLength(2);
    expect(cards()[0]).toBe(second);
    expect((cards()[0].querySelector('details') as HTMLDetailsElement).open).toBe(true);
    expect((cards()[1].querySelector('details') as HTMLDetailsElement).open).toBe(false);
  });

  it('redraws a card whose transaction or categories changed', async () => {
    const store = openStore({ reviewItems: [tx({ id: 1, counterparty: 'Old name' })], categoryList: CATEGORIES });
    draw(store);
    await act(async () => {
      store.set({ reviewItems: [tx({ id: 1, counterparty: 'New name', suggestion: { label: 'Sales', category_id: 'c-sales' } })] });
      await settle();
    });
    expect(cards()[0].querySelector('.transaction-head strong')?.textContent).toBe('New name');
    expect(cards()[0].querySelector('p.suggestion')?.textContent).toBe('Suggested: Sales');
    await act(async () => {
      store.set({ categoryList: [...CATEGORIES, { id: 'c-new', label: 'Travel', direction: 'outgoing' }] });
      await settle();
    });
    expect(buttonLabels(cards()[0])).toEqual(['Software', 'Bank charges', 'Travel']);
  });
});
