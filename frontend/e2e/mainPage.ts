import type { Locator, Page } from 'playwright-core';

// Page model of the open main screen.

export interface MainPage {
  shell: Locator;
  notice: Locator;
  statusPill: Locator;
  tabs: Locator;
  tab(name: 'Dashboard' | 'Review' | 'Reports' | 'Device'): Locator;
  metrics: Locator;
  syncButton: Locator;
  reviewCards: Locator;
  reportsGrid: Locator;
  /** The card whose h3 reads the title exactly. */
  card(title: string): Locator;
}

export function mainPage(page: Page): MainPage {
  const shell = page.locator('main.shell');
  const tabs = shell.locator('nav.nav > button');
  return {
    shell,
    notice: shell.locator('div.notice'),
    statusPill: shell.locator('header div.status'),
    tabs,
    tab: (name) => tabs.filter({ hasText: new RegExp(`^${name}\\b`) }),
    metrics: shell.locator('section.metric-grid > article.metric'),
    syncButton: shell.getByRole('button', { name: 'Sync Starling' }),
    reviewCards: shell.locator('section.review-list > article.transaction'),
    reportsGrid: shell.locator('section.grid').filter({ has: page.locator('h3', { hasText: 'Trial Balance' }) }),
    card: (title) => shell.locator('.card').filter({ has: page.locator('h3').getByText(title, { exact: true }) }),
  };
}

/** [label, value] of every key-value row of a card. */
export async function rowsOf(card: Locator): Promise<string[][]> {
  return card.locator('.kv').evaluateAll((rows) =>
    rows.map((row) => [row.children[0]?.textContent ?? '', row.children[1]?.textContent ?? '']),
  );
}

/** [span, strong, small] texts of the four metric tiles. */
export async function metricTexts(page: Page): Promise<string[][]> {
  return mainPage(page).metrics.evaluateAll((tiles) =>
    tiles.map((tile) => [...tile.children].map((child) => child.textContent ?? '')),
  );
}

/** Number of columns a grid container lays out, from its computed track list. */
export async function columnCount(locator: Locator): Promise<number> {
  return locator.first().evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').filter(Boolean).length);
}

/** Locks the client the way a hidden page does, then unlocks it: every reopening reloads the books. */
export async function lockAndUnlock(page: Page): Promise<void> {
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
  });
  const unlockButton = page.locator('main.security-gate.pure-black button.privacy-unlock');
  await unlockButton.waitFor();
  await unlockButton.click();
  await page.locator('main.shell').waitFor();
}

const REFRESH_PATHS = ['/api/finance/dashboard', '/api/finance/transactions/review', '/api/finance/categories'];

/**
 * Resolves once the three answers of the next refresh have reached the page
 * and the screen has had two frames to take them. Call before triggering it.
 */
export function nextRefresh(page: Page): Promise<void> {
  const answers = REFRESH_PATHS.map((path) => page.waitForResponse((response) => new URL(response.url()).pathname === path));
  return Promise.all(answers).then(() => settleFrames(page));
}

export function settleFrames(page: Page): Promise<void> {
  return page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
}

/** The server's own answer, fetched with the page's cookies. */
export async function api(page: Page, path: string, method: 'GET' | 'POST' = 'GET', data?: unknown): Promise<Record<string, any>> {
  const response = await page.request.fetch(path, { method, data });
  if (!response.ok()) throw new Error(`${method} ${path} answered ${response.status()}: ${await response.text()}`);
  return (await response.json()) as Record<string, any>;
}
