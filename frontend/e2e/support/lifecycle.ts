import type { Page } from 'playwright-core';
import { cdpSession } from './browser';

// Page lifecycle triggers. Playwright normally pretends every page has the
// focus; useRealFocus turns that off so that minimising the window makes the
// page lose the focus for real.

export async function useRealFocus(page: Page): Promise<void> {
  const cdp = await cdpSession(page);
  await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
  await page.bringToFront();
}

async function setWindowState(page: Page, windowState: 'minimized' | 'normal'): Promise<void> {
  const cdp = await cdpSession(page);
  const { windowId } = await cdp.send('Browser.getWindowForTarget');
  await cdp.send('Browser.setWindowBounds', { windowId, bounds: { windowState } });
}

/** Minimises the page's window: the window itself gets a real "blur" (needs useRealFocus). */
export async function blurWindow(page: Page): Promise<void> {
  await setWindowState(page, 'minimized');
  await page.waitForFunction(() => !document.hasFocus());
}

/** Restores the window and gives it the focus back. */
export async function restoreWindow(page: Page): Promise<void> {
  await setWindowState(page, 'normal');
  await page.bringToFront();
  await page.waitForFunction(() => document.hasFocus());
}

/**
 * Headless Chromium never hides a page, so the page's visibility is set from
 * inside and the platform's "visibilitychange" event is fired at the document.
 */
export async function setPageVisibility(page: Page, state: 'hidden' | 'visible'): Promise<void> {
  await page.evaluate((visibility) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => visibility !== 'visible' });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

/** Fires "pagehide" at the window without leaving the page (leaving it for real is page.goto). */
export async function firePageHide(page: Page): Promise<void> {
  await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
}
