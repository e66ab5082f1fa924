import { render } from 'preact';
import { afterEach, beforeEach, vi } from 'vitest';
import { ClientStore, initialClientState, type ClientState } from './clientState';

// A stand-in for the platform fetch used by the main screen's unit tests.
// Answers are looked up by "METHOD /path"; a route may also hold a deferred
// answer so a test can see which requests are in flight at the same time.

export type Answer = { status?: number; body?: unknown; text?: string } | Error;

export interface Deferred {
  promise: Promise<Answer>;
  resolve: (answer: Answer) => void;
}

export function deferred(): Deferred {
  let resolve!: (answer: Answer) => void;
  const promise = new Promise<Answer>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

export interface SeenRequest {
  method: string;
  path: string;
  init: RequestInit | undefined;
}

export class FakeServer {
  readonly routes = new Map<string, Answer | (() => Answer | Promise<Answer>)>();
  readonly requests: SeenRequest[] = [];

  on(route: string, answer: Answer | (() => Answer | Promise<Answer>)): this {
    this.routes.set(route, answer);
    return this;
  }

  paths(): string[] {
    return this.requests.map((request) => `${request.method} ${request.path}`);
  }

  readonly fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const path = String(input);
    const method = (init?.method ?? 'GET').toUpperCase();
    this.requests.push({ method, path, init });
    const route = this.routes.get(`${method} ${path}`);
    if (route === undefined) return new Response(JSON.stringify({ detail: `no route ${method} ${path}` }), { status: 404 });
    const answer = typeof route === 'function' ? await route() : route;
    if (answer instanceof Error) throw answer;
    const text = answer.text ?? (answer.body === undefined ? '' : JSON.stringify(answer.body));
    return new Response(text, { status: answer.status ?? 200 });
  };

  install(): this {
    vi.stubGlobal('fetch', this.fetch);
    return this;
  }
}

export function openStore(patch: Partial<ClientState> = {}): ClientStore {
  const store = new ClientStore({ ...initialClientState('Test laptop', '0123abcd-4567-4890-abcd-ef0123456789'), gateState: 'open', ...patch });
  return store;
}

/** Lets pending promise chains and Preact's deferred renders run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await new Promise((done) => setTimeout(done, 0));
}

/**
 * A fresh element in the document for every test of the calling file; after
 * each test it is emptied and removed and the stubbed globals are restored.
 */
export function useMountPoint(): () => HTMLElement {
  let container: HTMLElement;
  beforeEach(() => {
    container = document.createElement('div');
    document.body.append(container);
  });
  afterEach(() => {
    render(null, container);
    container.remove();
    vi.unstubAllGlobals();
  });
  return () => container;
}
