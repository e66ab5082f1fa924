// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientStore, initialClientState } from './clientState';
import {
  DEVICE_ID_KEY,
  NO_SERVICE_WORKER_TEXT,
  base64UrlToBytes,
  detectPlatform,
  enableNotifications,
  getDeviceId,
} from './pushEnrolment';

const PUBLIC_KEY_BYTES = Uint8Array.from({ length: 65 }, (_, i) => (i * 37 + 4) & 0xff);
const PUBLIC_KEY = Buffer.from(PUBLIC_KEY_BYTES).toString('base64url');

const SUBSCRIPTION_JSON = {
  endpoint: 'https://push.example.test/send/abc',
  expirationTime: null,
  keys: { p256dh: 'BPp256dh-key', auth: 'auth-secret' },
};

interface FetchCall {
  url: string;
  init: RequestInit | undefined;
}

// A browser with service workers and the Push API, whose answers each test can change.
class FakeBrowser {
  permission: NotificationPermission = 'granted';
  existing: { toJSON(): unknown } | null = null;
  subscribeOptions: PushSubscriptionOptionsInit[] = [];
  subscribeFailure: Error | null = null;
  keyResponse: () => Response = () => Response.json({ publicKey: PUBLIC_KEY });
  subscribeResponse: () => Response = () => new Response(null, { status: 201 });
  fetchFailure: Error | null = null;
  fetchCalls: FetchCall[] = [];
  permissionRequests = 0;
  // What getRegistration answers, and when ready settles.
  registered = true;
  ready: Promise<unknown>;
  private markReady: (value: unknown) => void = () => {};

  readonly registration = {
    pushManager: {
      getSubscription: async () => this.existing,
      subscribe: async (options: PushSubscriptionOptionsInit) => {
        this.subscribeOptions.push(options);
        if (this.subscribeFailure) throw this.subscribeFailure;
        return { toJSON: () => SUBSCRIPTION_JSON };
      },
    },
  };

  constructor() {
    this.ready = new Promise((resolve) => (this.markReady = resolve));
    this.markReady(this.registration);
  }

  neverReady(): void {
    this.ready = new Promise(() => {});
  }

  readyLater(): () => void {
    this.ready = new Promise((resolve) => (this.markReady = resolve));
    return () => this.markReady(this.registration);
  }

  install(): void {
    Object.defineProperty(navigator, 'serviceWorker', {
      configurable: true,
      get: () => ({
        ready: this.ready,
        getRegistration: async () => (this.registered ? this.registration : undefined),
      }),
    });
    vi.stubGlobal('PushManager', class {});
    vi.stubGlobal('Notification', {
      requestPermission: async () => {
        this.permissionRequests += 1;
        return this.permission;
      },
    });
    vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input);
      this.fetchCalls.push({ url, init });
      if (this.fetchFailure) throw this.fetchFailure;
      if (url === '/api/push/public-key') return this.keyResponse();
      if (url === '/api/push/subscribe') return this.subscribeResponse();
      return new Response('not found', { status: 404 });
    });
  }

  subscribeBodies(): Record<string, unknown>[] {
    return this.fetchCalls
      .filter((call) => call.url === '/api/push/subscribe')
      .map((call) => JSON.parse(String(call.init?.body)) as Record<string, unknown>);
  }
}

function storeWith(deviceName: string, pairingCode: string, message = ''): ClientStore {
  const store = new ClientStore(initialClientState(deviceName, getDeviceId()));
  store.set({ pairingCode, message });
  return store;
}

let browser: FakeBrowser;

beforeEach(() => {
  localStorage.clear();
  browser = new FakeBrowser();
  browser.install();
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete (navigator as unknown as Record<string, unknown>).serviceWorker;
  delete (window as unknown as Record<string, unknown>).__NATIVE_SHELL__;
  vi.useRealTimers();
});

describe('getDeviceId', () => {
  const uuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  it.each([
    ['missing', null],
    ['empty', ''],
  ])('makes and stores a new version 4 id when the stored one is %s', (_name, stored) => {
    if (stored !== null) localStorage.setItem(DEVICE_ID_KEY, stored);
    const id = getDeviceId();
    expect(id).toMatch(uuidV4);
    expect(localStorage.getItem(DEVICE_ID_KEY)).toBe(id);
    expect(getDeviceId()).toBe(id);
  });

  it('returns a stored id unchanged', () => {
    localStorage.setItem(DEVICE_ID_KEY, 'kept-device-id');
    expect(getDeviceId()).toBe('kept-device-id');
    expect(localStorage.getItem(DEVICE_ID_KEY)).toBe('kept-device-id');
  });

  it('gives another browser profile another id', () => {
    const first = getDeviceId();
    localStorage.clear();
    expect(getDeviceId()).not.toBe(first);
  });
});

describe('detectPlatform', () => {
  const agents: [string, string, string][] = [
    [
      'Android phone (also says Linux)',
      'Mozilla/5.0 (Linux; Android 15; Pixel 9) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36',
      'android',
    ],
    [
      'Chromebook',
      'Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36',
      'chromeos',
    ],
    [
      'desktop Linux',
      'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
      'linux',
    ],
    [
      'Windows',
      'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36',
      'web',
    ],
    [
      'iPhone',
      'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1',
      'web',
    ],
    ['upper-case tokens', 'SOMETHING ANDROID LINUX', 'android'],
  ];

  it.each(agents)('%s', (_name, agent, expected) => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(agent);
    expect(detectPlatform()).toBe(expected);
  });
});

describe('base64UrlToBytes', () => {
  it.each([
    ['no padding needed (length % 4 = 0)', 'AQID', [1, 2, 3]],
    ['remainder 2 gets two "="', 'AQ', [1]],
    ['remainder 3 gets one "="', 'AQI', [1, 2]],
    ['already padded', 'AQ==', [1]],
    ['"-" and "_" stand for "+" and "/"', '-_-_', [0xfb, 0xff, 0xbf]],
    ['empty text', '', []],
  ])('%s', (_name, text, expected) => {
    expect(Array.from(base64UrlToBytes(text))).toEqual(expected);
  });

  it('decodes a 65-byte application server key written without padding', () => {
    expect(PUBLIC_KEY.length % 4).toBe(3);
    expect(base64UrlToBytes(PUBLIC_KEY)).toEqual(PUBLIC_KEY_BYTES);
  });

  it.each([
    ['remainder 1', 'AQIDB'],
    ['characters outside the alphabet', 'AQ*D'],
  ])('rejects text that does not decode: %s', (_name, text) => {
    expect(() => base64UrlToBytes(text)).toThrow();
  });
});

describe('enableNotifications', () => {
  it('registers the subscription with the server and clears the pairing code', async () => {
    const store = storeWith('  Office laptop ', 'ABC-123 ');
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');

    await enableNotifications(store);

    expect(store.get().message).toBe('Notifications enabled.');
    expect(store.get().pairingCode).toBe('');
    expect(store.get().deviceName).toBe('  Office laptop ');
    expect(browser.subscribeOptions).toHaveLength(1);
    expect(browser.subscribeOptions[0].userVisibleOnly).toBe(true);
    expect(browser.subscribeOptions[0].applicationServerKey).toEqual(PUBLIC_KEY_BYTES);

    const [keyCall, subscribeCall] = browser.fetchCalls;
    expect(keyCall.url).toBe('/api/push/public-key');
    expect(keyCall.init?.method ?? 'GET').toBe('GET');
    expect(subscribeCall.url).toBe('/api/push/subscribe');
    expect(subscribeCall.init?.method).toBe('POST');
    expect(subscribeCall.init?.headers).toEqual({ 'Content-Type': 'application/json' });
    // Push calls keep the browser's defaults: no credentials or cache options of their own.
    for (const call of browser.fetchCalls) {
      expect(call.init?.credentials).toBeUndefined();
      expect(call.init?.cache).toBeUndefined();
    }
    const raw = String(subscribeCall.init?.body);
    expect(Object.keys(JSON.parse(raw))).toEqual([
      'pairing_code',
      'device_id',
      'device_name',
      'platform',
      'subscription',
    ]);
    expect(JSON.parse(raw)).toEqual({
      pairing_code: 'ABC-123 ',
      device_id: localStorage.getItem(DEVICE_ID_KEY),
      device_name: 'Office laptop',
      platform: 'linux',
      subscription: SUBSCRIPTION_JSON,
    });
  });

  it('registers an existing subscription again without subscribing or decoding the key', async () => {
    browser.existing = { toJSON: () => ({ ...SUBSCRIPTION_JSON, endpoint: 'https://push.example.test/old' }) };
    browser.keyResponse = () => Response.json({ publicKey: '*not base64*' });
    const store = storeWith('Desk', 'code');

    await enableNotifications(store);

    expect(store.get().message).toBe('Notifications enabled.');
    expect(browser.subscribeOptions).toHaveLength(0);
    expect(browser.subscribeBodies()[0].subscription).toMatchObject({ endpoint: 'https://push.example.test/old' });
  });

  it.each([
    ['a blank device name', '   ', 'code'],
    ['an empty device name', '', 'code'],
    ['an empty pairing code', 'Desk', ''],
  ])('asks for both fields with %s and touches nothing else', async (_name, deviceName, pairingCode) => {
    const store = storeWith(deviceName, pairingCode);
    await enableNotifications(store);
    expect(store.get().message).toBe('Device name and pairing code required.');
    expect(store.get().pairingCode).toBe(pairingCode);
    expect(browser.permissionRequests).toBe(0);
    expect(browser.fetchCalls).toHaveLength(0);
  });

  it('sends a pairing code of blanks as typed', async () => {
    const store = storeWith('Desk', '   ');
    await enableNotifications(store);
    expect(store.get().message).toBe('Notifications enabled.');
    expect(browser.subscribeBodies()[0].pairing_code).toBe('   ');
  });

  type Setup = (fake: FakeBrowser) => void;
  const failures: [string, Setup, string | RegExp, number][] = [
    [
      'no service workers',
      () => {
        delete (navigator as unknown as Record<string, unknown>).serviceWorker;
      },
      'Error: Web Push is not supported on this browser.',
      0,
    ],
    [
      'no Push API',
      () => {
        delete (window as unknown as Record<string, unknown>).PushManager;
      },
      'Error: Web Push is not supported on this browser.',
      0,
    ],
    [
      'no Notifications API',
      () => {
        delete (window as unknown as Record<string, unknown>).Notification;
      },
      'Error: Web Push is not supported on this browser.',
      0,
    ],
    ['permission denied', (fake) => (fake.permission = 'denied'), 'Error: Notification permission was not granted.', 0],
    ['permission dismissed', (fake) => (fake.permission = 'default'), 'Error: Notification permission was not granted.', 0],
    [
      'public key refused',
      (fake) => (fake.keyResponse = () => Response.json({ detail: 'no key' }, { status: 503 })),
      'Error: Could not load push public key.',
      1,
    ],
    [
      'subscribe refused',
      (fake) => (fake.subscribeResponse = () => Response.json({ detail: 'Invalid pairing code' }, { status: 403 })),
      'Error: Pairing failed: {"detail":"Invalid pairing code"}',
      2,
    ],
    [
      'subscribe refused with an empty body',
      (fake) => (fake.subscribeResponse = () => new Response('', { status: 500 })),
      'Error: Pairing failed: ',
      2,
    ],
    [
      'the browser refuses the subscription',
      (fake) => (fake.subscribeFailure = new DOMException('Registration failed - push service error', 'AbortError')),
      'AbortError: Registration failed - push service error',
      1,
    ],
    [
      'the server is unreachable',
      (fake) => (fake.fetchFailure = new TypeError('Failed to fetch')),
      'TypeError: Failed to fetch',
      1,
    ],
    [
      'the public key answer is not JSON',
      (fake) => (fake.keyResponse = () => new Response('<html>', { status: 200 })),
      /^SyntaxError: /,
      1,
    ],
  ];

  it.each(failures)('%s', async (_name, setup, notice, requests) => {
    setup(browser);
    const store = storeWith('Desk', 'code-1');
    await enableNotifications(store);
    if (typeof notice === 'string') expect(store.get().message).toBe(notice);
    else expect(store.get().message).toMatch(notice);
    expect(store.get().pairingCode).toBe('code-1');
    expect(browser.fetchCalls).toHaveLength(requests);
  });

  it('leaves the notice and busy alone while the enrolment runs', async () => {
    const release = browser.readyLater();
    const store = storeWith('Desk', 'code', 'Starling synced: 1 new, 0 auto-classified.');
    store.set({ busy: true });
    vi.useFakeTimers();
    const running = enableNotifications(store);
    // Several checks for the registration go by while the worker is not ready.
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.get().message).toBe('Starling synced: 1 new, 0 auto-classified.');
    expect(store.get().busy).toBe(true);
    release();
    await running;
    expect(store.get().message).toBe('Notifications enabled.');
    expect(store.get().busy).toBe(true);
  });
});

// The wait for a registration checks every 500 ms: fake timers step through
// those checks, so that each expectation meets a known number of them.
describe('enablePush without a worker', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  it('fails at once inside the desktop shell, before any request', async () => {
    (window as unknown as Record<string, unknown>).__NATIVE_SHELL__ = {};
    browser.neverReady();
    const store = storeWith('Desk', 'code');
    await enableNotifications(store);
    expect(store.get().message).toBe(`Error: ${NO_SERVICE_WORKER_TEXT}`);
    expect(browser.fetchCalls).toHaveLength(0);
  });

  it('fails when the page has no registration', async () => {
    browser.registered = false;
    browser.neverReady();
    const store = storeWith('Desk', 'code');
    const running = enableNotifications(store);
    // The checks at 0 and 500 ms find none.
    await vi.advanceTimersByTimeAsync(500);
    await running;
    expect(store.get().message).toBe(`Error: ${NO_SERVICE_WORKER_TEXT}`);
    expect(browser.fetchCalls).toHaveLength(0);
  });

  it('fails when a registration that was being installed is dropped', async () => {
    browser.neverReady();
    const store = storeWith('Desk', 'code');
    const running = enableNotifications(store);
    // Checks at 0, 500 and 1000 ms find the registration.
    await vi.advanceTimersByTimeAsync(1200);
    expect(store.get().message).toBe('');
    browser.registered = false;
    // The checks at 1500 and 2000 ms find none: two in a row end the wait.
    await vi.advanceTimersByTimeAsync(1000);
    await running;
    expect(store.get().message).toBe(`Error: ${NO_SERVICE_WORKER_TEXT}`);
  });

  it('gives a registration that is only just starting time to appear', async () => {
    browser.registered = false;
    const release = browser.readyLater();
    const store = storeWith('Desk', 'code');
    const running = enableNotifications(store);
    // The check at 0 ms finds none; the registration appears before the next.
    await vi.advanceTimersByTimeAsync(100);
    browser.registered = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.get().message).toBe('');
    release();
    await running;
    expect(store.get().message).toBe('Notifications enabled.');
  });

  it('keeps waiting while a registration exists and goes on once it is ready', async () => {
    const release = browser.readyLater();
    const store = storeWith('Desk', 'code');
    const running = enableNotifications(store);
    await vi.advanceTimersByTimeAsync(3000);
    expect(store.get().message).toBe('');
    release();
    await running;
    expect(store.get().message).toBe('Notifications enabled.');
  });
});
