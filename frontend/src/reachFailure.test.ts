// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ClientStore, initialClientState } from './clientState';
import { checkServer, unlockWithPasskey } from './passkeyGate';
import { REACH_TEXTS, reachFailureText } from './reachFailure';

// A stand-in for the shell's reach channel: answers each question with the
// given word, as the shell does, by an event on the window.
function shellAnswering(word: string | undefined): string[] {
  const asked: string[] = [];
  vi.stubGlobal('__NATIVE_SHELL__', {});
  const channel = {
    postMessage(message: string) {
      asked.push(message);
      if (word !== undefined) {
        setTimeout(() => window.dispatchEvent(new CustomEvent('tavro-finance-reach', { detail: word })), 0);
      }
    },
  };
  vi.stubGlobal('webkit', { messageHandlers: { tavroReach: channel } });
  return asked;
}

afterEach(() => {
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

  it('leaves the platform text alone in a browser and in a shell without the channel', async () => {
    expect(await reachFailureText()).toBeUndefined();
    vi.stubGlobal('__NATIVE_SHELL__', {});
    expect(await reachFailureText()).toBeUndefined();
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
    ['the status check at start', (store: ClientStore) => checkServer(store)],
    ['an unlock', (store: ClientStore) => unlockWithPasskey(store)],
  ])('%s shows why on the locked screen', async (_name, action) => {
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Load failed')));
    vi.stubGlobal('PublicKeyCredential', function PublicKeyCredential() {});
    shellAnswering('certificate');
    const store = new ClientStore({ ...initialClientState('', ''), gateState: 'locked' });
    await action(store);
    expect(store.get()).toMatchObject({ gateState: 'locked', message: REACH_TEXTS.certificate });
  });
});
