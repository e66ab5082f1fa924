import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

/** How many files under a directory (the server's data directory) hold exactly these bytes. */
export function storedFilesWith(dir: string, content: Buffer): number {
  let found = 0;
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const info = statSync(path);
    if (info.isDirectory()) found += storedFilesWith(path, content);
    else if (info.size === content.length && readFileSync(path).equals(content)) found += 1;
  }
  return found;
}
