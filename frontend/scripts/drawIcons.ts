// Writes public/icon-192.png and public/icon-512.png.
// Run from frontend/: npx vite-node scripts/drawIcons.ts
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { ICON_192, ICON_512, drawIcon, encodePng } from './iconDrawing';

const publicDir = fileURLToPath(new URL('../public/', import.meta.url));
for (const design of [ICON_192, ICON_512]) {
  const file = `${publicDir}icon-${design.size}.png`;
  writeFileSync(file, encodePng(design.size, design.withAlpha, drawIcon(design)));
  console.log(`wrote ${file}`);
}
