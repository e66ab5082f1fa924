// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientStore, initialClientState } from './clientState';
import { addLockTriggers } from './passkeyGate';
import { LONGEST_CHOOSER_HOLD_MS, readChooserNotice, SHELL_CHOOSER_EVENT } from './shellFileChooser';

// The gate's lock triggers while the desktop shell's own file chooser is open.

const notice = (state: string, ms = 5_000): void =>
  void document.dispatchEvent(new CustomEvent(SHELL_CHOOSER_EVENT, { detail: JSON.stringify({ state, ms }) }));
const blurWindow = (): void => void window.dispatchEvent(new FocusEvent('blur'));

describe('the shell file chooser hold', () => {
  let store: ClientStore;
  let remove: () => void;
  let visibility: DocumentVisibilityState;
  let focused: boolean;
  const fetchStub = vi.fn(async () => new Response(null, { status: 204 }));
  const lockRequests = (): number => fetchStub.mock.calls.length;

  beforeEach(() => {
    vi.useFakeTimers();
    fetchStub.mockClear();
    vi.stubGlobal('fetch', fetchStub);
    visibility = 'visible';
    focused = true;
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
    store = new ClientStore(initialClientState('', 'device-id'));
    store.set({ gateState: 'open' });
    remove = addLockTriggers(store);
  });

  afterEach(() => {
    remove();
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const chooserTakesFocus = (): void => {
    notice('open');
    focused = false;
    blurWindow();
  };

  it('keeps the client open while the chooser has the focus, and after it answers', () => {
    chooserTakesFocus();
    vi.advanceTimersByTime(4_999);
    notice('closed');
    focused = true;
    vi.advanceTimersByTime(10_000);
    expect(store.get().gateState).toBe('open');
    expect(lockRequests()).toBe(0);
  });

  it.each([
    ['the person leaves the window and its chooser', () => notice('left')],
    ['the page is hidden', () => {
      visibility = 'hidden';
      document.dispatchEvent(new Event('visibilitychange'));
    }],
    ['the page is left', () => void window.dispatchEvent(new Event('pagehide'))],
    ['the chooser stays open past its time', () => vi.advanceTimersByTime(5_000)],
  ])('locks at once, with one lock request, when %s', (_name, leave) => {
    chooserTakesFocus();
    leave();
    expect(store.get().gateState).toBe('locked');
    vi.advanceTimersByTime(LONGEST_CHOOSER_HOLD_MS);
    expect(lockRequests()).toBe(1);
  });

  const focusBack = (): void => {
    focused = true;
    window.dispatchEvent(new FocusEvent('focus'));
  };

  it('locks on the next blur once the chooser has answered', () => {
    chooserTakesFocus();
    notice('closed');
    focusBack();
    blurWindow();
    expect(store.get().gateState).toBe('locked');
  });

  // Any script of the page can send the same notices: none of them may keep
  // the books open past the deadline that the first "open" set.
  it.each([
    ['a second "open" before the deadline', [() => notice('open')], 'locked'],
    ['"closed" and "open" again without the focus back', [() => notice('closed'), () => notice('open')], 'locked'],
    ['"open" with a longer time', [() => notice('open', LONGEST_CHOOSER_HOLD_MS)], 'locked'],
    ['an "open" every second', Array.from({ length: 4 }, () => () => notice('open')), 'locked'],
    ['the focus back, then a new chooser', [focusBack, chooserTakesFocus], 'open'],
  ] as const)('after %s, the hold ends 5 s after the first "open"', (_name, steps, atDeadline) => {
    chooserTakesFocus();
    for (const step of steps) {
      vi.advanceTimersByTime(1_000);
      step();
    }
    vi.advanceTimersByTime(5_000 - 1_000 * steps.length - 1);
    expect(store.get().gateState).toBe('open');
    vi.advanceTimersByTime(1);
    expect(store.get().gateState).toBe(atDeadline);
  });

  it('a "closed" notice while the chooser still has the focus leaves the hold in place', () => {
    chooserTakesFocus();
    notice('closed');
    vi.advanceTimersByTime(4_999);
    expect(store.get().gateState).toBe('open');
    vi.advanceTimersByTime(1);
    expect(store.get().gateState).toBe('locked');
  });

  it('does not lock at the end of its time when the page has the focus again', () => {
    chooserTakesFocus();
    focused = true;
    vi.advanceTimersByTime(5_000);
    expect(store.get().gateState).toBe('open');
  });

  it('holds no longer than two minutes, whatever the notice asks', () => {
    notice('open', 10 * LONGEST_CHOOSER_HOLD_MS);
    focused = false;
    blurWindow();
    vi.advanceTimersByTime(LONGEST_CHOOSER_HOLD_MS - 1);
    expect(store.get().gateState).toBe('open');
    vi.advanceTimersByTime(1);
    expect(store.get().gateState).toBe('locked');
  });

  it.each([
    ['no notice at all', () => undefined],
    ['a notice as an object, not text', () => document.dispatchEvent(new CustomEvent(SHELL_CHOOSER_EVENT, { detail: { state: 'open', ms: 5_000 } }))],
    ['a notice of another kind', () => notice('opened')],
    ['a notice without a time', () => document.dispatchEvent(new CustomEvent(SHELL_CHOOSER_EVENT, { detail: '{"state":"open"}' }))],
    ['a "left" notice with nothing held', () => notice('left')],
    ['a "closed" notice with nothing held', () => notice('closed')],
  ])('locks on the blur after %s, as in a browser', (_name, before) => {
    before();
    blurWindow();
    expect(store.get().gateState).toBe('locked');
    expect(lockRequests()).toBe(1);
  });

  it('stops listening once the triggers are removed', () => {
    remove();
    notice('open');
    remove = addLockTriggers(store);
    blurWindow();
    expect(store.get().gateState).toBe('locked');
  });
});

describe('readChooserNotice', () => {
  it.each([
    ['{"state":"open","ms":120000}', { state: 'open', ms: 120_000 }],
    ['{"state":"closed","ms":0}', { state: 'closed', ms: 0 }],
    ['{"state":"open","ms":1e12}', { state: 'open', ms: LONGEST_CHOOSER_HOLD_MS }],
    ['{"state":"open","ms":-1}', null],
    ['{"state":"open","ms":"5000"}', null],
    ['{"state":"open","ms":null}', null],
    ['["open",5000]', null],
    ['null', null],
    ['not json', null],
    [42, null],
  ])('reads %j as %j', (detail, expected) => {
    expect(readChooserNotice(detail)).toEqual(expected);
  });
});
