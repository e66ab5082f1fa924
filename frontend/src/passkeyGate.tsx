import type { ComponentChildren } from 'preact';
import { useLayoutEffect } from 'preact/hooks';
import { useClientState, type ClientStore, type JsonObject } from './clientState';
import {
  startAuthentication,
  startRegistration,
  supportsPasskeys,
  type AuthenticationOptionsJSON,
  type RegistrationOptionsJSON,
} from './passkeyCeremonies';
import { heldReceiptText } from './receiptUpload';
import { watchShellChooser } from './shellFileChooser';
import { passkeyJson, rawFetch } from './serverAccess';

// The gate between every start of the client and the finance screens. No
// finance data is asked for until this device has enrolled a passkey or
// proved it again since the last lock, and leaving the client in any way
// locks it on the server too.

export const ENROLLED_KEY = 'tavro-finance-passkey-enrolled';
export const DEVICE_NAME_KEY = 'tavro-finance-device-name';

const JSON_HEADERS = { 'Content-Type': 'application/json' };

/** The stored device name, or empty when none is stored (or storage is unavailable). */
export function storedDeviceName(): string {
  try {
    return localStorage.getItem(DEVICE_NAME_KEY) ?? '';
  } catch {
    return '';
  }
}

export function isPasskeyEnrolled(): boolean {
  try {
    return localStorage.getItem(ENROLLED_KEY) === '1';
  } catch {
    return false;
  }
}

export function markPasskeyEnrolled(): void {
  localStorage.setItem(ENROLLED_KEY, '1');
}

/** The one line shown for a failure: the error's message, else whatever was thrown as text. */
export function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

export async function getAuthStatus(): Promise<JsonObject> {
  return passkeyJson(await rawFetch('/api/auth/status', { credentials: 'include', cache: 'no-store' }));
}

function postPasskeyJson(path: string, body: unknown): Promise<Response> {
  return rawFetch(path, {
    method: 'POST',
    credentials: 'include',
    headers: JSON_HEADERS,
    body: JSON.stringify(body),
  });
}

export async function registerPasskey(pairingCode: string, deviceName: string): Promise<void> {
  const start = await passkeyJson(
    await postPasskeyJson('/api/auth/register/options', { pairing_code: pairingCode, device_name: deviceName }),
  );
  const credential = await startRegistration({ optionsJSON: start.options as RegistrationOptionsJSON });
  credential.clientExtensionResults = { ...(credential.clientExtensionResults ?? {}), tavroDeviceName: deviceName };
  const result = await passkeyJson(
    await postPasskeyJson('/api/auth/register/verify', {
      ceremony_id: start.ceremonyId,
      credential,
      device_name: deviceName,
    }),
  );
  if (result.verified !== true) throw new Error('The passkey could not be verified.');
  markPasskeyEnrolled();
}

export async function authenticatePasskey(): Promise<void> {
  if (!supportsPasskeys()) throw new Error('This browser/device does not support WebAuthn passkeys.');
  const start = await passkeyJson(
    await rawFetch('/api/auth/authenticate/options', { method: 'POST', credentials: 'include' }),
  );
  const credential = await startAuthentication({ optionsJSON: start.options as AuthenticationOptionsJSON });
  const result = await passkeyJson(
    await postPasskeyJson('/api/auth/authenticate/verify', { ceremony_id: start.ceremonyId, credential }),
  );
  if (result.verified !== true) throw new Error('Passkey verification failed.');
}

/** Closes the server session. Not awaited: keepalive lets it finish after the page is gone. */
export function sendLock(): void {
  rawFetch('/api/auth/lock', { method: 'POST', credentials: 'include', keepalive: true }).catch(() => {
    // Nothing to tell the user: the screen is locked whatever the server said.
  });
}

export async function enrolDevice(store: ClientStore): Promise<void> {
  if (store.get().busy) return;
  store.set({ busy: true, message: '' });
  try {
    const deviceName = store.get().deviceName.trim();
    if (!deviceName) throw new Error('Give this device a name.');
    // The pairing code is the server's business: tested and sent as typed.
    const { pairingCode } = store.get();
    if (!pairingCode) throw new Error('Enter the server pairing code.');
    if (!supportsPasskeys()) throw new Error('Passkeys are not supported here.');
    await registerPasskey(pairingCode, deviceName);
    localStorage.setItem(DEVICE_NAME_KEY, deviceName);
    store.set({ pairingCode: '', gateState: 'open', busy: false });
  } catch (failure) {
    store.set({ message: failureText(failure), busy: false });
  }
}

export async function unlockWithPasskey(store: ClientStore): Promise<void> {
  store.set({ busy: true, message: '' });
  try {
    await authenticatePasskey();
    store.set({ gateState: 'open', busy: false });
  } catch (failure) {
    store.set({ message: failureText(failure), gateState: 'locked', busy: false });
  }
}

export function lockIfOpen(store: ClientStore): void {
  if (store.get().gateState !== 'open') return;
  sendLock();
  store.set({ gateState: 'locked' });
}

/** Health and status checks of the start-up; they run side by side and write different state. */
export function checkServer(store: ClientStore): Promise<void> {
  rawFetch('/api/health').then(
    (response) => store.set({ serverStatus: response.ok ? 'online' : 'offline' }),
    () => store.set({ serverStatus: 'offline' }),
  );
  return getAuthStatus().then(
    (status) => {
      if (status.passkeyConfigured !== true || !isPasskeyEnrolled()) {
        store.set({ gateState: 'setup' });
        return;
      }
      sendLock();
      store.set({ gateState: 'locked' });
    },
    (failure: unknown) => store.set({ message: failureText(failure), gateState: 'locked' }),
  );
}

/**
 * Registers the three lock triggers in the capture phase and returns their
 * removal. A blur of a control inside the page also passes the window in the
 * capture phase; only the window's own blur means the client was left, and not
 * while the desktop shell's own file chooser holds it (for a bounded time).
 */
export function addLockTriggers(store: ClientStore, win: Window = window, doc: Document = document): () => void {
  const onVisibilityChange = (): void => {
    if (doc.visibilityState !== 'visible') lockIfOpen(store);
  };
  const chooser = watchShellChooser(() => lockIfOpen(store), doc);
  const onBlur = (event: Event): void => {
    // The listener sits on the window, so this holds only for the window's own blur.
    if (event.target === event.currentTarget && !chooser.holds()) lockIfOpen(store);
  };
  const onPageHide = (): void => lockIfOpen(store);
  doc.addEventListener('visibilitychange', onVisibilityChange, true);
  win.addEventListener('blur', onBlur, true);
  win.addEventListener('pagehide', onPageHide, true);
  return () => {
    doc.removeEventListener('visibilitychange', onVisibilityChange, true);
    win.removeEventListener('blur', onBlur, true);
    win.removeEventListener('pagehide', onPageHide, true);
    chooser.stop();
  };
}

function LoadingCover() {
  // A bare block cannot carry a name for assistive technology; as an image it can.
  return <div class="hard-black" role="img" aria-label="Tavro Finance locked" />;
}

function SetupScreen({ store }: { store: ClientStore }) {
  const { deviceName, pairingCode, busy, message } = useClientState(store);
  // Enter in either field starts the enrolment, as in a form, without
  // changing the screen's layout of fields and button.
  const enrolOnEnter = (event: KeyboardEvent): void => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    void enrolDevice(store);
  };
  return (
    <main class="security-gate">
      <section class="gate-card">
        <div class="eyebrow">TAVRO GROUP LTD</div>
        <h1>Passkey required</h1>
        <p>Tavro Finance will not open until this device has a verified passkey.</p>
        <label>
          Device name
          <input
            type="text"
            value={deviceName}
            placeholder="Pixel 10 or Samsung Chromebook"
            onInput={(event) => store.set({ deviceName: event.currentTarget.value })}
            onKeyDown={enrolOnEnter}
          />
        </label>
        <label>
          Pairing code
          <input
            type="password"
            value={pairingCode}
            onInput={(event) => store.set({ pairingCode: event.currentTarget.value })}
            onKeyDown={enrolOnEnter}
          />
        </label>
        <button type="button" disabled={busy} onClick={() => void enrolDevice(store)}>
          {busy ? 'Creating passkey…' : 'Create required passkey'}
        </button>
        {message && (
          <p class="message" role="alert">
            {message}
          </p>
        )}
      </section>
    </main>
  );
}

function LockedScreen({ store }: { store: ClientStore }) {
  const { busy, message, heldReceipts } = useClientState(store);
  return (
    <main class="security-gate pure-black">
      <section class="unlock-panel">
        <button type="button" class="privacy-unlock" disabled={busy} onClick={() => void unlockWithPasskey(store)}>
          {busy ? 'Verifying…' : 'Unlock with passkey'}
        </button>
        {message && (
          <p class="lock-message" role="alert">
            {message}
          </p>
        )}
        {/* A held receipt is news, not a failure: read out politely. */}
        {heldReceipts.map((receipt, index) => (
          <p key={index} class="lock-message held-receipt" role="status">
            {heldReceiptText(receipt)}
          </p>
        ))}
      </section>
    </main>
  );
}

/**
 * Shows the screen for the gate state; `open` draws the main screen. Starts
 * the server checks once right after the first drawing and keeps the lock
 * triggers for as long as it is mounted. The checks start as soon as the
 * loading cover is in the document, not a frame later when it has been
 * painted: the cover shows either way, and the client's first request goes
 * out that much sooner.
 */
export function PasskeyGate({ store, open }: { store: ClientStore; open: () => ComponentChildren }) {
  const { gateState } = useClientState(store);
  useLayoutEffect(() => {
    void checkServer(store);
    return addLockTriggers(store);
  }, [store]);

  switch (gateState) {
    case 'loading':
      return <LoadingCover />;
    case 'setup':
      return <SetupScreen store={store} />;
    case 'locked':
      return <LockedScreen store={store} />;
    case 'open':
      return <>{open()}</>;
  }
}
