import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { deviceView, openDevicePage, storedSubscriptions, type DevicePage, type DevicePageOptions } from './devicePage';
import {
  enrolAndOpen,
  launchBrowser,
  screenshot,
  settledRequestsSince,
  startServer,
  storedGateKeys,
  unlock,
  type RunningServer,
} from './support';

// The Device view and push enrolment in real Chromium against the stand-in
// server. The browser's push service is stubbed (see devicePage.ts); the
// permission prompt, the worker registration and every request are real.

let browser: Browser;
let server: RunningServer;

beforeAll(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

const NO_WORKER_NOTICE = 'Error: Push notifications need a service worker, and none is registered here.';

const isPushRequest = (request: { pathname?: string; path: string }): boolean =>
  (request.pathname ?? request.path).startsWith('/api/push/');

/** Enrols a fresh browser, opens the Device view and waits for the page's worker when one is wanted. */
async function openDeviceView(
  options: DevicePageOptions & { deviceName?: string } = {},
  run: (client: DevicePage) => Promise<void>,
): Promise<void> {
  const client = await openDevicePage(browser, server.origin, options);
  try {
    await enrolAndOpen(client.page, { pairingCode: server.pairingCode, deviceName: options.deviceName ?? 'E2E browser' });
    const view = deviceView(client.page);
    await view.tab.click();
    await view.view.waitFor();
    if (options.serviceWorkers !== 'block') {
      await client.page.waitForFunction(() => navigator.serviceWorker.controller !== null, undefined, { timeout: 15_000 });
    }
    await run(client);
  } finally {
    await client.context.close();
  }
}

describe('Device view', () => {
  it('shows the platform, the start of the stored device id and the lock', async () => {
    await openDeviceView({}, async ({ page }) => {
      const view = deviceView(page);
      const { deviceId } = await storedGateKeys(page);
      expect(deviceId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      expect(await view.rows()).toEqual([
        ['Platform', 'linux'],
        ['Device ID', `${deviceId!.slice(0, 12)}…`],
        ['Finance lock', 'Passkey enforced'],
      ]);
      await expect.poll(() => view.pairingCode.getAttribute('type')).toBe('password');
      expect(await view.enableButton.isEnabled()).toBe(true);
      await screenshot(page, 'device-view');
    });
  });
});

describe('push enrolment', () => {
  it('registers the subscription with the server, then empties the pairing code', async () => {
    await openDeviceView({ notifications: 'granted', deviceName: '  Finance laptop  ' }, async (client) => {
      const { page } = client;
      const view = deviceView(page);
      const { deviceId } = await storedGateKeys(page);
      const mark = server.mark();

      await view.pairingCode.fill(server.pairingCode);
      await view.enableButton.click();
      await expect.poll(() => view.notice.textContent(), { timeout: 15_000 }).toBe('Notifications enabled.');

      expect(await view.pairingCode.inputValue()).toBe('');
      // The shared state is empty, not just this input: the field stays empty after a tab change.
      await page.getByRole('button', { name: 'Dashboard' }).click();
      await view.tab.click();
      expect(await view.pairingCode.inputValue()).toBe('');

      const subscribes = client.sent.filter((request) => request.path === '/api/push/subscribe');
      expect(subscribes).toHaveLength(1);
      const raw = subscribes[0].body ?? '';
      expect(Object.keys(JSON.parse(raw))).toEqual(['pairing_code', 'device_id', 'device_name', 'platform', 'subscription']);
      expect(JSON.parse(raw)).toEqual({
        pairing_code: server.pairingCode,
        device_id: deviceId,
        device_name: 'Finance laptop',
        platform: 'linux',
        subscription: client.subscription,
      });

      const logged = (await settledRequestsSince(server, mark)).filter(isPushRequest);
      expect(logged.map((r) => `${r.method} ${r.pathname} ${r.status >= 200 && r.status < 300 ? 'ok' : r.status}`)).toEqual([
        'GET /api/push/public-key ok',
        'POST /api/push/subscribe ok',
      ]);
      // The push service was asked with the server's key.
      const { publicKey } = (await (await fetch(`${server.origin}/api/push/public-key`)).json()) as { publicKey: string };
      const calls = await client.subscribeCalls();
      expect(calls).toEqual([{ userVisibleOnly: true, applicationServerKey: [...Buffer.from(publicKey, 'base64url')] }]);

      // The server kept the device under its id with the trimmed name.
      expect(storedSubscriptions(server.dataDir).filter((stored) => stored.device_id === deviceId)).toEqual([
        {
          device_id: deviceId,
          device_name: 'Finance laptop',
          platform: 'linux',
          endpoint: client.subscription.endpoint,
          p256dh: client.subscription.keys.p256dh,
          auth: client.subscription.keys.auth,
          expiration_time: null,
        },
      ]);
      await screenshot(page, 'device-push-enabled');

      // A second enrolment registers the same subscription again.
      await page.evaluate(() => document.querySelector('.notice')?.remove());
      await view.pairingCode.fill(server.pairingCode);
      await view.enableButton.click();
      await expect.poll(() => client.sent.filter((r) => r.path === '/api/push/subscribe').length, { timeout: 15_000 }).toBe(2);
      await expect.poll(() => view.pairingCode.inputValue(), { timeout: 15_000 }).toBe('');
      const second = client.sent.filter((r) => r.path === '/api/push/subscribe')[1];
      expect(JSON.parse(second.body ?? '').subscription).toEqual(client.subscription);
      expect(await client.subscribeCalls()).toHaveLength(1);
    });
  });

  it('asks for a name and code when the device name is blank, and sends nothing', async () => {
    await openDeviceView({ notifications: 'granted' }, async ({ page, sent }) => {
      // A stored name of blanks is what the client starts with after a restart.
      await page.evaluate(() => localStorage.setItem('tavro-finance-device-name', '   '));
      await page.reload();
      await unlock(page);
      const view = deviceView(page);
      await view.tab.click();
      const mark = server.mark();
      await view.pairingCode.fill(server.pairingCode);
      await view.enableButton.click();
      await expect.poll(() => view.notice.textContent()).toBe('Device name and pairing code required.');
      expect(await view.pairingCode.inputValue()).toBe(server.pairingCode);
      expect((await settledRequestsSince(server, mark)).filter(isPushRequest)).toEqual([]);
      expect(sent.filter(isPushRequest)).toEqual([]);
    });
  });

  it('stops at a refused notification permission and sends nothing', async () => {
    await openDeviceView({ notifications: 'denied' }, async ({ page, sent }) => {
      const view = deviceView(page);
      const mark = server.mark();
      await view.pairingCode.fill(server.pairingCode);
      await view.enableButton.click();
      await expect.poll(() => view.notice.textContent(), { timeout: 15_000 }).toBe(
        'Error: Notification permission was not granted.',
      );
      expect(await view.pairingCode.inputValue()).toBe(server.pairingCode);
      expect((await settledRequestsSince(server, mark)).filter(isPushRequest)).toEqual([]);
      expect(sent.filter(isPushRequest)).toEqual([]);
      await screenshot(page, 'device-permission-refused');
    });
  });

  it('shows the server body when the server refuses the pairing code', async () => {
    await openDeviceView({ notifications: 'granted' }, async ({ page }) => {
      const view = deviceView(page);
      await view.pairingCode.fill('not-the-code');
      const answer = page.waitForResponse((response) => new URL(response.url()).pathname === '/api/push/subscribe');
      await view.enableButton.click();
      const response = await answer;
      expect(response.status()).toBe(403);
      const body = await response.text();
      expect(body).not.toBe('');
      await expect.poll(() => view.notice.textContent(), { timeout: 15_000 }).toBe(`Error: Pairing failed: ${body}`);
      expect(await view.pairingCode.inputValue()).toBe('not-the-code');
    });
  });

  it('stops when the push public key is unavailable', async () => {
    await openDeviceView({ notifications: 'granted' }, async ({ page, sent }) => {
      await page.route('**/api/push/public-key', (route) =>
        route.fulfill({ status: 503, contentType: 'application/json', body: '{"detail":"Push is not configured."}' }),
      );
      const view = deviceView(page);
      await view.pairingCode.fill(server.pairingCode);
      await view.enableButton.click();
      await expect.poll(() => view.notice.textContent(), { timeout: 15_000 }).toBe('Error: Could not load push public key.');
      expect(sent.filter((r) => r.path === '/api/push/subscribe')).toEqual([]);
      expect(await view.pairingCode.inputValue()).toBe(server.pairingCode);
    });
  });
});

describe('push enrolment without a worker', () => {
  it('ends with a clear error when the browser registered no worker', async () => {
    await openDeviceView({ notifications: 'granted', serviceWorkers: 'block' }, async ({ page, sent }) => {
      expect(await page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length)).toBe(0);
      const view = deviceView(page);
      await view.pairingCode.fill(server.pairingCode);
      await view.enableButton.click();
      await expect.poll(() => view.notice.textContent(), { timeout: 15_000 }).toBe(NO_WORKER_NOTICE);
      expect(sent.filter(isPushRequest)).toEqual([]);
    });
  });

  it('ends at once with the same error inside the desktop shell', async () => {
    await openDeviceView({ notifications: 'granted' }, async ({ page, sent }) => {
      // The shell's marker; in the shell no worker is ever registered.
      await page.evaluate(() => Object.assign(window, { __NATIVE_SHELL__: {} }));
      const view = deviceView(page);
      await view.pairingCode.fill(server.pairingCode);
      await view.enableButton.click();
      await expect.poll(() => view.notice.textContent(), { timeout: 2_000 }).toBe(NO_WORKER_NOTICE);
      expect(sent.filter(isPushRequest)).toEqual([]);
    });
  });
});
