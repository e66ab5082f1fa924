// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { registerServiceWorker } from '../src/serviceWorkerRegistration';

type Register = (url: string, options?: RegistrationOptions) => Promise<unknown>;

function offerServiceWorkers(register: Register): void {
  Object.defineProperty(navigator, 'serviceWorker', { value: { register }, configurable: true });
}

function loadListenerCount(spy: ReturnType<typeof vi.spyOn>): number {
  return spy.mock.calls.filter(([type]) => type === 'load').length;
}

describe('registerServiceWorker', () => {
  let addListener: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    addListener = vi.spyOn(window, 'addEventListener');
  });

  afterEach(() => {
    // Listeners added by one case must not fire in the next.
    for (const [type, listener] of addListener.mock.calls) {
      window.removeEventListener(type as string, listener as EventListener);
    }
    vi.restoreAllMocks();
    Reflect.deleteProperty(navigator, 'serviceWorker');
    Reflect.deleteProperty(window, '__NATIVE_SHELL__');
  });

  it('does nothing at all inside the desktop shell, not even listen for "load"', async () => {
    Object.defineProperty(window, '__NATIVE_SHELL__', { value: {}, configurable: true });
    const register = vi.fn<Register>(() => Promise.resolve({}));
    offerServiceWorkers(register);

    registerServiceWorker();
    window.dispatchEvent(new Event('load'));
    await Promise.resolve();

    expect(loadListenerCount(addListener)).toBe(0);
    expect(register).not.toHaveBeenCalled();
  });

  it('counts the marker as present whatever its value', () => {
    Object.defineProperty(window, '__NATIVE_SHELL__', { value: undefined, configurable: true });
    offerServiceWorkers(vi.fn<Register>(() => Promise.resolve({})));
    registerServiceWorker();
    expect(loadListenerCount(addListener)).toBe(0);
  });

  it('does nothing in a browser without service workers', () => {
    expect('serviceWorker' in navigator).toBe(false);
    registerServiceWorker();
    expect(loadListenerCount(addListener)).toBe(0);
  });

  it('registers /sw.js with the default scope only after "load"', async () => {
    const register = vi.fn<Register>(() => Promise.resolve({}));
    offerServiceWorkers(register);

    registerServiceWorker();
    expect(loadListenerCount(addListener)).toBe(1);
    expect(register).not.toHaveBeenCalled();

    window.dispatchEvent(new Event('load'));
    expect(register).toHaveBeenCalledTimes(1);
    expect(register.mock.calls[0]).toEqual(['/sw.js']);
  });

  it('writes a failed registration to the console once and goes on', async () => {
    const failure = new TypeError('bad worker script');
    const register = vi.fn<Register>(() => Promise.reject(failure));
    offerServiceWorkers(register);
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);

    registerServiceWorker();
    window.dispatchEvent(new Event('load'));
    await vi.waitFor(() => expect(consoleError).toHaveBeenCalledTimes(1));
    await new Promise((resolve) => setTimeout(resolve, 10));

    expect(consoleError).toHaveBeenCalledTimes(1);
    expect(consoleError.mock.calls[0]).toContain(failure);
  });
});
