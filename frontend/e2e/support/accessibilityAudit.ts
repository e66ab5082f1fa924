import axe from 'axe-core';
import type { Page } from 'playwright-core';

// axe-core in the page under test, with the rule sets of WCAG 2.0, 2.1 and
// 2.2 at levels A and AA. The engine goes in through DevTools evaluation,
// which the pages' content security policy does not govern.

export const WCAG_AA_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

/** One rule let off on the elements that match one selector, and why. */
export interface AuditException {
  rule: string;
  selector: string;
  why: string;
}

export interface AuditViolation {
  rule: string;
  impact: string;
  help: string;
  /** The offending elements, as axe names them, with its summary of what is wrong. */
  nodes: { target: string; summary: string }[];
}

export interface AuditResult {
  violations: AuditViolation[];
  /** "rule on selector" for each exception that matched at least one element. */
  excepted: string[];
  /** How many rules found nothing to object to. */
  passed: number;
}

/** Runs the audit on the whole document as it is now. */
export async function auditPage(page: Page, exceptions: readonly AuditException[] = []): Promise<AuditResult> {
  const injected = await page.evaluate(() => 'axe' in window);
  if (!injected) await page.evaluate(axe.source);
  return page.evaluate(
    async ({ tags, exceptions }) => {
      const engine = (window as unknown as { axe: typeof axe }).axe;
      const results = await engine.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
      const excepted = new Set<string>();
      const violations = results.violations
        .map((violation) => {
          const nodes = violation.nodes.filter((node) => {
            const element = document.querySelector(String(node.target[0]));
            const exception = exceptions.find((e) => e.rule === violation.id && element?.matches(e.selector));
            if (exception) excepted.add(`${exception.rule} on ${exception.selector}`);
            return !exception;
          });
          return {
            rule: violation.id,
            impact: violation.impact ?? '',
            help: violation.help,
            nodes: nodes.map((node) => ({ target: node.target.join(' '), summary: node.failureSummary ?? '' })),
          };
        })
        .filter((violation) => violation.nodes.length > 0);
      return { violations, excepted: [...excepted], passed: results.passes.length };
    },
    { tags: WCAG_AA_TAGS, exceptions: exceptions.map(({ rule, selector }) => ({ rule, selector })) },
  );
}

/** One line for the test output: the screen, its layout (width, zoom) and what the audit found. */
export function auditLine(screen: string, layout: string, result: AuditResult): string {
  const found = result.violations.map((v) => `${v.rule} (${v.nodes.map((n) => n.target).join(', ')})`);
  const excepted = result.excepted.length ? `; excepted: ${result.excepted.join(', ')}` : '';
  return `axe ${screen} at ${layout}: ${result.violations.length} violations${found.length ? ` ${found.join('; ')}` : ''}, ${result.passed} rules passed${excepted}`;
}

/**
 * What stops the page from reflowing at its width: a document wider than the
 * window (horizontal scrolling), and text that runs out of the window, out of
 * its framed box (card, tile, button, pill, notice) or out of a box that clips
 * it. Each problem is one line naming the text.
 */
export function reflowProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const problems: string[] = [];
    const root = document.documentElement;
    if (root.scrollWidth > window.innerWidth) {
      problems.push(`the document is ${root.scrollWidth}px wide in a ${window.innerWidth}px window`);
    }
    const framed = '.card, .metric, .gate-card, .notice, .scheduled-change, .pill, .status, button, .file-label, summary';
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent?.trim() ?? '';
      const parent = node.parentElement;
      if (!text || !parent || parent.closest('[hidden], details:not([open]) > :not(summary)')) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const boxes: [string, DOMRect][] = [['the window', new DOMRect(0, -Infinity, root.clientWidth, Infinity)]];
      const frame = parent.closest(framed);
      if (frame) boxes.push([`its ${frame.tagName.toLowerCase()}.${frame.className}`, frame.getBoundingClientRect()]);
      for (let el: Element | null = parent; el && el !== root; el = el.parentElement) {
        if (getComputedStyle(el).overflowX !== 'visible') boxes.push([`clipping ${el.tagName.toLowerCase()}.${el.className}`, el.getBoundingClientRect()]);
      }
      for (const rect of range.getClientRects()) {
        for (const [where, box] of boxes) {
          if (rect.left < box.left - 1 || rect.right > box.right + 1) {
            problems.push(`"${text.slice(0, 40)}" runs out of ${where} (${Math.round(rect.left)}..${Math.round(rect.right)} outside ${Math.round(box.left)}..${Math.round(box.right)})`);
          }
        }
      }
    }
    return [...new Set(problems)];
  });
}
