import { execFileSync } from 'node:child_process';
import { createECDH, randomBytes } from 'node:crypto';
import { join } from 'node:path';
import type { Browser, BrowserContext, Locator, Page } from 'playwright-core';
import { addVirtualAuthenticator, cdpSession, devserverDir, newPage, type VirtualAuthenticator } from './support';

// Page model of the Device view, and a stand-in for the browser's push
// service: these machines reach no push service, so PushManager's subscribe
// answers with a subscription made here, recording what it was asked.

export interface FakeSubscription {
  endpoint: string;
  expirationTime: null;
  keys: { p256dh: string; auth: string };
}

/** A subscription shaped like a real one: a P-256 client key and a 16-byte auth secret. */
export function fakeSubscription(): FakeSubscription {
  const clientKey = createECDH('prime256v1');
  clientKey.generateKeys();
  return {
    endpoint: `https://push.invalid/send/${randomBytes(12).toString('hex')}`,
    expirationTime: null,
    keys: { p256dh: clientKey.getPublicKey().toString('base64url'), auth: randomBytes(16).toString('base64url') },
  };
}

export interface SubscribeCall {
  userVisibleOnly: boolean;
  /** The application server key as the page passed it, as bytes. */
  applicationServerKey: number[];
}

function stubPushService(subscription: FakeSubscription): void {
  const calls: SubscribeCall[] = [];
  (window as unknown as { subscribeCalls: SubscribeCall[] }).subscribeCalls = calls;
  let current: PushSubscription | null = null;
  PushManager.prototype.subscribe = async function (options?: PushSubscriptionOptionsInit) {
    const key = options?.applicationServerKey;
    const bytes = key instanceof ArrayBuffer ? new Uint8Array(key)
      : ArrayBuffer.isView(key) ? new Uint8Array(key.buffer, key.byteOffset, key.byteLength)
        : new TextEncoder().encode(String(key));
    calls.push({ userVisibleOnly: options?.userVisibleOnly === true, applicationServerKey: Array.from(bytes) });
    current = { endpoint: subscription.endpoint, toJSON: () => subscription } as unknown as PushSubscription;
    return current;
  };
  PushManager.prototype.getSubscription = async function () {
    return current;
  };
}

/** Blocks notifications for origin in this page's context only, as a user's "Block" would. */
async function denyNotifications(page: Page, origin: string): Promise<void> {
  const pageSession = await cdpSession(page);
  const { targetInfo } = await pageSession.send('Target.getTargetInfo');
  const browserSession = await page.context().browser()!.newBrowserCDPSession();
  try {
    await browserSession.send('Browser.setPermission', {
      permission: { name: 'notifications' },
      setting: 'denied',
      origin,
      browserContextId: targetInfo.browserContextId,
    });
  } finally {
    await browserSession.detach();
  }
}

export interface DevicePage {
  context: BrowserContext;
  page: Page;
  authenticator: VirtualAuthenticator;
  subscription: FakeSubscription;
  /** Every request the page sent, with its body. */
  sent: { method: string; path: string; body: string | null }[];
  subscribeCalls(): Promise<SubscribeCall[]>;
}

export interface DevicePageOptions {
  /** Whether the page may show notifications; unset leaves the browser's own answer. */
  notifications?: 'granted' | 'denied';
  serviceWorkers?: 'allow' | 'block';
}

/** A fresh context showing the client at origin, with a passkey authenticator and a stubbed push service. */
export async function openDevicePage(browser: Browser, origin: string, options: DevicePageOptions = {}): Promise<DevicePage> {
  const { context, page } = await newPage(browser, { baseURL: origin, serviceWorkers: options.serviceWorkers ?? 'allow' });
  if (options.notifications === 'granted') await context.grantPermissions(['notifications'], { origin });
  const subscription = fakeSubscription();
  await context.addInitScript(stubPushService, subscription);
  if (options.notifications === 'denied') await denyNotifications(page, origin);
  const sent: DevicePage['sent'] = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.origin === origin) sent.push({ method: request.method(), path: url.pathname, body: request.postData() });
  });
  const authenticator = await addVirtualAuthenticator(page);
  await page.goto('/');
  return {
    context,
    page,
    authenticator,
    subscription,
    sent,
    subscribeCalls: () => page.evaluate(() => (window as unknown as { subscribeCalls: SubscribeCall[] }).subscribeCalls),
  };
}

export interface DeviceView {
  view: Locator;
  tab: Locator;
  deviceCard: Locator;
  pushCard: Locator;
  pairingCode: Locator;
  enableButton: Locator;
  notice: Locator;
  /** Label and value text of each row of the "This device" card. */
  rows(): Promise<[string, string][]>;
}

export function deviceView(page: Page): DeviceView {
  const shell = page.locator('main.shell');
  const view = shell.locator('section.grid').filter({ has: page.getByRole('heading', { name: 'This device' }) });
  const deviceCard = view.locator('.card').filter({ has: page.getByRole('heading', { name: 'This device' }) });
  const pushCard = view.locator('.card').filter({ has: page.getByRole('heading', { name: 'Notifications' }) });
  return {
    view,
    tab: shell.getByRole('button', { name: 'Device', exact: true }),
    deviceCard,
    pushCard,
    pairingCode: pushCard.getByLabel('Pairing code'),
    enableButton: pushCard.getByRole('button', { name: 'Enable notifications' }),
    notice: shell.locator('.notice'),
    rows: () =>
      deviceCard.locator('.kv').evaluateAll((rows) =>
        rows.map((row) => [row.children[0]?.textContent ?? '', row.children[1]?.textContent ?? ''] as [string, string]),
      ),
  };
}

export interface StoredSubscription {
  device_id: string;
  device_name: string;
  platform: string;
  endpoint: string;
  p256dh: string;
  auth: string;
  expiration_time: number | null;
}

/**
 * The push subscriptions that the stand-in server keeps in its data
 * directory, read with the server's own SQLite driver in a separate process.
 */
export function storedSubscriptions(dataDir: string): StoredSubscription[] {
  const script = `
    const Database = require('better-sqlite3');
    const db = new Database(process.argv[1], { readonly: true, fileMustExist: true });
    process.stdout.write(JSON.stringify(db.prepare(
      'SELECT device_id, device_name, platform, endpoint, p256dh, auth, expiration_time FROM push_subscriptions ORDER BY device_id').all()));
    db.close();`;
  const out = execFileSync(process.execPath, ['-e', script, join(dataDir, 'books.sqlite')], { cwd: devserverDir, encoding: 'utf8' });
  return JSON.parse(out) as StoredSubscription[];
}
