import type { ClientStore } from './clientState';
import { isNativeShell, rawFetch } from './serverAccess';

// Push enrolment: subscribes this browser with the Push API under the
// server's application server key and registers the subscription with the
// server, together with the pairing code and this device's id.

export type Platform = 'android' | 'chromeos' | 'linux' | 'web';

export const DEVICE_ID_KEY = 'tavro-finance-device-id';

/** Shown when no service worker will ever become ready for this page. */
export const NO_SERVICE_WORKER_TEXT =
  'Push notifications need a service worker, and none is registered here.';

/** Returns this browser's device id, making and storing one on first use. */
export function getDeviceId(): string {
  let id = localStorage.getItem(DEVICE_ID_KEY);
  if (!id) {
    id = crypto.randomUUID();
    localStorage.setItem(DEVICE_ID_KEY, id);
  }
  return id;
}

/** Plain substring tests; Android agents also say "linux", so Android goes first. */
export function detectPlatform(): Platform {
  const agent = navigator.userAgent.toLowerCase();
  if (agent.includes('android')) return 'android';
  if (agent.includes('cros')) return 'chromeos';
  if (agent.includes('linux')) return 'linux';
  return 'web';
}

/** Decodes base64url text, padded or not; text that is not base64 throws. */
export function base64UrlToBytes(text: string): Uint8Array<ArrayBuffer> {
  const padded = text + '='.repeat((4 - (text.length % 4)) % 4);
  const binary = atob(padded.replace(/-/g, '+').replace(/_/g, '/'));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function pushSupported(): boolean {
  return (
    typeof navigator !== 'undefined' &&
    'serviceWorker' in navigator &&
    typeof window !== 'undefined' &&
    'PushManager' in window &&
    'Notification' in window
  );
}

const REGISTRATION_POLL_MS = 500;

function pageLoaded(): Promise<void> {
  if (document.readyState === 'complete') return Promise.resolve();
  return new Promise((resolve) => window.addEventListener('load', () => resolve(), { once: true }));
}

// Settles only with a failure, once the page has had no registration on two
// checks in a row. A first worker that fails to install is dropped by the
// browser, so this also ends the wait for a registration that went wrong.
async function noRegistration(stop: { done: boolean }): Promise<never> {
  let missedChecks = 0;
  while (!stop.done) {
    const registration = await navigator.serviceWorker.getRegistration();
    missedChecks = registration ? 0 : missedChecks + 1;
    if (missedChecks >= 2) throw new Error(NO_SERVICE_WORKER_TEXT);
    await new Promise((resolve) => setTimeout(resolve, REGISTRATION_POLL_MS));
  }
  return new Promise<never>(() => {});
}

// The page's worker registration once it is active. The browser's own wait
// never ends when no worker is registered (always inside the desktop shell,
// and in a browser whose registration failed), so that case fails instead.
async function readyRegistration(): Promise<ServiceWorkerRegistration> {
  if (isNativeShell()) throw new Error(NO_SERVICE_WORKER_TEXT);
  // The page registers its worker once it has loaded.
  await pageLoaded();
  const stop = { done: false };
  try {
    return await Promise.race([navigator.serviceWorker.ready, noRegistration(stop)]);
  } finally {
    stop.done = true;
  }
}

/** Subscribes this browser for push and registers it with the server. */
export async function enablePush(pairingCode: string, deviceName: string): Promise<void> {
  if (!pushSupported()) throw new Error('Web Push is not supported on this browser.');
  const permission = await Notification.requestPermission();
  if (permission !== 'granted') throw new Error('Notification permission was not granted.');
  const registration = await readyRegistration();

  const keyResponse = await rawFetch('/api/push/public-key');
  if (!keyResponse.ok) throw new Error('Could not load push public key.');
  const { publicKey } = (await keyResponse.json()) as { publicKey: string };

  // An existing subscription is registered again as it is, whatever key it was made with.
  const subscription =
    (await registration.pushManager.getSubscription()) ??
    (await registration.pushManager.subscribe({
      userVisibleOnly: true,
      applicationServerKey: base64UrlToBytes(publicKey),
    }));

  const response = await rawFetch('/api/push/subscribe', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      pairing_code: pairingCode,
      device_id: getDeviceId(),
      device_name: deviceName,
      platform: detectPlatform(),
      subscription: subscription.toJSON(),
    }),
  });
  if (!response.ok) throw new Error(`Pairing failed: ${await response.text()}`);
}

/** The "Enable notifications" action: its outcome is always written to the notice. */
export async function enableNotifications(store: ClientStore): Promise<void> {
  const { pairingCode, deviceName } = store.get();
  const name = deviceName.trim();
  if (!name || !pairingCode) {
    store.set({ message: 'Device name and pairing code required.' });
    return;
  }
  try {
    await enablePush(pairingCode, name);
    store.set({ pairingCode: '', message: 'Notifications enabled.' });
  } catch (error) {
    // "Error: <message>" for our own failures, "<name>: <message>" for the browser's.
    store.set({ message: String(error) });
  }
}
