import { crc32, deflateSync } from 'node:zlib';

// The app icon: a dark canvas, a light rounded square in the middle and a
// dark rounded bar inside it. Hard edges only, so every pixel is one of the
// two colours.

export type Rgb = readonly [number, number, number];

export const DARK: Rgb = [0x11, 0x13, 0x18];
export const LIGHT: Rgb = [0xf4, 0xf6, 0xfa];

/** Inclusive pixel ranges and the corner radius of a rounded rectangle. */
export interface RoundedRect {
  readonly left: number;
  readonly right: number;
  readonly top: number;
  readonly bottom: number;
  readonly radius: number;
}

export interface IconDesign {
  readonly size: number;
  readonly withAlpha: boolean;
  readonly square: RoundedRect;
  readonly bar: RoundedRect;
}

export const ICON_192: IconDesign = {
  size: 192,
  withAlpha: false,
  square: { left: 30, right: 162, top: 30, bottom: 162, radius: 19 },
  bar: { left: 84, right: 108, top: 53, bottom: 138, radius: 3 },
};

export const ICON_512: IconDesign = {
  size: 512,
  withAlpha: true,
  square: { left: 81, right: 431, top: 81, bottom: 431, radius: 54 },
  bar: { left: 223, right: 289, top: 143, bottom: 368, radius: 12 },
};

/** Whether the pixel's centre lies inside the rounded rectangle. */
export function covers(rect: RoundedRect, x: number, y: number): boolean {
  if (x < rect.left || x > rect.right || y < rect.top || y > rect.bottom) return false;
  const px = x + 0.5;
  const py = y + 0.5;
  const r = rect.radius;
  // Arc centres sit r inside the rectangle's outer edges.
  const cx = px < rect.left + r ? rect.left + r : px > rect.right + 1 - r ? rect.right + 1 - r : px;
  const cy = py < rect.top + r ? rect.top + r : py > rect.bottom + 1 - r ? rect.bottom + 1 - r : py;
  return (px - cx) ** 2 + (py - cy) ** 2 <= r * r;
}

/** Row-major pixels, 3 or 4 bytes each. */
export function drawIcon(design: IconDesign): Uint8Array {
  const channels = design.withAlpha ? 4 : 3;
  const pixels = new Uint8Array(design.size * design.size * channels);
  for (let y = 0; y < design.size; y++) {
    for (let x = 0; x < design.size; x++) {
      const light = covers(design.square, x, y) && !covers(design.bar, x, y);
      const colour = light ? LIGHT : DARK;
      const offset = (y * design.size + x) * channels;
      pixels.set(colour, offset);
      if (design.withAlpha) pixels[offset + 3] = 0xff;
    }
  }
  return pixels;
}

function chunk(type: string, data: Uint8Array): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, crc]);
}

/** An 8-bit PNG: colour type 2 (RGB) or 6 (RGBA), no filtering. */
export function encodePng(size: number, withAlpha: boolean, pixels: Uint8Array): Buffer {
  const channels = withAlpha ? 4 : 3;
  const rowBytes = size * channels;
  const raw = Buffer.alloc((rowBytes + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (rowBytes + 1)] = 0;
    raw.set(pixels.subarray(y * rowBytes, (y + 1) * rowBytes), y * (rowBytes + 1) + 1);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;
  header[9] = withAlpha ? 6 : 2;
  header[10] = 0;
  header[11] = 0;
  header[12] = 0;
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([
    signature,
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', new Uint8Array(0)),
  ]);
}
