import fs from 'node:fs';
import path from 'node:path';
import { getMeta, openDatabase, type Db } from './db.js';
import { seedDemoBooks } from './seed.js';
import { dataPaths, type DataPaths } from './storage.js';

export interface OpenedBooks {
  db: Db;
  paths: DataPaths;
  seeded: boolean;
}

// Removes only what this server writes: the database files and the contents of the
// documents and backups folders. The pairing code and push keys stay.
function removeBooks(paths: DataPaths): void {
  for (const suffix of ['', '-wal', '-shm']) fs.rmSync(`${paths.database}${suffix}`, { force: true });
  for (const dir of [paths.documents, paths.backups]) {
    if (!fs.existsSync(dir)) continue;
    for (const entry of fs.readdirSync(dir)) fs.rmSync(path.join(dir, entry), { recursive: true, force: true });
  }
}

// Opens the books in a data directory, creating and seeding them on first use; `reset`
// throws the old books away first.
export function openBooks(root: string, options: { reset: boolean; now: Date }): OpenedBooks {
  const paths = dataPaths(root);
  fs.mkdirSync(paths.root, { recursive: true, mode: 0o700 });
  if (options.reset) removeBooks(paths);
  fs.mkdirSync(paths.documents, { recursive: true });
  fs.mkdirSync(paths.backups, { recursive: true });
  const db = openDatabase(paths.database);
  let seeded = false;
  if (getMeta(db, 'seeded_at') === undefined) {
    seedDemoBooks(db, paths, options.now);
    // Seeding is one large write; fold it into the database file so the storage
    // figures show the books there rather than in the write-ahead log.
    db.pragma('wal_checkpoint(TRUNCATE)');
    // A first backup, so the storage figures show a real one.
    const stamp = options.now.toISOString().replace(/[:.]/g, '-');
    db.prepare('VACUUM INTO ?').run(path.join(paths.backups, `books-${stamp}.sqlite`));
    seeded = true;
  }
  return { db, paths, seeded };
}
