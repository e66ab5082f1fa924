// The page document as the build writes it: the shell embeds it and the
// finance server serves it, so its head and body must be exactly these.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { JSDOM } from 'jsdom';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const frontendDir = resolve(__dirname, '..');

// Built afresh into a private directory, so the test reads what the current
// sources produce and never disturbs frontend/dist while others use it.
let outDir = '';
let html = '';
let document: Document;

beforeAll(async () => {
  outDir = join(mkdtempSync(join(tmpdir(), 'tavro-page-document-')), 'dist');
  await build({
    root: frontendDir,
    configFile: join(frontendDir, 'vite.config.ts'),
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true },
  });
  html = readFileSync(join(outDir, 'index.html'), 'utf8');
  document = new JSDOM(html).window.document;
}, 120_000);

afterAll(() => {
  if (outDir) rmSync(resolve(outDir, '..'), { recursive: true, force: true });
});

interface Expected {
  tag: string;
  attributes: Record<string, string | RegExp>;
  text?: string;
}

function describeElement(element: Element): string {
  const attributes = [...element.attributes].map((a) => `${a.name}="${a.value}"`).join(' ');
  return `<${element.localName}${attributes ? ' ' + attributes : ''}>`;
}

function expectElement(element: Element | undefined, expected: Expected, position: number): void {
  expect(element, `head element ${position + 1}`).toBeDefined();
  const actual = element!;
  expect(actual.localName, `head element ${position + 1}: ${describeElement(actual)}`).toBe(expected.tag);
  const names = [...actual.attributes].map((a) => a.name).sort();
  expect(names, describeElement(actual)).toEqual(Object.keys(expected.attributes).sort());
  for (const [name, value] of Object.entries(expected.attributes)) {
    const actualValue = actual.getAttribute(name);
    if (value instanceof RegExp) expect(actualValue, `${name} of ${describeElement(actual)}`).toMatch(value);
    else expect(actualValue, `${name} of ${describeElement(actual)}`).toBe(value);
  }
  if (expected.text !== undefined) expect(actual.textContent).toBe(expected.text);
}

describe('the page document', () => {
  it('starts with the HTML5 doctype and an English html element', () => {
    expect(html.trimStart().slice(0, 15).toLowerCase()).toBe('<!doctype html>');
    expect(document.doctype?.name).toBe('html');
    expect(document.doctype?.publicId).toBe('');
    expect(document.documentElement.getAttribute('lang')).toBe('en');
  });

  it('has exactly the stated head, in order', () => {
    const expected: Expected[] = [
      { tag: 'meta', attributes: { charset: 'UTF-8' } },
      { tag: 'meta', attributes: { name: 'viewport', content: 'width=device-width, initial-scale=1.0' } },
      { tag: 'meta', attributes: { name: 'theme-color', content: '#111318' } },
      { tag: 'meta', attributes: { name: 'description', content: 'Internal finance app for Tavro Group Ltd' } },
      { tag: 'link', attributes: { rel: 'manifest', href: '/manifest.webmanifest' } },
      { tag: 'link', attributes: { rel: 'icon', href: '/icon-192.png' } },
      { tag: 'title', attributes: {}, text: 'Tavro Finance' },
      {
        tag: 'script',
        attributes: { type: 'module', crossorigin: '', src: /^\/assets\/index-[A-Za-z0-9_-]{8}\.js$/ },
        text: '',
      },
      {
        tag: 'link',
        attributes: { rel: 'stylesheet', crossorigin: '', href: /^\/assets\/index-[A-Za-z0-9_-]{8}\.css$/ },
      },
    ];
    const head = [...document.head.children];
    expected.forEach((element, position) => expectElement(head[position], element, position));
    expect(head.map(describeElement)).toHaveLength(expected.length);
  });

  it('names files that the build wrote', () => {
    const script = document.querySelector('script')!.getAttribute('src')!;
    const stylesheet = document.querySelector('link[rel="stylesheet"]')!.getAttribute('href')!;
    for (const path of [script, stylesheet]) expect(existsSync(join(outDir, path)), path).toBe(true);
  });

  it('has a body holding only an empty root element', () => {
    const body = document.body;
    expect([...body.children].map(describeElement)).toEqual(['<div id="root">']);
    const root = body.children[0];
    expect(root.childNodes).toHaveLength(0);
    // Nothing but white space around it.
    expect(body.textContent?.trim()).toBe('');
  });

  it('carries no inline script or style, so the shell policy needs no exception', () => {
    for (const script of document.querySelectorAll('script')) expect(script.hasAttribute('src')).toBe(true);
    expect(document.querySelectorAll('style')).toHaveLength(0);
    expect(document.querySelectorAll('[style]')).toHaveLength(0);
    expect(html).not.toMatch(/\son[a-z]+\s*=/i);
  });
});
