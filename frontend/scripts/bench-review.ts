// Benchmark of the review list and of the client's download size.
//
// 1. The review list with 1,000 transactions and 30 categories, served to the
//    real client code through request interception in Chromium: the time of
//    the first render, of the keyed re-render after a refresh that removes
//    one transaction, and their ratio (target: at most 1/4).
// 2. The same list's markup built with plain DOM calls in the same page, from
//    the same items, each round; the client's first render as a ratio to it
//    (target: at most 2). The two builds' markup is compared first.
// 3. The built script and stylesheet after brotli (budget: 20 KB together).
//
// Prints figures; fails only when it cannot run.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { build } from 'vite';
import type { Page } from 'playwright-core';
import { buildClient, frontendDir, launchBrowser, newPage, startStaticServer } from '../e2e/support';

const TRANSACTIONS = 1000;
const CATEGORIES = 30;
const ROUNDS = 7;
const RATIO_TARGET = 0.25;
const PLAIN_RATIO_TARGET = 2;
const SIZE_BUDGET_BYTES = 20 * 1024;

const directions = ['incoming', 'outgoing'];

function categories(): unknown[] {
  return Array.from({ length: CATEGORIES }, (_, i) => ({
    id: i + 1,
    label: `Category ${i + 1}`,
    // A third fit every transaction; the rest split by direction.
    direction: i % 3 === 0 ? 'both' : directions[i % 2],
  }));
}

function transactions(count: number): unknown[] {
  return Array.from({ length: count }, (_, i) => ({
    id: 100_000 + i,
    counterparty: `Counterparty ${i}`,
    reference: i % 7 === 0 ? null : `REF-${i}`,
    transaction_time: new Date(Date.UTC(2025, 0, 1) + i * 3_600_000).toISOString(),
    direction: directions[i % 2],
    amount_minor: 1000 + i * 37,
    currency: i % 10 === 0 ? 'EUR' : 'GBP',
    suggestion: i % 3 === 0 ? { label: `Category ${(i % CATEGORIES) + 1}`, category_id: (i % CATEGORIES) + 1 } : null,
  }));
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

async function buildHarness(outDir: string): Promise<void> {
  await build({
    configFile: false,
    root: resolve(frontendDir, 'e2e'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true, rollupOptions: { input: resolve(frontendDir, 'e2e', 'benchReview.html') } },
  });
}

async function waitForTimings(page: Page, count: number): Promise<number[]> {
  await page.waitForFunction((n) => window.bench.timings.length >= n, count, { timeout: 60_000 });
  return page.evaluate(() => [...window.bench.timings]);
}

async function measureReviewList(): Promise<{ first: number[]; rerender: number[]; plain: number[] }> {
  const work = mkdtempSync(join(tmpdir(), 'tavro-bench-'));
  const browser = await launchBrowser();
  const harness = join(work, 'harness');
  await buildHarness(harness);
  const files = await startStaticServer(harness);
  try {
    const { page } = await newPage(browser);
    const full = JSON.stringify({ transactions: transactions(TRANSACTIONS) });
    // The second refresh of each round drops the first transaction.
    const lessOne = JSON.stringify({ transactions: transactions(TRANSACTIONS).slice(1) });
    let reviewAnswer = full;
    await page.route('**/api/finance/**', async (route) => {
      const path = new URL(route.request().url()).pathname;
      const body =
        path === '/api/finance/transactions/review'
          ? reviewAnswer
          : path === '/api/finance/categories'
            ? JSON.stringify({ categories: categories() })
            : JSON.stringify({});
      await route.fulfill({ status: 200, contentType: 'application/json', body });
    });

    await page.goto(`${files.origin}/benchReview.html`);
    const first: number[] = [];
    const rerender: number[] = [];
    const plain: number[] = [];
    let clientMarkup = '';
    for (let round = 0; round < ROUNDS; round += 1) {
      // The mount's own refresh fills the list in round 0.
      if (round > 0) {
        await page.evaluate(() => window.bench.clear());
        reviewAnswer = full;
        await page.evaluate(() => window.bench.refresh());
      }
      let timings = await waitForTimings(page, round * 2 + 1);
      first.push(timings[round * 2]);
      const cards = await page.locator('article.transaction').count();
      if (cards !== TRANSACTIONS) throw new Error(`expected ${TRANSACTIONS} cards, found ${cards}`);
      if (round === 0) clientMarkup = await page.evaluate(() => window.bench.markup());

      reviewAnswer = lessOne;
      await page.evaluate(() => window.bench.refresh());
      timings = await waitForTimings(page, round * 2 + 2);
      rerender.push(timings[round * 2 + 1]);
      const left = await page.locator('article.transaction').count();
      if (left !== TRANSACTIONS - 1) throw new Error(`expected ${TRANSACTIONS - 1} cards after the refresh, found ${left}`);

      // The plain build goes where the client's full list was, with the client's list empty.
      await page.evaluate(() => window.bench.clear());
      const built = await page.evaluate(() => window.bench.plain());
      if (built.cards !== TRANSACTIONS) throw new Error(`the plain build made ${built.cards} cards, not ${TRANSACTIONS}`);
      if (built.markup !== clientMarkup)
        throw new Error(`the plain build's markup differs from the client's:\n${built.markup}\n---\n${clientMarkup}`);
      plain.push(built.ms);
    }
    return { first, rerender, plain };
  } finally {
    await files.stop();
    await browser.close();
    rmSync(work, { recursive: true, force: true });
  }
}

function measureBundle(): { js: number; css: number; raw: number } {
  const work = mkdtempSync(join(tmpdir(), 'tavro-size-'));
  try {
    const dist = buildClient(join(work, 'dist'));
    const assets = join(dist, 'assets');
    let js = 0;
    let css = 0;
    let raw = 0;
    for (const name of readdirSync(assets)) {
      if (!name.endsWith('.js') && !name.endsWith('.css')) continue;
      const content = readFileSync(join(assets, name));
      raw += content.length;
      const size = brotliCompressSync(content, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
      if (name.endsWith('.js')) js += size;
      else css += size;
    }
    return { js, css, raw };
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

const ms = (value: number) => `${value.toFixed(2)} ms`;

const { first, rerender, plain } = await measureReviewList();
const firstMedian = median(first);
const rerenderMedian = median(rerender);
const plainMedian = median(plain);
const ratio = rerenderMedian / firstMedian;
const plainRatios = first.map((value, round) => value / plain[round]);
const plainRatio = median(plainRatios);
console.log(`review list: ${TRANSACTIONS} transactions, ${CATEGORIES} categories, ${ROUNDS} rounds (median)`);
console.log(`  first render:            ${ms(firstMedian)}   (rounds: ${first.map((v) => v.toFixed(1)).join(', ')})`);
console.log(`  re-render, one removed:  ${ms(rerenderMedian)}   (rounds: ${rerender.map((v) => v.toFixed(1)).join(', ')})`);
console.log(`  ratio re-render/first:   ${ratio.toFixed(3)}   target <= ${RATIO_TARGET} -> ${ratio <= RATIO_TARGET ? 'within target' : 'OVER target'}`);
console.log(`  plain-DOM build:         ${ms(plainMedian)}   (rounds: ${plain.map((v) => v.toFixed(1)).join(', ')})`);
console.log(
  `  first render/plain DOM:  ${plainRatio.toFixed(2)}   median of the rounds' ratios ` +
    `(${plainRatios.map((v) => v.toFixed(2)).join(', ')}); target <= ${PLAIN_RATIO_TARGET} -> ` +
    `${plainRatio <= PLAIN_RATIO_TARGET ? 'within target' : 'OVER target'}`,
);

const size = measureBundle();
const total = size.js + size.css;
console.log(`built client (brotli, quality 11): js ${size.js} B + css ${size.css} B = ${total} B (${(total / 1024).toFixed(1)} KB; ${size.raw} B uncompressed)`);
console.log(`  budget ${SIZE_BUDGET_BYTES} B -> ${total <= SIZE_BUDGET_BYTES ? 'within budget' : 'OVER budget'}`);
