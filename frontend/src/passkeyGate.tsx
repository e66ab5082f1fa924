import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { useClientState, type ClientState, type ClientStore, type JsonObject } from './clientState';
import {
  startAuthentication,
  startRegistration,
  supportsPasskeys,
  type AuthenticationOptionsJSON,
  type RegistrationOptionsJSON,
} from './passkeyCeremonies';
import { attendanceMark, attendedAfter, noteDeparture } from './attendance';
import { reachFailureText } from './reachFailure';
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

/**
 * A passkey request of the gate. When no answer arrives, the failure says why
 * where that can be found out (server down, this client's origin refused, an
 * untrusted certificate) instead of the engine's bare network error.
 */
async function gateFetch(path: string, init: RequestInit): Promise<Response> {
  try {
    return await rawFetch(path, init);
  } catch (failure) {
    const reason = await reachFailureText();
    if (reason === undefined) throw failure;
    throw new Error(reason);
  }
}

export async function getAuthStatus(): Promise<JsonObject> {
  return passkeyJson(await gateFetch('/api/auth/status', { credentials: 'include', cache: 'no-store' }));
}

function postPasskeyJson(path: string, body: unknown): Promise<Response> {
  return gateFetch(path, {
    method: 'POST',
    credentials: 'include',
    headers: JSON_HEADERS,
    body: JSON.stringify(body),
  });
}

/** Called when the passkey prompt has answered, before the server checks the answer. */
type PromptAnswered = () => void;

export async function registerPasskey(
  pairingCode: string,
  deviceName: string,
  promptAnswered: PromptAnswered = () => undefined,
): Promise<void> {
  const start = await passkeyJson(
    await postPasskeyJson('/api/auth/register/options', { pairing_code: pairingCode, device_name: deviceName }),
  );
  const credential = await startRegistration({ optionsJSON: start.options as RegistrationOptionsJSON });
  promptAnswered();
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

export async function authenticatePasskey(promptAnswered: PromptAnswered = () => undefined): Promise<void> {
  if (!supportsPasskeys()) throw new Error('This browser/device does not support WebAuthn passkeys.');
  const start = await passkeyJson(
    await gateFetch('/api/auth/authenticate/options', { method: 'POST', credentials: 'include' }),
  );
  const credential = await startAuthentication({ optionsJSON: start.options as AuthenticationOptionsJSON });
  promptAnswered();
  const result = await passkeyJson(
    await postPasskeyJson('/api/auth/authenticate/verify', { ceremony_id: start.ceremonyId, credential }),
  );
  if (result.verified !== true) throw new Error('Passkey verification failed.');
}

// The latest lock request until it is answered. An unlock waits for it: a
// lock that reached the server after the unlock would close the session the
// unlock has just opened.
let lockInFlight: Promise<void> = Promise.resolve();

/** Closes the server session. Not awaited: keepalive lets it finish after the page is gone. */
export function sendLock(): void {
  lockInFlight = rawFetch('/api/auth/lock', { method: 'POST', credentials: 'include', keepalive: true }).then(
    () => undefined,
    () => {
      // Nothing to tell the user: the screen is locked whatever the server said.
    },
  );
}

/** The notice of an attempt that succeeded after the person had left the window. */
export const LEFT_DURING_CHECK = 'The window was left while the passkey was being checked, so Tavro Finance stayed locked.';

/**
 * Runs a gate attempt and tells whether the person stayed with the window
 * from the passkey prompt's answer to the server's verdict (see attendance.ts).
 */
async function attendedAttempt(attempt: (promptAnswered: PromptAnswered) => Promise<void>): Promise<boolean> {
  let mark = Number.NaN;
  await attempt(() => {
    mark = attendanceMark();
  });
  return attendedAfter(mark);
}

/** An attempt the person walked away from: the server's fresh session is closed again. */
function stayLocked(store: ClientStore, patch: Partial<ClientState> = {}): void {
  sendLock();
  store.set({ ...patch, gateState: 'locked', message: LEFT_DURING_CHECK, busy: false });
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
    const attended = await attendedAttempt((answered) => registerPasskey(pairingCode, deviceName, answered));
    localStorage.setItem(DEVICE_NAME_KEY, deviceName);
    // The device is enrolled either way; unattended, it waits locked for its passkey.
    if (!attended) return stayLocked(store, { pairingCode: '' });
    store.set({ pairingCode: '', gateState: 'open', busy: false });
  } catch (failure) {
    store.set({ message: failureText(failure), busy: false });
  }
}

export async function unlockWithPasskey(store: ClientStore): Promise<void> {
  store.set({ busy: true, message: '' });
  try {
    await lockInFlight;
    if (!(await attendedAttempt(authenticatePasskey))) return stayLocked(store);
    store.set({ gateState: 'open', busy: false });
  } catch (failure) {
    store.set({ message: failureText(failure), gateState: 'locked', busy: false });
  }
}

/** The locked screen shows nothing of the books, so a notice that names them goes with the lock. */
function lockedState(state: ClientState): Partial<ClientState> {
  return state.messageNamesBooks ? { gateState: 'locked', message: '' } : { gateState: 'locked' };
}

export function lockIfOpen(store: ClientStore): void {
  noteDeparture();
  if (store.get().gateState !== 'open') return;
  sendLock();
  store.set(lockedState(store.get()));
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

/** Gives the element the focus when its screen appears, so Enter works without a Tab first. */
function useFocusOnShow<T extends HTMLElement>() {
  const element = useRef<T>(null);
  useEffect(() => element.current?.focus(), []);
  return element;
}

function SetupScreen({ store }: { store: ClientStore }) {
  const { deviceName, pairingCode, busy, message } = useClientState(store);
  const firstField = useFocusOnShow<HTMLInputElement>();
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
            ref={firstField}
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
  const unlockButton = useFocusOnShow<HTMLButtonElement>();
  return (
    <main class="security-gate pure-black">
      <section class="unlock-panel">
        <button ref={unlockButton} type="button" class="privacy-unlock" disabled={busy} onClick={() => void unlockWithPasskey(store)}>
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
