import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';

// Runs the real public/sw.js in a worker-like global made of plain objects,
// then feeds it the events a browser would send.

const SOURCE = readFileSync(new URL('../public/sw.js', import.meta.url), 'utf8');

interface Shown {
  title: string;
  options: { body: string; icon: string; badge: string; tag: string; data: { url: string } };
}

interface FakeWindow {
  id: string;
  navigate?: (url: string) => Promise<unknown>;
  focus?: () => Promise<unknown>;
}

class FakeEvent {
  readonly waits: Promise<unknown>[] = [];
  constructor(readonly props: Record<string, unknown> = {}) {
    Object.assign(this, props);
  }
  waitUntil(promise: Promise<unknown>): void {
    this.waits.push(promise);
  }
  settled(): Promise<unknown[]> {
    return Promise.all(this.waits);
  }
}

function loadWorker(windows: FakeWindow[] = []) {
  const listeners = new Map<string, ((event: FakeEvent) => void)[]>();
  const shown: Shown[] = [];
  const calls: string[] = [];
  const matchAllOptions: unknown[] = [];
  const worker = {
    addEventListener(type: string, listener: (event: FakeEvent) => void) {
      listeners.set(type, [...(listeners.get(type) ?? []), listener]);
    },
    skipWaiting: async () => void calls.push('skipWaiting'),
    clients: {
      claim: async () => void calls.push('claim'),
      matchAll: async (options: unknown) => {
        matchAllOptions.push(options);
        return windows;
      },
      openWindow: async (url: string) => void calls.push(`openWindow ${url}`),
    },
    registration: {
      showNotification: async (title: string, options: Shown['options']) => void shown.push({ title, options }),
    },
  };
  runInNewContext(SOURCE, { self: worker, console });

  async function dispatch(type: string, props: Record<string, unknown> = {}): Promise<FakeEvent> {
    const event = new FakeEvent(props);
    for (const listener of listeners.get(type) ?? []) listener(event);
    await event.settled();
    return event;
  }
  return { listeners, shown, calls, matchAllOptions, dispatch };
}

function pushData(text: string) {
  return {
    text: () => text,
    json: () => JSON.parse(text) as unknown,
  };
}

describe('service worker events', () => {
  it('listens to exactly install, activate, push and notificationclick (no fetch)', () => {
    const { listeners } = loadWorker();
    expect([...listeners.keys()].sort()).toEqual(['activate', 'install', 'notificationclick', 'push']);
    for (const handlers of listeners.values()) expect(handlers).toHaveLength(1);
  });

  it('skips waiting on install and keeps activate open until every client is claimed', async () => {
    const worker = loadWorker();
    const install = await worker.dispatch('install');
    expect(worker.calls).toEqual(['skipWaiting']);
    expect(install.waits).toHaveLength(1);
    const activate = await worker.dispatch('activate');
    expect(worker.calls).toEqual(['skipWaiting', 'claim']);
    expect(activate.waits).toHaveLength(1);
  });
});

describe('push', () => {
  const defaults = { title: 'Tavro Finance', body: 'Open Tavro Finance to review.', url: '/', tag: 'tavro-finance' };
  const cases: [string, string | null, Partial<typeof defaults>][] = [
    ['no data', null, {}],
    ['empty data', '', {}],
    ['plain text', 'Bank sync finished', { body: 'Bank sync finished' }],
    ['text that only starts like JSON', '{"title": "cut', { body: '{"title": "cut' }],
    ['JSON with only a title', '{"title":"3 to review"}', { title: '3 to review' }],
    [
      'JSON with every member',
      '{"title":"VAT","body":"Threshold near","url":"/?tab=dashboard","tag":"vat-watch"}',
      { title: 'VAT', body: 'Threshold near', url: '/?tab=dashboard', tag: 'vat-watch' },
    ],
    ['JSON with url and tag', '{"url":"/review","tag":"review-1"}', { url: '/review', tag: 'review-1' }],
    ['unknown members are ignored', '{"body":"x","icon":"/evil.png","data":{"url":"/y"}}', { body: 'x' }],
    ['an empty url falls back to "/"', '{"url":""}', {}],
    ['a JSON number has no members', '42', {}],
    ['a JSON text has no members', '"hello"', {}],
    ['a JSON list has no members', '["title"]', {}],
    ['JSON null has no members', 'null', {}],
  ];

  it.each(cases)('%s', async (_name, data, expected) => {
    const worker = loadWorker();
    const event = await worker.dispatch('push', { data: data === null ? null : pushData(data) });
    expect(event.waits).toHaveLength(1);
    const want = { ...defaults, ...expected };
    expect(worker.shown).toEqual([
      {
        title: want.title,
        options: { body: want.body, icon: '/icon-192.png', badge: '/icon-192.png', tag: want.tag, data: { url: want.url } },
      },
    ]);
  });
});

describe('notificationclick', () => {
  function clickEvent(data: unknown) {
    const closed: boolean[] = [];
    return { closed, props: { notification: { data, close: () => closed.push(true) } } };
  }

  function window_(id: string, log: string[], focusable = true): FakeWindow {
    const client: FakeWindow = {
      id,
      // The navigation never finishes: the handler must not wait for it.
      navigate: (url) => {
        log.push(`${id} navigate ${url}`);
        return new Promise(() => {});
      },
    };
    if (focusable) client.focus = async () => void log.push(`${id} focus`);
    return client;
  }

  it.each([
    ['the notification address', { url: '/review' }, '/review'],
    ['"/" without data', null, '/'],
    ['"/" for an empty address', { url: '' }, '/'],
  ])('navigates and focuses the first focusable window, to %s', async (_name, data, url) => {
    const log: string[] = [];
    const worker = loadWorker([window_('a', log, false), window_('b', log), window_('c', log)]);
    const click = clickEvent(data);
    const event = await worker.dispatch('notificationclick', click.props);
    expect(click.closed).toEqual([true]);
    expect(event.waits).toHaveLength(1);
    expect(log).toEqual([`b navigate ${url}`, 'b focus']);
    expect(worker.calls).toEqual([]);
    expect(worker.matchAllOptions).toEqual([{ type: 'window', includeUncontrolled: true }]);
  });

  it.each([
    ['no window is open', [] as string[]],
    ['no window can take focus', ['a']],
  ])('opens a window at the address when %s', async (_name, ids) => {
    const log: string[] = [];
    const worker = loadWorker(ids.map((id) => window_(id, log, false)));
    const click = clickEvent({ url: '/reports' });
    await worker.dispatch('notificationclick', click.props);
    expect(click.closed).toEqual([true]);
    expect(worker.calls).toEqual(['openWindow /reports']);
    expect(log).toEqual([]);
  });
});
