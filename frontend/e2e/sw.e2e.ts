import { appendFileSync, cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { clientDist, launchBrowser, screenshot, startServer, type RunningServer } from './support';
import { clickNewestNotification, openWorkerPage, type WorkerPage } from './swPage';

// The push worker in real Chromium, served by the stand-in server: pushes are
// delivered through DevTools and the notifications read back from the
// worker's registration.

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

const DEFAULTS = { title: 'Tavro Finance', body: 'Open Tavro Finance to review.', tag: 'tavro-finance' };

async function withWorkerPage(run: (client: WorkerPage) => Promise<void>): Promise<void> {
  const client = await openWorkerPage(browser, server.origin);
  try {
    await run(client);
  } finally {
    await client.context.close();
  }
}

describe('push messages', () => {
  const cases: [string, string | undefined, { title: string; body: string; tag: string; url: string }][] = [
    ['without data', undefined, { ...DEFAULTS, url: '/' }],
    ['plain text', 'Bank sync found 3 new payments', { ...DEFAULTS, body: 'Bank sync found 3 new payments', url: '/' }],
    ['JSON with only a title', JSON.stringify({ title: 'VAT watch' }), { ...DEFAULTS, title: 'VAT watch', url: '/' }],
    [
      'JSON with url and tag',
      JSON.stringify({ title: 'Receipt missing', url: '/?tab=review', tag: 'tavro-finance-receipts' }),
      { ...DEFAULTS, title: 'Receipt missing', tag: 'tavro-finance-receipts', url: '/?tab=review' },
    ],
  ];

  it.each(cases)('shows a message %s', async (_name, data, want) => {
    await withWorkerPage(async (client) => {
      await client.push(data);
      await expect.poll(() => client.notifications(), { timeout: 10_000 }).toEqual([
        {
          title: want.title,
          body: want.body,
          tag: want.tag,
          icon: `${server.origin}/icon-192.png`,
          badge: `${server.origin}/icon-192.png`,
          data: { url: want.url },
        },
      ]);
    });
  });

  it('keeps one notification for two untagged messages, the later one', async () => {
    await withWorkerPage(async (client) => {
      await client.push(JSON.stringify({ title: 'First' }));
      await expect.poll(async () => (await client.notifications()).map((n) => n.title), { timeout: 10_000 }).toEqual(['First']);
      await client.push('Second message');
      await expect
        .poll(async () => (await client.notifications()).map((n) => `${n.title}|${n.body}`), { timeout: 10_000 })
        .toEqual(['Tavro Finance|Second message']);
      // A tagged message stands beside the untagged one.
      await client.push(JSON.stringify({ tag: 'other', body: 'Tagged' }));
      await expect
        .poll(async () => (await client.notifications()).map((n) => `${n.tag}|${n.body}`).sort(), { timeout: 10_000 })
        .toEqual(['other|Tagged', 'tavro-finance|Second message']);
    });
  });
});

describe('notification clicks', () => {
  it('navigates and focuses the open client', async () => {
    await withWorkerPage(async (client) => {
      await client.push(JSON.stringify({ title: 'Review', url: '/?from=push' }));
      await expect.poll(async () => (await client.notifications()).length, { timeout: 10_000 }).toBe(1);

      const record = await clickNewestNotification(await client.worker());

      expect(record.navigated).toEqual([`${server.origin}/ -> /?from=push`]);
      expect(record.focused).toEqual([`${server.origin}/`]);
      expect(record.opened).toEqual([]);
      await client.page.waitForURL(`${server.origin}/?from=push`, { timeout: 10_000 });
      // The clicked notification is closed.
      await expect.poll(() => client.notifications(), { timeout: 10_000 }).toEqual([]);
      await screenshot(client.page, 'sw-after-click-navigation');
    });
  });

  it('opens a window at the address when no client window is open', async () => {
    await withWorkerPage(async (client) => {
      await client.push(JSON.stringify({ url: '/?opened=1' }));
      await expect.poll(async () => (await client.notifications()).length, { timeout: 10_000 }).toBe(1);
      const worker = await client.worker();
      // Leave the client's origin: the page is then no window client of the worker.
      await client.page.goto('about:blank');

      const record = await clickNewestNotification(worker);

      expect(record).toEqual({ focused: [], navigated: [], opened: ['/?opened=1'] });
    });
  });

  it('opens "/" for a message without data', async () => {
    await withWorkerPage(async (client) => {
      await client.push();
      await expect.poll(async () => (await client.notifications()).length, { timeout: 10_000 }).toBe(1);
      const worker = await client.worker();
      await client.page.goto('about:blank');
      const record = await clickNewestNotification(worker);
      expect(record.opened).toEqual(['/']);
    });
  });
});

describe('worker and manifest files', () => {
  it('serves the manifest with its members in order and an installable shape', async () => {
    const response = await fetch(`${server.origin}/manifest.webmanifest`);
    expect(response.status).toBe(200);
    const manifest = (await response.json()) as Record<string, unknown>;
    expect(Object.keys(manifest)).toEqual([
      'name',
      'short_name',
      'description',
      'start_url',
      'scope',
      'display',
      'background_color',
      'theme_color',
      'prefer_related_applications',
      'icons',
    ]);
    expect(manifest).toEqual({
      name: 'Tavro Finance',
      short_name: 'Tavro Finance',
      description: 'Internal finance control for Tavro Group Ltd',
      start_url: '/',
      scope: '/',
      display: 'standalone',
      background_color: '#111318',
      theme_color: '#111318',
      prefer_related_applications: false,
      icons: [
        { src: '/icon-192.png', sizes: '192x192', type: 'image/png' },
        { src: '/icon-512.png', sizes: '512x512', type: 'image/png' },
      ],
    });
  });

  it('has the browser read the manifest the page links, with no errors', async () => {
    await withWorkerPage(async (client) => {
      const cdp = await client.context.newCDPSession(client.page);
      const manifest = await cdp.send('Page.getAppManifest', {});
      expect(manifest.url).toBe(`${server.origin}/manifest.webmanifest`);
      expect(manifest.errors).toEqual([]);
      expect(manifest.manifest).toMatchObject({
        name: 'Tavro Finance',
        description: 'Internal finance control for Tavro Group Ltd',
        display: 'kStandalone',
        startUrl: `${server.origin}/`,
        scope: `${server.origin}/`,
        backgroundColor: 'rgba(17,19,24,1)',
        themeColor: 'rgba(17,19,24,1)',
        preferRelatedApplications: false,
        icons: [
          { url: `${server.origin}/icon-192.png`, sizes: '192x192', type: 'image/png' },
          { url: `${server.origin}/icon-512.png`, sizes: '512x512', type: 'image/png' },
        ],
      });
    });
  });

  it('keeps one registration for the whole client, also after a reload', async () => {
    await withWorkerPage(async (client) => {
      await client.page.reload();
      await client.page.waitForFunction(() => navigator.serviceWorker.controller !== null);
      const registrations = await client.page.evaluate(async () =>
        (await navigator.serviceWorker.getRegistrations()).map((r) => ({ scope: r.scope, script: r.active?.scriptURL })),
      );
      expect(registrations).toEqual([{ scope: `${server.origin}/`, script: `${server.origin}/sw.js` }]);
    });
  });
});

describe('worker updates', () => {
  it('puts an open page under a newer worker at once, without a reload', async () => {
    // A private copy of the client, so its worker file can change under a running page.
    const dir = mkdtempSync(join(tmpdir(), 'tavro-sw-update-'));
    const staticDir = join(dir, 'dist');
    cpSync(clientDist(), staticDir, { recursive: true });
    const own = await startServer({ staticDir });
    const client = await openWorkerPage(browser, own.origin);
    try {
      await client.page.evaluate(() => {
        const marked = window as unknown as { controllerChanges: number };
        marked.controllerChanges = 0;
        navigator.serviceWorker.addEventListener('controllerchange', () => (marked.controllerChanges += 1));
      });
      appendFileSync(join(staticDir, 'sw.js'), '\n// newer build\n');
      await client.page.evaluate(async () => {
        const registration = await navigator.serviceWorker.ready;
        await registration.update();
      });
      await client.page.waitForFunction(
        () => (window as unknown as { controllerChanges: number }).controllerChanges === 1,
        undefined,
        { timeout: 15_000 },
      );
      const state = await client.page.evaluate(async () => {
        const registration = await navigator.serviceWorker.ready;
        return {
          waiting: registration.waiting !== null,
          installing: registration.installing !== null,
          controlledByActive: navigator.serviceWorker.controller === registration.active,
        };
      });
      expect(state).toEqual({ waiting: false, installing: false, controlledByActive: true });
      // The newer worker shows pushes too.
      await client.push('after the update');
      await expect.poll(async () => (await client.notifications()).map((n) => n.body), { timeout: 10_000 }).toEqual([
        'after the update',
      ]);
    } finally {
      await client.context.close();
      await own.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
