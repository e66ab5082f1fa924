import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { AppError } from '../errors.js';
import type { Db } from './db.js';
import { findTransaction } from './books.js';
import type { DataPaths } from './storage.js';

export interface StoredDocument {
  id: number;
  bank_transaction_id: number;
  file_name: string;
  content_type: string;
  size_bytes: number;
  sha256: string;
  uploaded_at: string;
}

// The client's file name is only kept as data, but a name with folders or control
// characters in it is refused outright rather than quietly rewritten.
export function checkFileName(raw: string | undefined): string {
  const name = (raw ?? '').trim();
  if (
    name === '' ||
    name.length > 200 ||
    name === '.' ||
    name === '..' ||
    /[/\\]/.test(name) ||
    /[\u0000-\u001f\u007f]/.test(name)
  ) {
    throw new AppError('UPLOAD_BAD_FILE_NAME');
  }
  return name;
}

function safeContentType(raw: string | undefined): string {
  const value = (raw ?? '').trim().toLowerCase();
  return /^[a-z0-9!#$&^_.+-]+\/[a-z0-9!#$&^_.+-]+$/.test(value) ? value : 'application/octet-stream';
}

// Stored names are generated; only a short alphanumeric extension survives from the client.
function storedName(fileName: string): string {
  const ext = path.extname(fileName).slice(1).toLowerCase();
  return `${crypto.randomUUID()}${/^[a-z0-9]{1,8}$/.test(ext) ? `.${ext}` : ''}`;
}

// A whole upload already written to a temporary file in the documents folder.
export interface ReceivedFile {
  tempPath: string;
  file_name: string;
  content_type: string;
  size_bytes: number;
  sha256: string;
}

function insertDocument(db: Db, doc: Omit<StoredDocument, 'id'> & { stored_name: string }): number {
  const result = db
    .prepare(
      `INSERT INTO documents (bank_transaction_id, stored_name, original_name, content_type, size_bytes, sha256, uploaded_at)
       VALUES (?, ?, ?, ?, ?, ?, ?)`,
    )
    .run(
      doc.bank_transaction_id,
      doc.stored_name,
      doc.file_name,
      doc.content_type,
      doc.size_bytes,
      doc.sha256,
      doc.uploaded_at,
    );
  return Number(result.lastInsertRowid);
}

// Moves a received file into place under a generated name and records it. The file is
// renamed only when whole and removed again if the row cannot be written, so a refused
// upload leaves neither a file nor a row behind.
export function storeDocument(db: Db, paths: DataPaths, transactionId: number, file: ReceivedFile, at: Date): StoredDocument {
  try {
    const fileName = checkFileName(file.file_name);
    if (!findTransaction(db, transactionId)) throw new AppError('UNKNOWN_TRANSACTION');
    const name = storedName(fileName);
    const finalPath = path.join(paths.documents, name);
    fs.renameSync(file.tempPath, finalPath);
    const doc = {
      bank_transaction_id: transactionId,
      file_name: fileName,
      content_type: safeContentType(file.content_type),
      size_bytes: file.size_bytes,
      sha256: file.sha256,
      uploaded_at: at.toISOString(),
    };
    try {
      return { id: insertDocument(db, { ...doc, stored_name: name }), ...doc };
    } catch (error) {
      fs.rmSync(finalPath, { force: true });
      throw error;
    }
  } finally {
    fs.rmSync(file.tempPath, { force: true });
  }
}

// Used by the demo books to attach generated receipts.
export function writeDocument(
  db: Db,
  paths: DataPaths,
  transactionId: number,
  fileName: string,
  contentType: string,
  bytes: Buffer,
  at: Date,
): number {
  fs.mkdirSync(paths.documents, { recursive: true });
  const name = storedName(fileName);
  fs.writeFileSync(path.join(paths.documents, name), bytes, { mode: 0o600 });
  return insertDocument(db, {
    bank_transaction_id: transactionId,
    stored_name: name,
    file_name: fileName,
    content_type: contentType,
    size_bytes: bytes.length,
    sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
    uploaded_at: at.toISOString(),
  });
}
