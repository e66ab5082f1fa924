import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type ServerAccess = typeof import('./serverAccess');

/** Loads the module afresh with the given origin setting and page marker. */
async function load(origin: string | undefined, inShell: boolean): Promise<ServerAccess> {
  vi.resetModules();
  if (origin !== undefined) vi.stubEnv('VITE_FINANCE_ORIGIN', origin);
  vi.stubGlobal('window', inShell ? { __NATIVE_SHELL__: {} } : {});
  return import('./serverAccess');
}

let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  fetchMock = vi.fn();
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
});

describe('where requests go', () => {
  it.each([
    ['a browser', 'https://finance.example.test', false, '/api/health'],
    ['the shell', 'https://finance.example.test', true, 'https://finance.example.test/api/health'],
    ['the shell, setting ending in "/"', 'https://finance.example.test/', true, 'https://finance.example.test/api/health'],
    ['the shell, setting with a port', 'http://localhost:8123', true, 'http://localhost:8123/api/health'],
    ['a browser, setting ending in "/"', 'https://finance.example.test/', false, '/api/health'],
  ])('in %s', async (_name, origin, inShell, expected) => {
    const access = await load(origin, inShell);
    expect(access.isNativeShell()).toBe(inShell);
    expect(access.apiUrl('/api/health')).toBe(expected);
    expect(access.serverBase()).toBe(inShell ? expected.slice(0, -'/api/health'.length) : '');
  });

  it('uses the built-in origin when no setting is given', async () => {
    const access = await load(undefined, true);
    expect(access.apiUrl('/api/health')).toBe('https://finance.tavro.example/api/health');
  });

  it('takes the marker as present whatever its value', async () => {
    vi.resetModules();
    vi.stubGlobal('window', { __NATIVE_SHELL__: undefined });
    const access = await import('./serverAccess');
    expect(access.isNativeShell()).toBe(true);
  });

  it('sees no shell where there is no window', async () => {
    vi.resetModules();
    vi.stubGlobal('window', undefined);
    const access = await import('./serverAccess');
    expect(access.isNativeShell()).toBe(false);
    expect(access.apiUrl('/api/health')).toBe('/api/health');
  });

  it('hands the options to fetch untouched, and none when none are given', async () => {
    const access = await load('https://finance.example.test', true);
    fetchMock.mockResolvedValue(new Response(''));
    const options: RequestInit = { method: 'POST', keepalive: true };
    await access.rawFetch('/api/auth/lock', options);
    await access.rawFetch('/api/health');
    expect(fetchMock.mock.calls[0]).toEqual(['https://finance.example.test/api/auth/lock', options]);
    expect(fetchMock.mock.calls[0][1]).toBe(options);
    expect(fetchMock.mock.calls[1]).toEqual(['https://finance.example.test/api/health']);
  });

  it('resolves with refusals and rejects with the platform error when no response arrives', async () => {
    const access = await load(undefined, false);
    fetchMock.mockResolvedValueOnce(new Response('', { status: 503 }));
    expect((await access.rawFetch('/api/health')).status).toBe(503);
    const offline = new TypeError('Failed to fetch');
    fetchMock.mockRejectedValueOnce(offline);
    await expect(access.rawFetch('/api/health')).rejects.toBe(offline);
  });
});

interface BodyCase {
  name: string;
  status: number;
  body: string;
  /** Expected parsed object, or the expected error message of requestJson / passkeyJson. */
  result?: object;
  finance?: string;
  passkey?: string;
}

const html502 = '<!doctype html><html><body><h1>502 Bad Gateway</h1></body></html>';

const bodyCases: BodyCase[] = [
  { name: '200 with an object', status: 200, body: '{"a":1,"b":[2]}', result: { a: 1, b: [2] } },
  { name: '200 with an empty body', status: 200, body: '', result: {} },
  { name: '201 with an HTML page', status: 201, body: html502, result: {} },
  { name: '204 with no body', status: 204, body: '', result: {} },
  { name: '200 with cut-off JSON', status: 200, body: '{"a":', result: {} },
  { name: '200 with a JSON list', status: 200, body: '[1,2]', result: {} },
  { name: '299 with an object', status: 299, body: '{"ok":true}', result: { ok: true } },
  { name: '300 with an object', status: 300, body: '{"ok":true}', finance: 'Request failed (300)', passkey: 'Passkey request failed.' },
  { name: '400 with a detail', status: 400, body: '{"detail":"Pairing code is not valid."}',
    finance: 'Pairing code is not valid.', passkey: 'Pairing code is not valid.' },
  { name: '401 with a detail kept exactly, spaces and all', status: 401, body: '{"detail":"  Locked: unlock with your passkey.  "}',
    finance: '  Locked: unlock with your passkey.  ', passkey: '  Locked: unlock with your passkey.  ' },
  { name: '403 with an empty detail', status: 403, body: '{"detail":""}', finance: 'Request failed (403)', passkey: 'Passkey request failed.' },
  { name: '404 with no detail', status: 404, body: '{"error":"nope"}', finance: 'Request failed (404)', passkey: 'Passkey request failed.' },
  { name: '500 with an empty body', status: 500, body: '', finance: 'Request failed (500)', passkey: 'Passkey request failed.' },
  { name: '502 with an HTML page', status: 502, body: html502, finance: 'Request failed (502)', passkey: 'Passkey request failed.' },
  { name: '422 with a list of validation errors', status: 422,
    body: JSON.stringify({ detail: [
      { loc: ['body', 'pairing_code'], msg: 'field required', type: 'missing' },
      { loc: ['body', 'device_name'], msg: 'String should have\nat least 1 character', type: 'too_short' },
    ] }),
    finance: 'body.pairing_code: field required; body.device_name: String should have at least 1 character',
    passkey: 'body.pairing_code: field required; body.device_name: String should have at least 1 character' },
  { name: '422 with a list of texts', status: 422, body: '{"detail":["first","second"]}',
    finance: 'first; second', passkey: 'first; second' },
  { name: '409 with an object detail', status: 409, body: '{"detail":{"message":"Already enrolled"}}',
    finance: 'Already enrolled', passkey: 'Already enrolled' },
  { name: '409 with an object detail without a message', status: 409, body: '{"detail":{"code":7}}',
    finance: '{"code":7}', passkey: '{"code":7}' },
  { name: '400 with a number detail', status: 400, body: '{"detail":42}', finance: '42', passkey: '42' },
  { name: '400 with a null detail', status: 400, body: '{"detail":null}', finance: 'Request failed (400)', passkey: 'Passkey request failed.' },
  { name: '400 with an empty list detail', status: 400, body: '{"detail":[]}', finance: 'Request failed (400)', passkey: 'Passkey request failed.' },
];

describe('requestJson and passkeyJson over status and body', () => {
  it.each(bodyCases)('$name', async ({ status, body, result, finance, passkey }) => {
    const access = await load(undefined, false);
    const respond = () => new Response(status === 204 ? null : body, { status });

    fetchMock.mockResolvedValueOnce(respond());
    const viaRequest = access.requestJson('/api/finance/dashboard');
    const viaPasskey = access.passkeyJson(respond());
    if (result) {
      await expect(viaRequest).resolves.toEqual(result);
      await expect(viaPasskey).resolves.toEqual(result);
    } else {
      await expect(viaRequest).rejects.toThrow(new Error(finance));
      await expect(viaPasskey).rejects.toThrow(new Error(passkey));
      const error = await access.passkeyJson(respond()).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(Error);
      expect((error as Error).message).toBe(passkey);
    }
  });

  it('puts the caller options over credentials "include" and cache "no-store"', async () => {
    const access = await load(undefined, false);
    fetchMock.mockImplementation(async () => new Response('{}'));
    await access.requestJson('/api/x');
    await access.requestJson('/api/y', { method: 'POST', cache: 'reload' });
    expect(fetchMock.mock.calls[0]).toEqual(['/api/x', { credentials: 'include', cache: 'no-store' }]);
    expect(fetchMock.mock.calls[1]).toEqual(['/api/y', { credentials: 'include', cache: 'reload', method: 'POST' }]);
  });

  it('lets a network failure through unchanged', async () => {
    const access = await load(undefined, false);
    const offline = new TypeError('Failed to fetch');
    fetchMock.mockRejectedValue(offline);
    await expect(access.requestJson('/api/finance/dashboard')).rejects.toBe(offline);
  });
});

describe('financeApi', () => {
  const jsonHeaders = { 'Content-Type': 'application/json' };
  const base = { credentials: 'include', cache: 'no-store' };
  type Call = (api: ServerAccess['financeApi']) => Promise<unknown>;
  const calls: [string, Call, string, Record<string, unknown>][] = [
    ['dashboard', (api) => api.dashboard(), '/api/finance/dashboard', base],
    ['categories', (api) => api.categories(), '/api/finance/categories', base],
    ['review', (api) => api.review(), '/api/finance/transactions/review', base],
    ['classify', (api) => api.classify('tx 7/a', 12, true), '/api/finance/transactions/tx 7/a/classify',
      { ...base, method: 'POST', headers: jsonHeaders, body: '{"category_id":12,"remember_counterparty":true}' }],
    ['classify without remembering', (api) => api.classify(31, 'c-2', false), '/api/finance/transactions/31/classify',
      { ...base, method: 'POST', headers: jsonHeaders, body: '{"category_id":"c-2","remember_counterparty":false}' }],
    ['syncStarling', (api) => api.syncStarling(), '/api/finance/starling/sync', { ...base, method: 'POST' }],
    ['pnl', (api) => api.pnl(), '/api/finance/reports/profit-and-loss', base],
    ['trialBalance', (api) => api.trialBalance(), '/api/finance/reports/trial-balance', base],
    ['balanceSheet', (api) => api.balanceSheet(), '/api/finance/reports/balance-sheet', base],
  ];

  it.each(calls)('%s sends its request with the finance options', async (_name, call, path, options) => {
    const access = await load('https://finance.example.test/', true);
    fetchMock.mockResolvedValue(new Response('{"done":true}'));
    await expect(call(access.financeApi)).resolves.toEqual({ done: true });
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(fetchMock.mock.calls[0]).toEqual([`https://finance.example.test${path}`, options]);
  });

  it('uploadDocument sends one multipart part named "file" and leaves Content-Type to the platform', async () => {
    const access = await load(undefined, false);
    fetchMock.mockResolvedValue(new Response('{}'));
    const file = new File(['%PDF-1.4 receipt'], 'receipt.pdf', { type: 'application/pdf' });
    await access.financeApi.uploadDocument('tx-9', file);
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toBe('/api/finance/documents/bank-transaction/tx-9');
    expect(init).toMatchObject({ method: 'POST', credentials: 'include', cache: 'no-store' });
    expect(init.headers).toBeUndefined();
    const form = init.body as FormData;
    expect(form).toBeInstanceOf(FormData);
    expect([...form.keys()]).toEqual(['file']);
    const sent = form.get('file') as File;
    expect(sent.name).toBe('receipt.pdf');
    expect(await sent.text()).toBe('%PDF-1.4 receipt');
    // The platform writes the boundary when it turns the form into a body.
    const encoded = new Request('http://localhost/', { method: 'POST', body: form });
    expect(encoded.headers.get('content-type')).toMatch(/^multipart\/form-data; boundary=/);
  });

  it('fails with the server detail of a refused finance call', async () => {
    const access = await load(undefined, false);
    fetchMock.mockResolvedValue(new Response('{"detail":"Unknown category."}', { status: 400 }));
    await expect(access.financeApi.classify(1, 99, false)).rejects.toThrow(new Error('Unknown category.'));
  });
});
