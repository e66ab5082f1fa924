import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { gateScreens, launchBrowser, screenshot, setPageVisibility, unlock } from './support';
import { openFakeClient, sampleBooks, stopClientFiles, type FakeClient } from './mainFakeServer';
import { columnCount, mainPage } from './mainPage';

// The stylesheet in real Chromium: column counts at the breakpoints, the
// places where precedence decides, screenshots of each view at four widths,
// and the gate screens covering everything.

let browser: Browser;
let client: FakeClient;
let page: Page;

beforeAll(async () => {
  browser = await launchBrowser();
  client = await openFakeClient(browser, sampleBooks(), { width: 1000 });
  page = client.page;
});

afterAll(async () => {
  await client?.close();
  await browser?.close();
  await stopClientFiles();
});

async function show(view: 'Dashboard' | 'Review' | 'Reports') {
  const main = mainPage(page);
  await main.tab(view).click();
  await page.locator('nav.nav > button.active').filter({ hasText: view }).waitFor();
  if (view === 'Review') await main.reviewCards.first().waitFor();
}

const css = (selector: string, property: string) =>
  page.locator(selector).first().evaluate((el, name) => getComputedStyle(el).getPropertyValue(name), property);

describe.each([
  // width, metric columns, card columns, category columns, metric figure size
  [1000, 4, 2, 3, '25px'],
  [750, 2, 2, 2, '25px'],
  [650, 2, 1, 2, '25px'],
  [400, 2, 1, 1, '21px'],
])('at %i pixels wide', (width, metricColumns, cardColumns, categoryColumns, figureSize) => {
  beforeAll(async () => {
    await page.setViewportSize({ width, height: 900 });
  });

  it('lays out the dashboard and takes its picture', async () => {
    await show('Dashboard');
    expect(await columnCount(page.locator('section.metric-grid'))).toBe(metricColumns);
    expect(await columnCount(page.locator('section.grid'))).toBe(cardColumns);
    expect(await css('.metric strong', 'font-size')).toBe(figureSize);
    await screenshot(page, `style-dashboard-${width}`);
  });

  it('lays out the review list and takes its picture', async () => {
    await show('Review');
    expect(await columnCount(page.locator('.category-grid'))).toBe(categoryColumns);
    // Each signed amount stays on one line, sign included.
    const lines = await page.locator('.transaction-head > strong').evaluateAll((amounts) =>
      amounts.map((amount) => {
        const range = document.createRange();
        range.selectNodeContents(amount);
        return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
      }),
    );
    expect(lines.every((count) => count === 1)).toBe(true);
    await page.locator('article.transaction details').first().evaluate((d) => ((d as HTMLDetailsElement).open = true));
    await screenshot(page, `style-review-${width}`);
  });

  it('lays out the reports and takes its picture', async () => {
    await show('Reports');
    const grid = mainPage(page).reportsGrid;
    expect(await columnCount(grid)).toBe(cardColumns);
    // The trial balance spans the whole grid whatever the column count.
    const [gridBox, wideBox] = await Promise.all([grid.boundingBox(), grid.locator('.card.wide').boundingBox()]);
    expect(wideBox!.width).toBeCloseTo(gridBox!.width, 0);
    expect(await columnCount(grid.locator('.report-row'))).toBe(3);
    await screenshot(page, `style-reports-${width}`);
  });
});

describe('frame and precedence', () => {
  beforeAll(async () => {
    await page.setViewportSize({ width: 1000, height: 900 });
    await show('Dashboard');
  });

  it('centres a 980 pixel frame at 1000 pixels', async () => {
    const box = await page.locator('main.shell').boundingBox();
    expect(box!.width).toBe(980);
    expect(box!.x).toBe(10);
  });

  it('keeps the page at least 320 pixels wide and scrolls the tabs sideways rather than wrapping', async () => {
    await page.setViewportSize({ width: 240, height: 700 });
    expect(await page.evaluate(() => document.body.getBoundingClientRect().width)).toBe(320);
    const tabs = await page.locator('nav.nav > button').evaluateAll((buttons) => buttons.map((b) => (b as HTMLElement).offsetTop));
    expect(new Set(tabs).size).toBe(1);
    const nav = await page.locator('nav.nav').evaluate((n) => ({ scroll: n.scrollWidth, client: n.clientWidth, overflow: getComputedStyle(n).overflowX }));
    expect(nav.overflow).toBe('auto');
    expect(nav.scroll).toBeGreaterThan(nav.client);
    await page.setViewportSize({ width: 1000, height: 900 });
  });

  it('changes the plain button only where a class says so', async () => {
    const look = (selector: string) =>
      page.locator(selector).first().evaluate((el) => {
        const s = getComputedStyle(el);
        return { bg: s.backgroundColor, color: s.color, weight: s.fontWeight, radius: s.borderRadius, border: s.borderTopWidth, padding: s.padding, display: s.display };
      });
    expect(await look('button.compact')).toMatchObject({ bg: 'rgb(244, 246, 250)', color: 'rgb(17, 19, 24)', weight: '700', radius: '10px', padding: '9px 12px' });
    expect(await page.locator('button.compact').first().evaluate((b) => b.getBoundingClientRect().width)).toBeLessThan(200);
    expect(await look('nav.nav button:not(.active)')).toMatchObject({ bg: 'rgb(23, 27, 34)', color: 'rgb(191, 198, 210)', border: '1px', radius: '10px', padding: '12px 16px' });
    expect(await look('nav.nav button.active')).toMatchObject({ bg: 'rgb(244, 246, 250)', color: 'rgb(17, 19, 24)' });
    await show('Review');
    expect(await look('button.category-button')).toMatchObject({ bg: 'rgb(26, 31, 39)', color: 'rgb(233, 237, 244)', weight: '600', border: '1px', radius: '10px', padding: '12px 16px' });
    const label = await page.locator('label.file-label').first().evaluate((el) => {
      // Inside the flex row its display is blockified; a copy outside shows the rule's own value.
      const copy = el.cloneNode(true) as HTMLElement;
      document.body.append(copy);
      const s = getComputedStyle(copy);
      // The input is out of sight but not out of the keyboard's reach: one clipped pixel, not "display: none".
      const input = getComputedStyle(copy.querySelector('input')!);
      const hidden = { display: input.display, position: input.position, width: input.width, height: input.height, clipPath: input.clipPath };
      const look = { display: s.display, margin: s.margin, color: s.color, size: s.fontSize, input: hidden };
      copy.remove();
      return look;
    });
    expect(label).toEqual({
      display: 'inline-flex',
      margin: '0px',
      color: 'rgb(233, 237, 244)',
      size: '13px',
      input: { display: 'block', position: 'absolute', width: '1px', height: '1px', clipPath: 'inset(50%)' },
    });
    expect(await css('.positive', 'color')).toBe('rgb(217, 247, 228)');
    expect(await css('.negative', 'color')).toBe('rgb(255, 218, 218)');
  });

  it('keeps the divider of a last row that scheduled changes follow', async () => {
    await show('Dashboard');
    const lastRowBorder = (title: string) =>
      mainPage(page).card(title).locator('.kv').last().evaluate((row) => getComputedStyle(row).borderBottomWidth);
    expect(await lastRowBorder('Company')).toBe('1px');
    expect(await lastRowBorder('Storage')).toBe('0px');
  });
});

describe('gate screens', () => {
  it('cover everything, even an element stacked just below the top', async () => {
    await page.setViewportSize({ width: 1000, height: 700 });
    await setPageVisibility(page, 'hidden');
    await setPageVisibility(page, 'visible');
    const gate = gateScreens(page);
    await gate.locked.waitFor();
    const covered = await page.evaluate(() => {
      const intruder = document.createElement('div');
      intruder.id = 'intruder';
      intruder.style.cssText = 'position:fixed;inset:0;z-index:2147483646;background:red';
      document.body.append(intruder);
      const points = [[1, 1], [500, 350], [998, 698], [2, 690]];
      const onGate = points.every(([x, y]) => document.elementFromPoint(x, y)?.closest('.security-gate') !== null);
      const gateElement = document.querySelector('.security-gate')!;
      const box = gateElement.getBoundingClientRect();
      const style = getComputedStyle(gateElement);
      intruder.remove();
      return { onGate, box: [box.x, box.y, box.width, box.height], zIndex: style.zIndex, bg: style.backgroundColor, position: style.position };
    });
    expect(covered).toEqual({ onGate: true, box: [0, 0, 1000, 700], zIndex: '2147483647', bg: 'rgb(0, 0, 0)', position: 'fixed' });
    await screenshot(page, 'style-locked-1000');
    await unlock(page);
  });

  it('give the setup message the paragraph look', async () => {
    const setupClient = await openFakeClient(browser, sampleBooks(), { width: 400, open: false });
    try {
      const gate = gateScreens(setupClient.page);
      await gate.deviceName.fill('   ');
      await gate.createButton.click();
      await gate.setupMessage.waitFor();
      const look = await gate.setupMessage.evaluate((p) => {
        const s = getComputedStyle(p);
        return { color: s.color, size: s.fontSize, lineHeight: s.lineHeight };
      });
      expect(look).toEqual({ color: 'rgb(183, 189, 199)', size: '13px', lineHeight: '19.5px' });
      const card = await setupClient.page.locator('.gate-card').boundingBox();
      expect(card!.width).toBe(400 - 2 * 18);
      await screenshot(setupClient.page, 'style-setup-400');
    } finally {
      await setupClient.close();
    }
  });
});
