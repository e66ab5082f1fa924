import type { Browser, BrowserContext, Page, Worker } from 'playwright-core';
import { cdpSession, newPage } from './support';

// Page model of the push worker: a context whose page is controlled by the
// client's service worker, push delivery through DevTools, and read-back of
// the notifications the worker shows.

export interface ShownNotification {
  title: string;
  body: string;
  tag: string;
  icon: string;
  badge: string;
  data: unknown;
}

export interface WorkerPage {
  context: BrowserContext;
  page: Page;
  origin: string;
  registrationId: string;
  /** Sends a push message to the worker; an empty payload when data is undefined. */
  push(data?: string): Promise<void>;
  notifications(): Promise<ShownNotification[]>;
  /** The running worker, woken by a push when it was stopped. */
  worker(): Promise<Worker>;
}

/** Opens the client at origin with notifications allowed and waits until the worker controls it. */
export async function openWorkerPage(browser: Browser, origin: string): Promise<WorkerPage> {
  const { context, page } = await newPage(browser, { baseURL: origin });
  await context.grantPermissions(['notifications'], { origin });
  const cdp = await cdpSession(page);
  const scopes = new Map<string, string>();
  cdp.on('ServiceWorker.workerRegistrationUpdated', ({ registrations }) => {
    for (const registration of registrations) {
      if (!registration.isDeleted) scopes.set(registration.scopeURL, registration.registrationId);
    }
  });
  await cdp.send('ServiceWorker.enable');
  await page.goto('/');
  // The worker claims the page that registered it, without a reload.
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, undefined, { timeout: 15_000 });
  const scope = `${origin}/`;
  const deadline = Date.now() + 5_000;
  while (!scopes.has(scope) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  const registrationId = scopes.get(scope);
  if (!registrationId) throw new Error(`no worker registration for ${scope}; saw ${[...scopes.keys()].join(', ')}`);

  return {
    context,
    page,
    origin,
    registrationId,
    async push(data) {
      // On a busy machine DevTools now and then drops a delivery while it starts
      // the worker. Every message shows a notification, so a message that
      // shows none within a few seconds is sent again; a repeat replaces its
      // own notification (same tag), and after three tries the test's own
      // check reports what is missing.
      const since = await page.evaluate(() => Date.now());
      for (let attempt = 0; attempt < 3; attempt++) {
        await cdp.send('ServiceWorker.deliverPushMessage', { origin, registrationId, data: data ?? '' });
        const deadline = Date.now() + 4_000;
        while (Date.now() < deadline) {
          if (await shownSince(page, since)) return;
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
      }
    },
    notifications() {
      return readNotifications(page);
    },
    async worker() {
      const found = context.serviceWorkers().find((worker) => worker.url() === `${origin}/sw.js`);
      return found ?? context.waitForEvent('serviceworker', { timeout: 10_000 });
    },
  };
}

function shownSince(page: Page, since: number): Promise<boolean> {
  return page.evaluate(async (after) => {
    const registration = await navigator.serviceWorker.ready;
    // Chromium stamps each notification with the time it was shown.
    return (await registration.getNotifications()).some((n) => (n as Notification & { timestamp: number }).timestamp >= after);
  }, since);
}

/** The notifications shown by the page's worker registration, oldest first. */
export function readNotifications(page: Page): Promise<ShownNotification[]> {
  return page.evaluate(async () => {
    const registration = await navigator.serviceWorker.ready;
    const shown = await registration.getNotifications();
    return shown.map((n) => ({ title: n.title, body: n.body, tag: n.tag, icon: n.icon, badge: n.badge, data: n.data as unknown }));
  });
}

export interface ClickRecord {
  focused: string[];
  navigated: string[];
  opened: string[];
}

/**
 * Clicks the worker's newest notification from inside the worker. A click
 * made this way is no user gesture, so the browser refuses the focus and the
 * new window that a real click would get; the calls are recorded on their way
 * to the browser. A navigation needs no gesture and really happens.
 */
export async function clickNewestNotification(worker: Worker): Promise<ClickRecord> {
  return worker.evaluate(async () => {
    const scope = self as unknown as ServiceWorkerGlobalScope;
    const record = { focused: [] as string[], navigated: [] as string[], opened: [] as string[] };
    const focus = WindowClient.prototype.focus;
    const navigate = WindowClient.prototype.navigate;
    const openWindow = Clients.prototype.openWindow;
    WindowClient.prototype.focus = function (this: WindowClient) {
      record.focused.push(this.url);
      return focus.call(this);
    };
    WindowClient.prototype.navigate = function (this: WindowClient, url: string | URL) {
      record.navigated.push(`${this.url} -> ${String(url)}`);
      return navigate.call(this, url);
    };
    Clients.prototype.openWindow = function (this: Clients, url: string | URL) {
      record.opened.push(String(url));
      return openWindow.call(this, url);
    };
    try {
      const shown = await scope.registration.getNotifications();
      const notification = shown[shown.length - 1];
      if (!notification) throw new Error('no notification to click');
      // An event made by script cannot extend its lifetime, so the promise the
      // handler hands to waitUntil comes here instead: the click has been
      // handled once it settles. It may settle refused: an event made by script
      // gives the worker no right to focus or open a window, which a real click
      // on a notification does; what the handler asked for is in the record.
      const event = new NotificationEvent('notificationclick', { notification });
      const extended: Promise<unknown>[] = [];
      Object.defineProperty(event, 'waitUntil', { value: (promise: Promise<unknown>) => extended.push(promise) });
      scope.dispatchEvent(event);
      if (extended.length !== 1) throw new Error(`the click handler extended the event ${extended.length} times`);
      await Promise.allSettled(extended);
      return record;
    } finally {
      WindowClient.prototype.focus = focus;
      WindowClient.prototype.navigate = navigate;
      Clients.prototype.openWindow = openWindow;
    }
  });
}
