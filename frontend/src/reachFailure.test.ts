// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ClientStore, initialClientState } from './clientState';
import { checkServer, enrolDevice, unlockWithPasskey } from './passkeyGate';
import { REACH_TEXTS, reachFailureText } from './reachFailure';

let relay: ((event: Event) => void) | undefined;

// A stand-in for the shell's reach relay: takes each question by cancelling
// it and answers with the given word, as the shell does, by an event on the window.
function shellAnswering(word: string | undefined): string[] {
  const asked: string[] = [];
  vi.stubGlobal('__NATIVE_SHELL__', {});
  relay = (event: Event) => {
    event.preventDefault();
    asked.push(event.type);
    if (word !== undefined) {
      setTimeout(() => window.dispatchEvent(new CustomEvent('tavro-finance-reach', { detail: word })), 0);
    }
  };
  document.addEventListener('tavro-finance-reach:ask', relay);
  return asked;
}

afterEach(() => {
  if (relay) document.removeEventListener('tavro-finance-reach:ask', relay);
  relay = undefined;
  vi.unstubAllGlobals();
  vi.useRealTimers();
  delete (window as { __NATIVE_SHELL__?: unknown }).__NATIVE_SHELL__;
});

describe('reachFailureText', () => {
  it.each([
    ['answered', REACH_TEXTS.refused],
    ['certificate', REACH_TEXTS.certificate],
    ['unreachable', REACH_TEXTS.unreachable],
    ['something else', undefined],
  ])('inside the shell, the answer %s gives %s', async (word, text) => {
    const asked = shellAnswering(word);
    expect(await reachFailureText()).toBe(text);
    expect(asked).toHaveLength(1);
  });

  it('leaves the platform text alone in a browser, and at once in a shell without the relay', async () => {
    expect(await reachFailureText()).toBeUndefined();
    vi.useFakeTimers();
    vi.stubGlobal('__NATIVE_SHELL__', {});
    let text: string | undefined | null = null;
    void reachFailureText().then((found) => { text = found; });
    await vi.advanceTimersByTimeAsync(0);
    expect(text).toBeUndefined();
  });

  it('gives up when the shell never answers', async () => {
    vi.useFakeTimers();
    shellAnswering(undefined);
    const text = reachFailureText();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(await text).toBeUndefined();
  });
});

describe('the gate with a server that does not answer, inside the shell', () => {
  it.each([
    ['the status check at start', 'loading', 'locked', 'certificate', REACH_TEXTS.certificate, (store: ClientStore) => checkServer(store)],
    ['an unlock', 'locked', 'locked', 'answered', REACH_TEXTS.refused, (store: ClientStore) => unlockWithPasskey(store)],
    ['an enrolment', 'setup', 'setup', 'unreachable', REACH_TEXTS.unreachable, (store: ClientStore) => enrolDevice(store)],
  ] as const)('%s shows why on its screen', async (_name, from, to, word, text, action) => {
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Load failed')));
    vi.stubGlobal('PublicKeyCredential', function PublicKeyCredential() {});
    const asked = shellAnswering(word);
    const store = new ClientStore({ ...initialClientState('Laptop', ''), gateState: from, pairingCode: 'code' });
    await action(store);
    expect(store.get()).toMatchObject({ gateState: to, message: text, busy: false });
    expect(asked).toHaveLength(1);
  });
});
