import fs from 'node:fs';
import path from 'node:path';

export interface DataPaths {
  root: string;
  database: string;
  documents: string;
  backups: string;
  pairingCode: string;
  vapidKeys: string;
}

export function dataPaths(root: string): DataPaths {
  const abs = path.resolve(root);
  return {
    root: abs,
    database: path.join(abs, 'books.sqlite'),
    documents: path.join(abs, 'documents'),
    backups: path.join(abs, 'backups'),
    pairingCode: path.join(abs, 'pairing-code'),
    vapidKeys: path.join(abs, 'vapid-keys.json'),
  };
}

export interface StorageUse {
  database_bytes: number;
  wal_bytes: number;
  documents_bytes: number;
  backups_bytes: number;
}

function fileSize(file: string): number {
  try {
    return fs.statSync(file).size;
  } catch {
    return 0;
  }
}

function folderSize(dir: string): number {
  let total = 0;
  let entries: fs.Dirent[];
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return 0;
  }
  for (const entry of entries) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) total += folderSize(full);
    else if (entry.isFile()) total += fileSize(full);
  }
  return total;
}

export function storageUse(paths: DataPaths): StorageUse {
  return {
    database_bytes: fileSize(paths.database),
    wal_bytes: fileSize(`${paths.database}-wal`),
    documents_bytes: folderSize(paths.documents),
    backups_bytes: folderSize(paths.backups),
  };
}
