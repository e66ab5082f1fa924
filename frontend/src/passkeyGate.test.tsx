// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FOCUS_RETURN_MS } from './attendance';
import { ClientStore, initialClientState, type ClientState } from './clientState';
import { CeremonyAbortService } from './passkeyCeremonies';
import {
  addLockTriggers,
  checkServer,
  DEVICE_NAME_KEY,
  enrolDevice,
  ENROLLED_KEY,
  LEFT_DURING_CHECK,
  lockIfOpen,
  PasskeyGate,
  storedDeviceName,
  unlockWithPasskey,
} from './passkeyGate';

// --- a small stand-in for the server and the platform ---------------------

type Answer = { status?: number; body?: unknown } | Error;

interface Seen {
  key: string;
  init: RequestInit | undefined;
  body: unknown;
}

class Server {
  readonly routes = new Map<string, Answer | (() => Answer | Promise<Answer>)>();
  readonly seen: Seen[] = [];

  on(key: string, answer: Answer | (() => Answer | Promise<Answer>)): this {
    this.routes.set(key, answer);
    return this;
  }

  keys(): string[] {
    return this.seen.map((s) => s.key);
  }

  count(key: string): number {
    return this.keys().filter((k) => k === key).length;
  }

  request(key: string): Seen {
    const found = this.seen.find((s) => s.key === key);
    if (!found) throw new Error(`${key} was not requested; saw ${this.keys().join(', ')}`);
    return found;
  }

  readonly fetch = async (url: string, init?: RequestInit): Promise<Response> => {
    const key = `${init?.method ?? 'GET'} ${url}`;
    const body = typeof init?.body === 'string' ? JSON.parse(init.body) : init?.body;
    this.seen.push({ key, init, body });
    const route = this.routes.get(key);
    const answer = typeof route === 'function' ? await route() : route;
    if (answer === undefined) return new Response('{"detail":"no such route"}', { status: 404 });
    if (answer instanceof Error) throw answer;
    const status = answer.status ?? 200;
    const text = answer.body === undefined ? '' : JSON.stringify(answer.body);
    return new Response(status === 204 ? null : text, { status });
  };
}

const HEALTH = 'GET /api/health';
const STATUS = 'GET /api/auth/status';
const REGISTER_OPTIONS = 'POST /api/auth/register/options';
const REGISTER_VERIFY = 'POST /api/auth/register/verify';
const AUTH_OPTIONS = 'POST /api/auth/authenticate/options';
const AUTH_VERIFY = 'POST /api/auth/authenticate/verify';
const LOCK = 'POST /api/auth/lock';

const registrationOptions = {
  challenge: 'Y2hhbGxlbmdl',
  rp: { id: 'localhost', name: 'Tavro Finance' },
  user: { id: 'AQID', name: 'device', displayName: 'device' },
  pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
};
const authenticationOptions = { challenge: 'Y2hhbGxlbmdl', rpId: 'localhost' };

const buffer = (...values: number[]): ArrayBuffer => new Uint8Array(values).buffer;

const platformCredential = {
  id: 'cred-1',
  rawId: buffer(1),
  type: 'public-key',
  authenticatorAttachment: 'platform',
  response: {
    attestationObject: buffer(2),
    clientDataJSON: buffer(3),
    authenticatorData: buffer(4),
    signature: buffer(5),
    userHandle: buffer(6),
    getTransports: () => ['internal'],
  },
  getClientExtensionResults: () => ({ credProps: { rk: true } }),
};

function enrolServer(): Server {
  return new Server()
    .on(HEALTH, { body: { status: 'ok' } })
    .on(STATUS, { body: { passkeyConfigured: false } })
    .on(REGISTER_OPTIONS, { body: { options: registrationOptions, ceremonyId: 'c-reg' } })
    .on(REGISTER_VERIFY, { body: { verified: true } })
    .on(AUTH_OPTIONS, { body: { options: authenticationOptions, ceremonyId: 'c-auth' } })
    .on(AUTH_VERIFY, { body: { verified: true } })
    .on(LOCK, { status: 204 });
}

let server: Server;
let create: ReturnType<typeof vi.fn>;
let get: ReturnType<typeof vi.fn>;
/** What document.hasFocus() answers: jsdom's own answer follows the focused element, not the window. */
let windowFocused: boolean;

beforeEach(() => {
  localStorage.clear();
  windowFocused = true;
  vi.spyOn(document, 'hasFocus').mockImplementation(() => windowFocused);
  server = enrolServer();
  vi.stubGlobal('fetch', server.fetch);
  create = vi.fn(async () => platformCredential);
  get = vi.fn(async () => platformCredential);
  Object.defineProperty(navigator, 'credentials', { configurable: true, value: { create, get } });
  vi.stubGlobal('PublicKeyCredential', function PublicKeyCredential() {});
  CeremonyAbortService.controller = undefined;
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function storeWith(patch: Partial<ClientState> = {}): ClientStore {
  const store = new ClientStore(initialClientState('', 'device-id'));
  store.set(patch);
  return store;
}

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
}

// --- start-up --------------------------------------------------------------

describe('start-up checks', () => {
  it.each([
    ['configured and enrolled', true, '1', 'locked', 1],
    ['configured, flag missing', true, null, 'setup', 0],
    ['configured, flag holds another value', true, 'true', 'setup', 0],
    ['not configured, flag set', false, '1', 'setup', 0],
    ['configured given as text', 'true', '1', 'setup', 0],
    ['nothing known', undefined, null, 'setup', 0],
  ])('%s', async (_name, configured, flag, gateState, locks) => {
    server.on(STATUS, { body: configured === undefined ? {} : { passkeyConfigured: configured } });
    if (flag !== null) localStorage.setItem(ENROLLED_KEY, flag);
    const store = storeWith();
    await checkServer(store);
    await settle();
    expect(store.get().gateState).toBe(gateState);
    expect(store.get().message).toBe('');
    expect(server.count(LOCK)).toBe(locks);
  });

  it('asks for the status with credentials and no cache, and checks health with no options', async () => {
    await checkServer(storeWith());
    await settle();
    expect(server.request(STATUS).init).toEqual({ credentials: 'include', cache: 'no-store' });
    expect(server.request(HEALTH).init).toBeUndefined();
  });

  it.each([
    ['no response', new TypeError('Failed to fetch'), 'Failed to fetch'],
    ['a refusal with a detail', { status: 503, body: { detail: 'Server is starting.' } }, 'Server is starting.'],
    ['a refusal without a detail', { status: 500 }, 'Passkey request failed.'],
  ])('shows the locked screen with the failure text after %s', async (_name, answer, text) => {
    localStorage.setItem(ENROLLED_KEY, '1');
    server.on(STATUS, answer as Answer);
    const store = storeWith();
    await checkServer(store);
    expect(store.get()).toMatchObject({ gateState: 'locked', message: text });
    await settle();
    expect(server.count(LOCK)).toBe(0);
  });

  it.each([
    ['200', { status: 200 }, 'online'],
    ['204', { status: 204 }, 'online'],
    ['503', { status: 503 }, 'offline'],
    ['404', { status: 404 }, 'offline'],
    ['no response', new TypeError('Failed to fetch'), 'offline'],
  ])('health answer %s gives %s and no notice', async (_name, answer, status) => {
    server.on(HEALTH, answer as Answer);
    const store = storeWith();
    await checkServer(store);
    await settle();
    expect(store.get().serverStatus).toBe(status);
    expect(store.get().message).toBe('');
  });
});

// --- enrolment -------------------------------------------------------------

describe('enrolDevice', () => {
  it.each([
    ['an empty name', '', 'code', true, 'Give this device a name.'],
    ['a name of spaces only', '   \t ', 'code', true, 'Give this device a name.'],
    ['an empty pairing code', 'Laptop', '', true, 'Enter the server pairing code.'],
    ['no passkey support', 'Laptop', 'code', false, 'Passkeys are not supported here.'],
  ])('refuses %s before asking the server', async (_name, deviceName, pairingCode, supported, text) => {
    if (!supported) vi.stubGlobal('PublicKeyCredential', undefined);
    const store = storeWith({ gateState: 'setup', deviceName, pairingCode });
    await enrolDevice(store);
    expect(store.get()).toMatchObject({ gateState: 'setup', message: text, busy: false, deviceName, pairingCode });
    expect(server.seen).toEqual([]);
    expect(localStorage.getItem(ENROLLED_KEY)).toBeNull();
  });

  it('registers, stores the flag and the trimmed name, empties the code and opens at once', async () => {
    const store = storeWith({ gateState: 'setup', deviceName: '  Office laptop  ', pairingCode: ' 12 34 ', message: 'old' });
    await enrolDevice(store);

    expect(store.get()).toMatchObject({
      gateState: 'open', busy: false, message: '', pairingCode: '', deviceName: '  Office laptop  ',
    });
    expect(localStorage.getItem(ENROLLED_KEY)).toBe('1');
    expect(localStorage.getItem(DEVICE_NAME_KEY)).toBe('Office laptop');
    expect(server.keys()).toEqual([REGISTER_OPTIONS, REGISTER_VERIFY]);

    const options = server.request(REGISTER_OPTIONS);
    expect(options.init).toMatchObject({ credentials: 'include', headers: { 'Content-Type': 'application/json' } });
    expect(options.init?.cache).toBeUndefined();
    // The pairing code goes as typed, the name trimmed.
    expect(options.body).toEqual({ pairing_code: ' 12 34 ', device_name: 'Office laptop' });

    const verify = server.request(REGISTER_VERIFY);
    expect(verify.init).toMatchObject({ credentials: 'include', headers: { 'Content-Type': 'application/json' } });
    const body = verify.body as { ceremony_id: string; credential: Record<string, unknown>; device_name: string };
    expect(body.ceremony_id).toBe('c-reg');
    expect(body.device_name).toBe('Office laptop');
    expect(body.credential).toMatchObject({
      id: 'cred-1',
      rawId: 'AQ',
      type: 'public-key',
      authenticatorAttachment: 'platform',
      response: { attestationObject: 'Ag', clientDataJSON: 'Aw', transports: ['internal'] },
      clientExtensionResults: { credProps: { rk: true }, tavroDeviceName: 'Office laptop' },
    });
    expect(create).toHaveBeenCalledTimes(1);
  });

  it('adds the device name to empty extension results too', async () => {
    create.mockResolvedValue({ ...platformCredential, getClientExtensionResults: () => ({}) });
    await enrolDevice(storeWith({ gateState: 'setup', deviceName: 'Phone', pairingCode: 'x' }));
    expect((server.request(REGISTER_VERIFY).body as { credential: { clientExtensionResults: unknown } }).credential
      .clientExtensionResults).toEqual({ tavroDeviceName: 'Phone' });
  });

  it.each([
    ['a refused pairing code', () => server.on(REGISTER_OPTIONS, { status: 403, body: { detail: 'Pairing code is not valid.' } }),
      'Pairing code is not valid.'],
    ['a refusal without detail', () => server.on(REGISTER_OPTIONS, { status: 500, body: '<html>' }), 'Passkey request failed.'],
    ['a verify answer without verified true', () => server.on(REGISTER_VERIFY, { body: { verified: 'yes' } }),
      'The passkey could not be verified.'],
    ['a refused verification', () => server.on(REGISTER_VERIFY, { status: 400, body: { detail: 'Challenge expired.' } }),
      'Challenge expired.'],
    ['no response', () => server.on(REGISTER_OPTIONS, new TypeError('Failed to fetch')), 'Failed to fetch'],
    ['a dismissed passkey prompt', () => create.mockRejectedValue(new DOMException('The operation was not allowed.', 'NotAllowedError')),
      'The operation was not allowed.'],
    ['a thrown text', () => create.mockRejectedValue('plain failure'), 'plain failure'],
  ])('keeps the setup screen, both fields and no flag after %s', async (_name, arrange, text) => {
    arrange();
    const store = storeWith({ gateState: 'setup', deviceName: 'Laptop', pairingCode: 'abc' });
    await enrolDevice(store);
    expect(store.get()).toMatchObject({ gateState: 'setup', message: text, busy: false, deviceName: 'Laptop', pairingCode: 'abc' });
    expect(localStorage.getItem(ENROLLED_KEY)).toBeNull();
    expect(localStorage.getItem(DEVICE_NAME_KEY)).toBeNull();
  });

  it('does nothing while busy', async () => {
    const store = storeWith({ gateState: 'setup', deviceName: 'Laptop', pairingCode: 'abc', busy: true, message: 'kept' });
    await enrolDevice(store);
    expect(store.get()).toMatchObject({ busy: true, message: 'kept', gateState: 'setup' });
    expect(server.seen).toEqual([]);
  });

  it('is busy while the ceremony runs and clears the old notice at once', async () => {
    let finish!: () => void;
    create.mockImplementation(() => new Promise((resolve) => { finish = () => resolve(platformCredential); }));
    const store = storeWith({ gateState: 'setup', deviceName: 'Laptop', pairingCode: 'abc', message: 'old' });
    const running = enrolDevice(store);
    expect(store.get()).toMatchObject({ busy: true, message: '' });
    await settle();
    await enrolDevice(store); // a second press while busy sends nothing more
    expect(server.count(REGISTER_OPTIONS)).toBe(1);
    finish();
    await running;
    expect(store.get()).toMatchObject({ busy: false, gateState: 'open' });
  });
});

// --- unlock ----------------------------------------------------------------

describe('unlockWithPasskey', () => {
  it('proves the passkey and opens', async () => {
    const store = storeWith({ gateState: 'locked', message: 'Starling synced: 1 new, 0 auto-classified.' });
    await unlockWithPasskey(store);
    expect(store.get()).toMatchObject({ gateState: 'open', busy: false, message: '' });
    expect(server.keys()).toEqual([AUTH_OPTIONS, AUTH_VERIFY]);
    const options = server.request(AUTH_OPTIONS).init!;
    expect(options).toEqual({ method: 'POST', credentials: 'include' });
    const verify = server.request(AUTH_VERIFY);
    expect(verify.init).toMatchObject({ credentials: 'include', headers: { 'Content-Type': 'application/json' } });
    expect(verify.body).toEqual({
      ceremony_id: 'c-auth',
      credential: {
        id: 'cred-1',
        rawId: 'AQ',
        response: { authenticatorData: 'BA', clientDataJSON: 'Aw', signature: 'BQ', userHandle: 'Bg' },
        type: 'public-key',
        clientExtensionResults: { credProps: { rk: true } },
        authenticatorAttachment: 'platform',
      },
    });
  });

  it('starts only once the lock request sent before it has been answered', async () => {
    let answerLock: (answer: Answer) => void = () => {};
    server.on(LOCK, () => new Promise<Answer>((resolve) => (answerLock = resolve)));
    const store = storeWith({ gateState: 'open' });
    lockIfOpen(store);
    const unlocking = unlockWithPasskey(store);
    await vi.waitFor(() => expect(server.count(LOCK)).toBe(1));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(server.keys()).toEqual([LOCK]);
    answerLock({ status: 204 });
    await unlocking;
    expect(server.keys()).toEqual([LOCK, AUTH_OPTIONS, AUTH_VERIFY]);
    expect(store.get()).toMatchObject({ gateState: 'open', busy: false });
  });

  it.each([
    ['no passkey support', () => vi.stubGlobal('PublicKeyCredential', undefined),
      'This browser/device does not support WebAuthn passkeys.'],
    ['a verify answer without verified true', () => server.on(AUTH_VERIFY, { body: {} }), 'Passkey verification failed.'],
    ['a refused verification', () => server.on(AUTH_VERIFY, { status: 401, body: { detail: 'Unknown passkey.' } }), 'Unknown passkey.'],
    ['a refusal without detail', () => server.on(AUTH_OPTIONS, { status: 502 }), 'Passkey request failed.'],
    ['no response', () => server.on(AUTH_OPTIONS, new TypeError('Failed to fetch')), 'Failed to fetch'],
  ])('stays locked with the failure text after %s', async (_name, arrange, text) => {
    arrange();
    const store = storeWith({ gateState: 'locked' });
    await unlockWithPasskey(store);
    expect(store.get()).toMatchObject({ gateState: 'locked', message: text, busy: false });
  });
});

// --- leaving the window while the server checks the passkey -------------------

describe('an attempt the person leaves before the server has answered', () => {
  let visibility: DocumentVisibilityState;
  let remove: () => void;
  let store: ClientStore;

  beforeEach(() => {
    visibility = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
  });

  afterEach(() => remove());

  const leavings: [string, () => void][] = [
    ['the window losing the focus', () => {
      windowFocused = false;
      window.dispatchEvent(new FocusEvent('blur'));
    }],
    ['the window losing the focus and getting it back', () => {
      window.dispatchEvent(new FocusEvent('blur'));
    }],
    ['the page being hidden and shown again', () => {
      visibility = 'hidden';
      document.dispatchEvent(new Event('visibilitychange'));
      visibility = 'visible';
    }],
    ['the page being left', () => void window.dispatchEvent(new Event('pagehide'))],
    ['the focus gone without an event', () => {
      windowFocused = false;
    }],
  ];

  /** Runs the attempt with the server's verify answer held back until the person has left. */
  async function attempt(gateState: 'setup' | 'locked', verifyKey: string, leave: () => void): Promise<void> {
    store = storeWith({ gateState, deviceName: 'Laptop', pairingCode: 'abc' });
    remove = addLockTriggers(store);
    const answer = server.routes.get(verifyKey) as Answer;
    server.on(verifyKey, () => {
      leave();
      return answer;
    });
    await (gateState === 'setup' ? enrolDevice(store) : unlockWithPasskey(store));
    await settle();
  }

  it.each(leavings)('an unlock stays locked and sends the lock after %s', async (_name, leave) => {
    await attempt('locked', AUTH_VERIFY, leave);
    expect(store.get()).toMatchObject({ gateState: 'locked', busy: false, message: LEFT_DURING_CHECK });
    expect(server.keys()).toEqual([AUTH_OPTIONS, AUTH_VERIFY, LOCK]);
  });

  it.each(leavings)('an enrolment is kept, but locked with the lock sent, after %s', async (_name, leave) => {
    await attempt('setup', REGISTER_VERIFY, leave);
    expect(store.get()).toMatchObject({ gateState: 'locked', busy: false, message: LEFT_DURING_CHECK, pairingCode: '' });
    expect(localStorage.getItem(ENROLLED_KEY)).toBe('1');
    expect(localStorage.getItem(DEVICE_NAME_KEY)).toBe('Laptop');
    expect(server.keys()).toEqual([REGISTER_OPTIONS, REGISTER_VERIFY, LOCK]);
  });

  it.each([
    ['unlock', 'locked'],
    ['enrolment', 'setup'],
  ] as const)('an %s opens when the passkey prompt took the focus and gave it back before answering', async (_name, gateState) => {
    store = storeWith({ gateState, deviceName: 'Laptop', pairingCode: 'abc' });
    remove = addLockTriggers(store);
    const ceremony = gateState === 'setup' ? create : get;
    ceremony.mockImplementation(async () => {
      window.dispatchEvent(new FocusEvent('blur'));
      return platformCredential;
    });
    await (gateState === 'setup' ? enrolDevice(store) : unlockWithPasskey(store));
    await settle();
    expect(ceremony).toHaveBeenCalledTimes(1);
    expect(store.get()).toMatchObject({ gateState: 'open', busy: false, message: '' });
    expect(server.count(LOCK)).toBe(0);
  });

  // The window manager gives the focus back once the prompt has closed; on a
  // busy machine that comes after the server's answer.
  const afterTheAnswer: [string, 'locked' | 'setup', string, 'open' | 'locked'][] = [
    ['unlock', 'locked', 'the focus coming back', 'open'],
    ['enrolment', 'setup', 'the focus coming back', 'open'],
    ['unlock', 'locked', 'the page hidden instead', 'locked'],
    ['enrolment', 'setup', 'the page hidden instead', 'locked'],
  ];
  it.each(afterTheAnswer)('an %s (from %s) with the focus still on the prompt at the answer waits; then %s: %s', async (_name, gateState, what, ends) => {
    store = storeWith({ gateState, deviceName: 'Laptop', pairingCode: 'abc' });
    remove = addLockTriggers(store);
    const verifyKey = gateState === 'setup' ? REGISTER_VERIFY : AUTH_VERIFY;
    const answer = server.routes.get(verifyKey) as Answer;
    server.on(verifyKey, () => {
      windowFocused = false;
      setTimeout(() => {
        if (what === 'the focus coming back') {
          windowFocused = true;
          window.dispatchEvent(new FocusEvent('focus'));
        } else {
          visibility = 'hidden';
          document.dispatchEvent(new Event('visibilitychange'));
        }
      }, 100);
      return answer;
    });
    const started = Date.now();
    await (gateState === 'setup' ? enrolDevice(store) : unlockWithPasskey(store));
    await settle();
    // Decided by the event, not by the end of the wait.
    expect(Date.now() - started).toBeLessThan(FOCUS_RETURN_MS);
    expect(store.get()).toMatchObject({ gateState: ends, busy: false });
    expect(server.count(LOCK)).toBe(ends === 'open' ? 0 : 1);
  });
});

// --- locking ---------------------------------------------------------------

describe('lock triggers', () => {
  let store: ClientStore;
  let remove: () => void;
  let visibility: DocumentVisibilityState;

  beforeEach(() => {
    visibility = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    store = storeWith({ gateState: 'open' });
    remove = addLockTriggers(store);
  });

  afterEach(() => remove());

  const hide = (): void => {
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
  };
  const blurWindow = (): void => void window.dispatchEvent(new FocusEvent('blur'));
  const pageHide = (): void => void window.dispatchEvent(new Event('pagehide'));

  it.each([
    ['the window losing the focus', blurWindow],
    ['the page being hidden', hide],
    ['the page being left', pageHide],
  ])('%s locks and sends one lock request with keepalive', async (_name, trigger) => {
    store.set({ message: 'Starling synced: 2 new, 1 auto-classified.' });
    trigger();
    expect(store.get().gateState).toBe('locked');
    expect(store.get().message).toBe('Starling synced: 2 new, 1 auto-classified.');
    await settle();
    expect(server.keys()).toEqual([LOCK]);
    expect(server.request(LOCK).init).toEqual({ method: 'POST', credentials: 'include', keepalive: true });
  });

  it('sends one lock request when several triggers fire together', async () => {
    blurWindow();
    hide();
    pageHide();
    await settle();
    expect(server.count(LOCK)).toBe(1);
    expect(store.get().gateState).toBe('locked');
  });

  it('ignores focus moving between controls inside the page and a visible page', async () => {
    const first = document.createElement('input');
    const second = document.createElement('button');
    document.body.append(first, second);
    first.focus();
    second.focus();
    first.dispatchEvent(new FocusEvent('blur'));
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(store.get().gateState).toBe('open');
    expect(server.seen).toEqual([]);
    first.remove();
    second.remove();
  });

  it.each([['loading'], ['setup'], ['locked']] as const)('does nothing in the %s state', async (gateState) => {
    store.set({ gateState, busy: true });
    blurWindow();
    hide();
    pageHide();
    await settle();
    expect(store.get()).toMatchObject({ gateState, busy: true });
    expect(server.seen).toEqual([]);
  });

  it('leaves busy as it is when locking during other work', () => {
    store.set({ busy: true });
    lockIfOpen(store);
    expect(store.get()).toMatchObject({ gateState: 'locked', busy: true });
  });

  it('stops listening once removed', async () => {
    remove();
    blurWindow();
    hide();
    pageHide();
    await settle();
    expect(store.get().gateState).toBe('open');
    expect(server.seen).toEqual([]);
  });

  it('ignores a failed lock request', async () => {
    server.on(LOCK, new TypeError('Failed to fetch'));
    pageHide();
    await settle();
    expect(store.get().gateState).toBe('locked');
  });
});

// --- screens ---------------------------------------------------------------

describe('PasskeyGate screens', () => {
  let root: HTMLElement;

  beforeEach(() => {
    root = document.createElement('div');
    document.body.append(root);
  });

  afterEach(() => {
    render(null, root);
    root.remove();
  });

  async function show(store: ClientStore): Promise<void> {
    await act(async () => {
      render(<PasskeyGate store={store} open={() => <main class="shell">finance</main>} />, root);
    });
  }

  it.each([
    ['setup', false, 'Device name'],
    ['locked', true, 'Unlock with passkey'],
  ] as const)('gives the focus to the %s screen\'s first control when it appears', async (_screen, enrolled, name) => {
    server.on(STATUS, { body: { passkeyConfigured: true } });
    if (enrolled) localStorage.setItem(ENROLLED_KEY, '1');
    await show(storeWith());
    await act(settle);
    const focused = document.activeElement as HTMLElement;
    expect(focused.closest('label')?.firstChild?.textContent ?? focused.textContent).toBe(name);
  });

  it('sends the health check as soon as the loading cover is in the document, without waiting for a frame', () => {
    const store = storeWith();
    // No act() and no await: only what the render itself ran.
    render(<PasskeyGate store={store} open={() => <main class="shell">finance</main>} />, root);
    expect(root.querySelector('.hard-black')).not.toBeNull();
    expect(server.keys()[0]).toBe(HEALTH);
  });

  it('covers the window while loading, then shows the setup screen', async () => {
    let answer!: () => void;
    server.on(STATUS, () => new Promise<Answer>((resolve) => { answer = () => resolve({ body: { passkeyConfigured: false } }); }));
    const store = storeWith();
    await show(store);
    const cover = root.querySelector('.hard-black')!;
    expect(cover.getAttribute('aria-label')).toBe('Tavro Finance locked');
    expect(cover.getAttribute('role')).toBe('img');
    expect(cover.textContent).toBe('');
    expect(root.querySelectorAll('button, input')).toHaveLength(0);
    await act(async () => {
      answer();
      await settle();
    });
    expect(root.querySelector('main.security-gate:not(.pure-black) .gate-card')).not.toBeNull();
  });

  it('draws the setup screen with its texts, binds the fields and shows the busy label', async () => {
    const store = storeWith({ gateState: 'setup', deviceName: 'Stored name' });
    await show(store);
    const card = root.querySelector('main.security-gate > section.gate-card')!;
    const children = [...card.children];
    expect(children.map((el) => el.tagName)).toEqual(['DIV', 'H1', 'P', 'LABEL', 'LABEL', 'BUTTON']);
    expect(children[0].className).toBe('eyebrow');
    expect(children[0].textContent).toBe('TAVRO GROUP LTD');
    expect(children[1].textContent).toBe('Passkey required');
    expect(children[2].textContent).toBe('Tavro Finance will not open until this device has a verified passkey.');
    const [name, code] = [...card.querySelectorAll('input')];
    expect(children[3].textContent).toBe('Device name');
    expect(name.type).toBe('text');
    expect(name.placeholder).toBe('Pixel 10 or Samsung Chromebook');
    expect(name.value).toBe('Stored name');
    expect(children[4].textContent).toBe('Pairing code');
    expect(code.type).toBe('password');
    const button = card.querySelector('button')!;
    expect(button.textContent).toBe('Create required passkey');
    expect(button.disabled).toBe(false);

    await act(async () => {
      name.value = ' Desk';
      name.dispatchEvent(new Event('input', { bubbles: true }));
      code.value = 'p';
      code.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(store.get()).toMatchObject({ deviceName: ' Desk', pairingCode: 'p' });

    await act(async () => store.set({ busy: true, message: 'Enter the server pairing code.' }));
    expect(button.textContent).toBe('Creating passkey\u2026');
    expect(button.disabled).toBe(true);
    expect(card.querySelector('p.message')!.textContent).toBe('Enter the server pairing code.');
  });

  it('runs the enrolment from its button and opens', async () => {
    const store = storeWith({ gateState: 'setup', deviceName: 'Desk', pairingCode: 'p' });
    await show(store);
    await act(async () => {
      root.querySelector<HTMLButtonElement>('.gate-card button')!.click();
      await settle();
    });
    expect(root.querySelector('main.shell')!.textContent).toBe('finance');
    expect(root.querySelector('.security-gate')).toBeNull();
  });

  it.each([
    // field, key, while composing text, message expected afterwards
    [0, 'Enter', false, 'Enter the server pairing code.'],
    [1, 'Enter', false, 'Enter the server pairing code.'],
    [1, 'Enter', true, null],
    [0, 'a', false, null],
  ])('starts the enrolment on a key in field %i only for Enter (key %s, composing %s)', async (field, key, isComposing, message) => {
    const store = storeWith({ gateState: 'setup', deviceName: 'Desk' });
    await show(store);
    const input = root.querySelectorAll('.gate-card input')[field];
    await act(async () => {
      input.dispatchEvent(new KeyboardEvent('keydown', { key, isComposing, bubbles: true, cancelable: true }));
      await settle();
    });
    expect(root.querySelector('p.message')?.textContent ?? null).toBe(message);
    expect(root.querySelector('p.message')?.getAttribute('role') ?? null).toBe(message && 'alert');
  });

  it('draws the locked screen with its busy label and message', async () => {
    const store = storeWith({ gateState: 'locked' });
    await show(store);
    const panel = root.querySelector('main.security-gate.pure-black > section.unlock-panel')!;
    const button = panel.querySelector('button.privacy-unlock') as HTMLButtonElement;
    expect(button.textContent).toBe('Unlock with passkey');
    expect(panel.querySelector('.lock-message')).toBeNull();
    await act(async () => store.set({ busy: true, message: 'Failed to fetch' }));
    expect(button.textContent).toBe('Verifying\u2026');
    expect(button.disabled).toBe(true);
    expect(panel.querySelector('p.lock-message')!.textContent).toBe('Failed to fetch');
  });

  it('listens for the lock triggers while mounted and not after teardown', async () => {
    server.on(STATUS, () => new Promise<Answer>(() => {}));
    const store = storeWith({ gateState: 'open' });
    await show(store);
    await act(async () => void window.dispatchEvent(new FocusEvent('blur')));
    expect(store.get().gateState).toBe('locked');
    await settle();
    expect(server.count(LOCK)).toBe(1);

    await act(async () => store.set({ gateState: 'open' }));
    render(null, root);
    window.dispatchEvent(new FocusEvent('blur'));
    window.dispatchEvent(new Event('pagehide'));
    await settle();
    expect(store.get().gateState).toBe('open');
    expect(server.count(LOCK)).toBe(1);
  });
});

describe('storedDeviceName', () => {
  it('reads the stored name, or empty', () => {
    expect(storedDeviceName()).toBe('');
    localStorage.setItem(DEVICE_NAME_KEY, 'Desk');
    expect(storedDeviceName()).toBe('Desk');
  });
});
