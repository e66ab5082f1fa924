import { cpSync, mkdtempSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, ConsoleMessage, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { clientDist, launchBrowser, newPage, screenshot, startServer, waitForScreen, type RunningServer } from './support';

// Client start-up in Chromium: the page mounts into #root, and the service
// worker is registered only in a browser, only after "load", and a worker
// that cannot be registered costs one console error and nothing else.

interface StartupRecord {
  loadFired: boolean;
  loadListenersAdded: number;
  registerCalls: { args: string[]; afterLoad: boolean; readyState: string }[];
}

declare global {
  interface Window {
    __startup?: StartupRecord;
  }
}

// Runs before the client's script. It watches "load" listeners and worker
// registrations; with `asShell` it also defines the marker the way the
// desktop shell does.
function instrumentation(asShell: boolean): string {
  return `
    (() => {
      const record = { loadFired: false, loadListenersAdded: 0, registerCalls: [] };
      window.__startup = record;
      window.addEventListener('load', () => { record.loadFired = true; });
      const addListener = window.addEventListener;
      window.addEventListener = function (type, ...rest) {
        if (type === 'load') record.loadListenersAdded += 1;
        return addListener.call(this, type, ...rest);
      };
      if ('serviceWorker' in navigator) {
        const register = ServiceWorkerContainer.prototype.register;
        ServiceWorkerContainer.prototype.register = function (...args) {
          record.registerCalls.push({
            args: args.map(String),
            afterLoad: record.loadFired,
            readyState: document.readyState,
          });
          return register.apply(this, args);
        };
      }
      if (${asShell}) Object.defineProperty(window, '__NATIVE_SHELL__', { value: Object.freeze({}) });
    })();
  `;
}

async function openInstrumented(browser: Browser, origin: string, asShell = false) {
  const { context, page } = await newPage(browser, { baseURL: origin });
  await context.addInitScript(instrumentation(asShell));
  const errors: ConsoleError[] = [];
  page.on('console', (message: ConsoleMessage) => {
    if (message.type() === 'error') errors.push({ text: message.text(), source: message.location().url });
  });
  page.on('pageerror', (error) => errors.push({ text: `page error: ${error.message}`, source: '' }));
  await page.goto('/');
  return { context, page, errors };
}

interface ConsoleError {
  text: string;
  /** The script that wrote it; empty for the browser's own messages. */
  source: string;
}

function startupRecord(page: Page): Promise<StartupRecord> {
  return page.evaluate(() => window.__startup!);
}

function rootChildren(page: Page): Promise<number> {
  return page.evaluate(() => document.getElementById('root')?.childElementCount ?? -1);
}

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

describe('in a browser', () => {
  let server: RunningServer;

  beforeAll(async () => {
    server = await startServer();
  });

  afterAll(async () => {
    await server?.stop();
  });

  it('mounts the client and registers /sw.js with the default scope after "load"', async () => {
    const { context, page, errors } = await openInstrumented(browser, server.origin);
    await waitForScreen(page, 'setup');
    expect(await rootChildren(page)).toBeGreaterThan(0);

    const registration = await page.evaluate(async () => {
      const ready = await navigator.serviceWorker.ready;
      return { scope: ready.scope, script: ready.active?.scriptURL };
    });
    expect(registration).toEqual({ scope: `${server.origin}/`, script: `${server.origin}/sw.js` });

    const record = await startupRecord(page);
    expect(record.loadListenersAdded).toBe(1);
    expect(record.registerCalls).toEqual([{ args: ['/sw.js'], afterLoad: true, readyState: 'complete' }]);
    expect(await page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length)).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('inside the shell (marker present) adds no "load" listener and registers nothing', async () => {
    // The client then talks to the build's finance origin, which is not
    // there; only its start-up matters here.
    const { context, page } = await openInstrumented(browser, server.origin, true);
    await page.waitForFunction(() => (document.getElementById('root')?.childElementCount ?? 0) > 0);
    await page.waitForFunction(() => window.__startup!.loadFired);
    // Time for a registration that should not come.
    await page.waitForTimeout(500);

    const record = await startupRecord(page);
    expect(record.loadListenersAdded).toBe(0);
    expect(record.registerCalls).toEqual([]);
    expect(await page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length)).toBe(0);
    await context.close();
  });
});

describe('with a worker that cannot be registered', () => {
  // A missing file comes back as the page document, whose type Chromium
  // names in an error of its own besides the client's one.
  const cases: { name: string; breakWorker: (dist: string) => void; browserErrors: RegExp[] }[] = [
    {
      name: 'unparseable',
      breakWorker: (dist) => writeFileSync(join(dist, 'sw.js'), 'self.addEventListener(\n'),
      browserErrors: [],
    },
    {
      name: 'missing',
      breakWorker: (dist) => unlinkSync(join(dist, 'sw.js')),
      browserErrors: [/^The script has an unsupported MIME type \('text\/html'\)\.$/],
    },
  ];

  for (const { name, breakWorker, browserErrors } of cases) {
    it(`shows one console error and still mounts (${name} /sw.js)`, async () => {
      const work = mkdtempSync(join(tmpdir(), 'tavro-broken-worker-'));
      const dist = join(work, 'dist');
      cpSync(clientDist(), dist, { recursive: true });
      breakWorker(dist);
      const server = await startServer({ staticDir: dist });
      try {
        const { context, page, errors } = await openInstrumented(browser, server.origin);
        await waitForScreen(page, 'setup');
        await page.waitForFunction(() => window.__startup!.registerCalls.length > 0);
        await expect.poll(() => errors.length, { timeout: 10_000 }).toBeGreaterThan(0);
        // Anything more would arrive in this time.
        await page.waitForTimeout(1000);

        const clientErrors = errors.filter((error) => /\/assets\/index-[^/]+\.js$/.test(error.source));
        expect(clientErrors.map((error) => error.text)).toEqual([
          expect.stringMatching(/^Service worker registration failed: \w*Error: Failed to register a ServiceWorker/),
        ]);
        const others = errors.filter((error) => !clientErrors.includes(error));
        expect(others.map((error) => error.text)).toEqual(browserErrors.map((pattern) => expect.stringMatching(pattern)));
        expect((await startupRecord(page)).registerCalls).toHaveLength(1);
        expect(await page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length)).toBe(0);

        // The client works on: the setup form takes input.
        expect(await rootChildren(page)).toBeGreaterThan(0);
        const deviceName = page.getByRole('textbox', { name: 'Device name' });
        await deviceName.fill('Broken worker browser');
        expect(await deviceName.inputValue()).toBe('Broken worker browser');
        await screenshot(page, `page-startup-${name}-worker`);
        await context.close();
      } finally {
        await server.stop();
        rmSync(work, { recursive: true, force: true });
      }
    });
  }
});
