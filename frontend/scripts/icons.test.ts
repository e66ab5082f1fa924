import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { ICON_192, ICON_512, drawIcon, encodePng } from './iconDrawing';

// Decodes the committed icons with a decoder of its own (any filter type,
// 8-bit RGB or RGBA, not interlaced) and checks them against the design:
// two colours only, the light square and the dark bar at their pixel ranges.

interface DecodedPng {
  width: number;
  height: number;
  bitDepth: number;
  colourType: number;
  channels: number;
  pixels: Uint8Array;
}

function paeth(a: number, b: number, c: number): number {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

function decodePng(file: Buffer): DecodedPng {
  expect([...file.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let offset = 8;
  let header: Buffer | undefined;
  const data: Buffer[] = [];
  while (offset < file.length) {
    const length = file.readUInt32BE(offset);
    const type = file.toString('latin1', offset + 4, offset + 8);
    const body = file.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') header = body;
    if (type === 'IDAT') data.push(body);
    offset += 12 + length;
    if (type === 'IEND') break;
  }
  if (!header) throw new Error('no IHDR');
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  const bitDepth = header[8];
  const colourType = header[9];
  expect(header[12]).toBe(0); // not interlaced
  const channels = colourType === 6 ? 4 : colourType === 2 ? 3 : 0;
  expect(channels).toBeGreaterThan(0);
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const value = raw[y * (stride + 1) + 1 + x];
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = y > 0 && x >= channels ? pixels[(y - 1) * stride + x - channels] : 0;
      const predictor = [0, left, up, (left + up) >> 1, paeth(left, up, upLeft)][filter];
      if (predictor === undefined) throw new Error(`bad filter ${filter}`);
      pixels[y * stride + x] = (value + predictor) & 0xff;
    }
  }
  return { width, height, bitDepth, colourType, channels, pixels };
}

const DARK = '111318';
const LIGHT = 'f4f6fa';

function colourAt(png: DecodedPng, x: number, y: number): string {
  const at = (y * png.width + x) * png.channels;
  const hex = (v: number) => v.toString(16).padStart(2, '0');
  return hex(png.pixels[at]) + hex(png.pixels[at + 1]) + hex(png.pixels[at + 2]);
}

interface IconCase {
  file: string;
  size: number;
  colourType: number;
  square: [number, number];
  bar: { columns: [number, number]; rows: [number, number] };
}

const cases: IconCase[] = [
  { file: 'icon-192.png', size: 192, colourType: 2, square: [30, 162], bar: { columns: [84, 108], rows: [53, 138] } },
  { file: 'icon-512.png', size: 512, colourType: 6, square: [81, 431], bar: { columns: [223, 289], rows: [143, 368] } },
];

const publicDir = fileURLToPath(new URL('../public/', import.meta.url));

describe.each(cases)('$file', ({ file, size, colourType, square, bar }) => {
  const png = decodePng(readFileSync(publicDir + file));
  const middle = Math.floor((square[0] + square[1]) / 2);
  const barMiddleRow = Math.floor((bar.rows[0] + bar.rows[1]) / 2);
  const barMiddleColumn = Math.floor((bar.columns[0] + bar.columns[1]) / 2);

  it('has the size and pixel format', () => {
    expect([png.width, png.height, png.bitDepth, png.colourType]).toEqual([size, size, 8, colourType]);
  });

  it('uses only the two colours, fully opaque', () => {
    const seen = new Set<string>();
    for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) seen.add(colourAt(png, x, y));
    expect([...seen].sort()).toEqual([DARK, LIGHT].sort());
    if (png.channels === 4) {
      for (let i = 3; i < png.pixels.length; i += 4) if (png.pixels[i] !== 0xff) throw new Error(`alpha at ${i}`);
    }
  });

  it('puts the light square at its range with rounded corners', () => {
    // Through the bar's middle, well away from the rounded corners.
    const row = barMiddleRow;
    expect(colourAt(png, square[0] - 1, row)).toBe(DARK);
    expect(colourAt(png, square[0], row)).toBe(LIGHT);
    expect(colourAt(png, square[1], row)).toBe(LIGHT);
    expect(colourAt(png, square[1] + 1, row)).toBe(DARK);
    expect(colourAt(png, middle, square[0] - 1)).toBe(DARK);
    expect(colourAt(png, middle, square[0])).toBe(LIGHT);
    expect(colourAt(png, middle, square[1])).toBe(LIGHT);
    expect(colourAt(png, middle, square[1] + 1)).toBe(DARK);
    for (const [x, y] of [
      [square[0], square[0]],
      [square[1], square[0]],
      [square[0], square[1]],
      [square[1], square[1]],
    ]) {
      expect(colourAt(png, x, y)).toBe(DARK);
    }
    // The rounding stays small: a few pixels in from the corner along the
    // diagonal is inside.
    const inset = Math.round(size * 0.06);
    expect(colourAt(png, square[0] + inset, square[0] + inset)).toBe(LIGHT);
    expect(colourAt(png, square[1] - inset, square[1] - inset)).toBe(LIGHT);
  });

  it('puts the dark bar at its columns and rows', () => {
    expect(colourAt(png, bar.columns[0] - 1, barMiddleRow)).toBe(LIGHT);
    expect(colourAt(png, bar.columns[0], barMiddleRow)).toBe(DARK);
    expect(colourAt(png, bar.columns[1], barMiddleRow)).toBe(DARK);
    expect(colourAt(png, bar.columns[1] + 1, barMiddleRow)).toBe(LIGHT);
    expect(colourAt(png, barMiddleColumn, bar.rows[0] - 1)).toBe(LIGHT);
    expect(colourAt(png, barMiddleColumn, bar.rows[0])).toBe(DARK);
    expect(colourAt(png, barMiddleColumn, bar.rows[1])).toBe(DARK);
    expect(colourAt(png, barMiddleColumn, bar.rows[1] + 1)).toBe(LIGHT);
    // Slightly rounded: the very corner is light, one step in is dark.
    expect(colourAt(png, bar.columns[0], bar.rows[0])).toBe(LIGHT);
    const inset = Math.ceil(size / 128);
    expect(colourAt(png, bar.columns[0] + inset, bar.rows[0] + inset)).toBe(DARK);
    expect(colourAt(png, bar.columns[1] - inset, bar.rows[1] - inset)).toBe(DARK);
  });

  it('is what the drawing script makes', () => {
    const design = size === 192 ? ICON_192 : ICON_512;
    expect(Buffer.compare(encodePng(size, design.withAlpha, drawIcon(design)), readFileSync(publicDir + file))).toBe(0);
  });
});
