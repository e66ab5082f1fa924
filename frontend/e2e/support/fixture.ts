import type { Browser, BrowserContext, Page } from 'playwright-core';
import { addVirtualAuthenticator, type VirtualAuthenticator } from './authenticator';
import { newPage } from './browser';
import type { RunningServer } from './server';

export interface ClientPage {
  context: BrowserContext;
  page: Page;
  authenticator: VirtualAuthenticator;
}

/**
 * A fresh browser context with a virtual authenticator, showing the client
 * that the server serves. Close it with context.close().
 */
export async function openClient(browser: Browser, server: RunningServer, path = '/'): Promise<ClientPage> {
  const { context, page } = await newPage(browser, { baseURL: server.origin });
  const authenticator = await addVirtualAuthenticator(page);
  await page.goto(path);
  return { context, page, authenticator };
}
