// Shared helpers of the browser end-to-end tests. A typical file:
//
//   let browser: Browser; let server: RunningServer;
//   beforeAll(async () => { server = await startServer(); browser = await launchBrowser(); });
//   afterAll(async () => { await browser?.close(); await server?.stop(); });
//   it('...', async () => {
//     const { context, page } = await openClient(browser, server);
//     await enrolAndOpen(page, { pairingCode: server.pairingCode });
//     ...
//     expect(financeRequestsWhileLocked(server.requests())).toEqual([]);
//     await context.close();
//   });
export * from './accessibilityAudit';
export * from './authenticator';
export * from './browser';
export * from './build';
export * from './fixture';
export * from './gatePage';
export * from './lifecycle';
export * from './paths';
export * from './requestLog';
export * from './screenshot';
export * from './server';
export * from './staticServer';
export * from './storedFiles';
