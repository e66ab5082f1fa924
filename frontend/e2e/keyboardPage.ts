import type { Page } from 'playwright-core';

// The keyboard's view of a page: what has the focus, how it shows, and
// moving it with Tab and Shift+Tab alone.

export interface Focus {
  /** "button:Sync Starling", "input:Device name", "file:Attach receipt/document", "summary:…", or "body". */
  name: string;
  /** Index of the review card that holds the control, or -1. */
  card: number;
  /** Box of what shows the focus (the control, or the label of the hidden file input), in page coordinates. */
  box: { x: number; y: number; width: number; height: number };
  /** Whether that box shows the focus: a ring of at least 2px, or the focused field's border. */
  shown: boolean;
  /**
   * The lower contrast ratio of the ring's colour against the control's own
   * background and against the background behind the ring (Infinity without a ring).
   */
  ringContrast: number;
  /** Whether that box lies inside the window. */
  inView: boolean;
  /** Whether the control is the last one that Tab reaches in the page. */
  last: boolean;
}

export function focusNow(page: Page): Promise<Focus> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return { name: 'body', card: -1, box: { x: 0, y: 0, width: 0, height: 0 }, shown: false, ringContrast: Infinity, inView: true, last: false };
    const input = el instanceof HTMLInputElement ? el : null;
    const labelText = input?.labels?.[0]?.textContent?.trim() ?? '';
    const kind = input ? (input.type === 'file' ? 'file' : 'input') : el.tagName.toLowerCase();
    const name = `${kind}:${input ? labelText : (el.textContent ?? '').trim()}`;
    const indicator = input?.type === 'file' ? input.labels![0] : el;
    const style = getComputedStyle(indicator);
    const ring = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
    // Text fields keep their own indicator: the lighter border of the visual style.
    const border = kind === 'input' && style.borderTopColor === 'rgb(122, 133, 149)';
    // WCAG relative luminance of an opaque "rgb(r, g, b)" colour, null when (partly) transparent.
    const luminance = (color: string): number | null => {
      const parts = color.match(/[\d.]+/g)?.map(Number) ?? [];
      if (parts.length < 3 || (parts.length > 3 && parts[3] < 1)) return null;
      const [r, g, b] = parts.slice(0, 3).map((c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const behind = (from: Element | null): number => {
      for (let node = from; node; node = node.parentElement) {
        const found = luminance(getComputedStyle(node).backgroundColor);
        if (found !== null) return found;
      }
      return luminance(getComputedStyle(document.documentElement).backgroundColor) ?? 1;
    };
    const ratio = (a: number, b: number): number => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    const ringLuminance = ring ? luminance(style.outlineColor) : null;
    const ringContrast = ringLuminance === null ? Infinity
      : Math.min(ratio(ringLuminance, behind(indicator)), ratio(ringLuminance, behind(indicator.parentElement)));
    const rect = indicator.getBoundingClientRect();
    const tabbable = [...document.querySelectorAll('button:enabled, input:enabled, summary, [tabindex]')].filter(
      // The content of a closed details block is laid out but not rendered: checkVisibility tells.
      (control) => control.checkVisibility() && (control as HTMLElement).tabIndex >= 0,
    );
    const cards = [...document.querySelectorAll('article.transaction')];
    const card = el.closest('article.transaction');
    return {
      name,
      card: card ? cards.indexOf(card) : -1,
      box: { x: rect.x + scrollX, y: rect.y + scrollY, width: rect.width, height: rect.height },
      shown: ring || border,
      ringContrast,
      inView: rect.top >= 0 && rect.left >= 0 && rect.bottom <= innerHeight && rect.right <= innerWidth,
      last: tabbable.at(-1) === el,
    };
  });
}

export type FocusTest = string | RegExp | ((focus: Focus) => boolean);

function matches(focus: Focus, test: FocusTest): boolean {
  if (typeof test === 'string') return focus.name === test;
  if (test instanceof RegExp) return test.test(focus.name);
  return test(focus);
}

/**
 * Presses Tab (or Shift+Tab) until the focus matches and returns every stop
 * on the way, the match last. Fails with the stops when it never comes.
 */
export async function tabTo(page: Page, test: FocusTest, { back = false, limit = 60 } = {}): Promise<Focus[]> {
  const stops: Focus[] = [];
  for (let press = 0; press < limit; press += 1) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const focus = await focusNow(page);
    stops.push(focus);
    if (matches(focus, test)) return stops;
  }
  throw new Error(`the focus never reached ${String(test)} in ${limit} presses; stops: ${stops.map((s) => s.name).join(' > ')}`);
}

/**
 * Tabs from the present focus to the last control of the page and returns
 * the stops. One more Tab would leave the page for the browser's own
 * controls, which takes the focus from the window and so locks the client.
 */
export function walkToLast(page: Page, limit = 300): Promise<Focus[]> {
  return tabTo(page, (focus) => focus.last, { limit });
}

/**
 * Pairs of stops where the focus goes against the reading order: up the
 * page, or leftwards within a row.
 */
export function outOfReadingOrder(stops: Focus[]): string[] {
  const wrong: string[] = [];
  for (let i = 1; i < stops.length; i += 1) {
    const [a, b] = [stops[i - 1].box, stops[i].box];
    const sameRow = b.y < a.y + a.height - 1 && a.y < b.y + b.height - 1;
    const below = b.y >= a.y + a.height - 1;
    const rightwards = b.x >= a.x + a.width - 1;
    if (!(below || (sameRow && rightwards))) wrong.push(`${stops[i - 1].name} -> ${stops[i].name}`);
  }
  return wrong;
}
