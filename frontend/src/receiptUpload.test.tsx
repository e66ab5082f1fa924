// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { ReviewView } from './reviewView';
import { lockIfOpen, PasskeyGate } from './passkeyGate';
import { MainScreen } from './mainScreen';
import { FakeServer, openStore, settle, useMountPoint } from './mainScreen.testkit';
import { useClientState, type ClientStore, type HeldReceipt, type JsonObject } from './clientState';
import { refreshAndSettle, settleHeldReceipts } from './receiptUpload';

// A receipt chosen while its card was gone: held for its transaction, then
// sent once, or not at all, after the next refresh.

const mountPoint = useMountPoint();

const UPLOAD_41 = 'POST /api/finance/documents/bank-transaction/41';

function tx(patch: JsonObject = {}): JsonObject {
  return { id: 41, counterparty: 'GitHub', reference: 'INV-7', transaction_time: '2025-02-03T04:05:06Z', direction: 'outgoing', amount_minor: 1250, currency: 'GBP', ...patch };
}

function held(name = 'receipt.pdf', transactionId: string | number = 41): HeldReceipt {
  return { transactionId, transactionLabel: 'GitHub (-£12.50)', file: new File(['%PDF-1.4 held'], name, { type: 'application/pdf' }) };
}

function uploadsIn(server: FakeServer): string[] {
  return server.paths().filter((path) => path.startsWith('POST /api/finance/documents/'));
}

function Review({ store }: { store: ClientStore }) {
  const state = useClientState(store);
  return <ReviewView store={store} state={state} refresh={async () => {}} />;
}

/** Presses the first card's file input (the chooser opens), then lets the chooser answer with these files. */
async function chooseAfter(input: HTMLInputElement, between: () => void, files: File[]) {
  input.click();
  between();
  Object.defineProperty(input, 'files', { value: files, configurable: true });
  await act(async () => {
    input.dispatchEvent(new Event('change'));
    await settle();
  });
}

describe('a file chosen while the card was taken down', () => {
  it('is held, not sent, while the client is locked, and the locked screen names it', async () => {
    const server = new FakeServer().on(UPLOAD_41, { status: 201, body: {} }).install();
    const store = openStore({ reviewItems: [tx()] });
    act(() => render(<Review store={store} />, mountPoint()));
    const input = mountPoint().querySelector('input[type=file]') as HTMLInputElement;
    const file = new File(['scan'], 'taxi receipt.pdf', { type: 'application/pdf' });

    await chooseAfter(input, () => {
      // The chooser took the focus: the gate locks and the card goes, handing
      // its input to a hidden holder that stays in the document.
      act(() => store.set({ gateState: 'locked' }));
      act(() => render(null, mountPoint()));
      expect(mountPoint().contains(input)).toBe(false);
      expect([input.isConnected, input.parentElement?.hidden]).toEqual([true, true]);
    }, [file]);

    // Answered: the holder lets it go.
    expect(input.isConnected).toBe(false);
    expect(uploadsIn(server)).toEqual([]);
    expect(store.get().heldReceipts).toEqual([{ transactionId: 41, transactionLabel: 'GitHub (-£12.50)', file }]);
    act(() => render(<PasskeyGate store={store} open={() => null} />, mountPoint()));
    expect([...mountPoint().querySelectorAll('.unlock-panel p.lock-message')].map((p) => p.textContent)).toEqual([
      'taxi receipt.pdf will be attached once you unlock.',
    ]);
  });

  it('is settled against a fresh refresh when the client is open again by the time the chooser answers', async () => {
    const server = new FakeServer().on(UPLOAD_41, { status: 201, body: {} }).install();
    const store = openStore({ reviewItems: [tx()] });
    act(() => render(<Review store={store} />, mountPoint()));
    const input = mountPoint().querySelector('input[type=file]') as HTMLInputElement;
    // Locked and unlocked while choosing: the card was drawn anew, the old input is detached.
    await chooseAfter(input, () => act(() => render(null, mountPoint())), [new File(['x'], 'late.pdf')]);
    expect(uploadsIn(server)).toEqual([UPLOAD_41]);
    expect(store.get()).toMatchObject({ message: 'Attached late.pdf', heldReceipts: [] });
  });

  it('changes nothing when the chooser was cancelled', async () => {
    const server = new FakeServer().install();
    const store = openStore({ reviewItems: [tx()], message: 'kept' });
    act(() => render(<Review store={store} />, mountPoint()));
    const input = mountPoint().querySelector('input[type=file]') as HTMLInputElement;
    await chooseAfter(input, () => act(() => store.set({ gateState: 'locked' })), []);
    expect(server.requests).toEqual([]);
    expect(store.get()).toMatchObject({ message: 'kept', heldReceipts: [] });
  });
});

describe('settling held receipts after a refresh', () => {
  it('sends a receipt whose transaction is still listed exactly once, as the part "file"', async () => {
    const server = new FakeServer().on(UPLOAD_41, { status: 201, body: {} }).install();
    // The list changed meanwhile: the transaction moved, others came and went.
    const store = openStore({ reviewItems: [tx({ id: 7 }), tx({ id: '41' })], heldReceipts: [held()] });
    const refresh = vi.fn(async () => {});
    await settleHeldReceipts(store, refresh);
    await settleHeldReceipts(store, refresh);
    expect(uploadsIn(server)).toEqual([UPLOAD_41]);
    const sent = (server.requests[0].init?.body as FormData).get('file') as File;
    expect([sent.name, sent.type, await sent.text()]).toEqual(['receipt.pdf', 'application/pdf', '%PDF-1.4 held']);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(store.get()).toMatchObject({ message: 'Attached receipt.pdf', heldReceipts: [] });
  });

  it.each([
    ['its transaction was settled elsewhere', [tx({ id: 7 })], null, 'receipt.pdf was not attached: GitHub (-£12.50) was settled elsewhere and no longer needs review.'],
    ['the upload is refused', [tx()], { status: 413, body: { detail: 'File too large.' } }, 'receipt.pdf was not attached: File too large.'],
  ])('says so when %s', async (_name, reviewItems, answer, message) => {
    const server = new FakeServer().on(UPLOAD_41, answer ?? { status: 201, body: {} }).install();
    const store = openStore({ reviewItems, heldReceipts: [held()], message: 'earlier' });
    const refresh = vi.fn(async () => {});
    await settleHeldReceipts(store, refresh);
    expect(uploadsIn(server)).toEqual(answer ? [UPLOAD_41] : []);
    expect(refresh).not.toHaveBeenCalled();
    expect(store.get()).toMatchObject({ message, heldReceipts: [] });
  });

  it('sends nothing and says so after the refresh error when the list could not be loaded', async () => {
    const server = new FakeServer().install();
    const store = openStore({ reviewItems: [tx()], heldReceipts: [held('a.pdf'), held('b.png')] });
    await refreshAndSettle(store, async () => {
      throw new Error('Request failed (503)');
    });
    expect(server.requests).toEqual([]);
    expect(store.get()).toMatchObject({
      message: 'Error: Request failed (503). a.pdf, b.png were not attached: the review list could not be loaded. Choose the file again.',
      heldReceipts: [],
    });
  });

  it('runs after the refresh of opening the main screen', async () => {
    const server = new FakeServer()
      .on('GET /api/finance/dashboard', { body: {} })
      .on('GET /api/finance/transactions/review', { body: { transactions: [tx()] } })
      .on('GET /api/finance/categories', { body: { categories: [] } })
      .on(UPLOAD_41, { status: 201, body: {} })
      .install();
    const store = openStore({ heldReceipts: [held()] });
    act(() => render(<MainScreen store={store} />, mountPoint()));
    await vi.waitFor(() => expect(store.get().message).toBe('Attached receipt.pdf'));
    await act(settle);
    const paths = server.paths().map((path) => path.replace(/^.*\/api\/finance\//, ''));
    expect(paths.indexOf('documents/bank-transaction/41')).toBeGreaterThan(paths.indexOf('transactions/review'));
    expect(uploadsIn(server)).toHaveLength(1);
    expect(mountPoint().querySelector('div.notice')?.textContent).toBe('Attached receipt.pdf');
  });
});

describe('a lock while held receipts are settled', () => {
  it.each([
    ['the refresh still succeeds', async () => {}],
    ['the refresh is refused for the lock', async () => {
      throw new Error('Locked.');
    }],
  ])('during the opening refresh: nothing sent, nothing said, the receipts still held when %s', async (_name, answer) => {
    const server = new FakeServer().on(UPLOAD_41, { status: 201, body: {} }).install();
    const receipts = [held('a.pdf'), held('b.pdf')];
    const store = openStore({ reviewItems: [tx()], heldReceipts: receipts, message: 'Starling synced: 1 new, 0 auto-classified.' });
    await refreshAndSettle(store, async () => {
      lockIfOpen(store);
      await answer();
    });
    await settle();
    expect(uploadsIn(server)).toEqual([]);
    expect(store.get()).toMatchObject({ gateState: 'locked', heldReceipts: receipts, message: 'Starling synced: 1 new, 0 auto-classified.' });

    // The next unlock's refresh sends both.
    store.set({ gateState: 'open' });
    await refreshAndSettle(store, async () => {});
    expect(uploadsIn(server)).toEqual([UPLOAD_41, UPLOAD_41]);
    expect(store.get().heldReceipts).toEqual([]);
  });

  it('keeps the receipt whose upload the lock refused, and the ones after it, in their order', async () => {
    const store = openStore({ reviewItems: [tx()], heldReceipts: [held('a.pdf'), held('b.pdf')] });
    const server = new FakeServer()
      .on(UPLOAD_41, () => {
        lockIfOpen(store);
        return { status: 401, body: { detail: 'Locked.' } };
      })
      .install();
    await settleHeldReceipts(store, async () => {});
    expect(uploadsIn(server)).toEqual([UPLOAD_41]);
    expect(store.get().heldReceipts.map((receipt) => receipt.file.name)).toEqual(['a.pdf', 'b.pdf']);
    expect(store.get().message).toBe('');
  });

  it('clears a notice that names the books when the client locks, and the locked screen shows none of it', async () => {
    new FakeServer().install();
    const store = openStore({ reviewItems: [], heldReceipts: [held()] });
    await settleHeldReceipts(store, async () => {});
    expect(store.get().message).toContain('GitHub (-£12.50)');
    lockIfOpen(store);
    act(() => render(<PasskeyGate store={store} open={() => null} />, mountPoint()));
    expect(store.get().message).toBe('');
    expect(mountPoint().querySelector('.unlock-panel')?.textContent).toBe('Unlock with passkey');
  });

  it.each([
    ['a bank sync', (store: ClientStore) => store.set({ message: 'Starling synced: 2 new, 1 auto-classified.' })],
    ['an attached receipt', (store: ClientStore) => store.set({ message: 'Attached receipt.pdf' })],
    ['a plain notice after a books one', (store: ClientStore) => {
      store.set({ message: 'GitHub (-£12.50) was settled elsewhere', messageNamesBooks: true });
      store.set({ message: 'Attached receipt.pdf' });
    }],
  ])('keeps the notice of %s under the unlock button', (_name, arrange) => {
    new FakeServer().install();
    const store = openStore();
    arrange(store);
    const shown = store.get().message;
    lockIfOpen(store);
    expect(store.get()).toMatchObject({ gateState: 'locked', message: shown });
  });
});

describe('a receipt sent from its card when a lock cuts the upload short', () => {
  it('is held for the next unlock instead of being lost', async () => {
    const store = openStore({ reviewItems: [tx()] });
    const server = new FakeServer()
      .on(UPLOAD_41, () => {
        lockIfOpen(store);
        return { status: 401, body: { detail: 'Locked.' } };
      })
      .install();
    act(() => render(<Review store={store} />, mountPoint()));
    const input = mountPoint().querySelector('input[type=file]') as HTMLInputElement;
    const file = new File(['scan'], 'lunch.pdf', { type: 'application/pdf' });
    await chooseAfter(input, () => undefined, [file]);
    expect(uploadsIn(server)).toEqual([UPLOAD_41]);
    expect(store.get().heldReceipts).toEqual([{ transactionId: 41, transactionLabel: 'GitHub (-£12.50)', file }]);
  });
});
