import crypto from 'node:crypto';
import fs from 'node:fs';
import type { IncomingMessage } from 'node:http';
import path from 'node:path';
import type { Readable } from 'node:stream';
import { Busboy, type BusboyHeaders, type BusboyInstance } from '@fastify/busboy';
import { AppError } from '../errors.js';
import { checkFileName, type ReceivedFile } from '../domain/documents.js';

// Reads a multipart form and writes its part named "file" to a temporary file in `dir`.
// Every stream event is handled the moment it happens, so a form cut off in the middle
// of the file ends in a refusal rather than a request that waits forever. Whatever the
// outcome, the temporary file is gone unless the caller receives it.
export function receiveUpload(raw: IncomingMessage, dir: string, maxBytes: number): Promise<ReceivedFile> {
  return new Promise((resolve, reject) => {
    let bb: BusboyInstance;
    try {
      bb = new Busboy({ headers: raw.headers as BusboyHeaders, preservePath: true, limits: { files: 1, fields: 10, parts: 20, fileSize: maxBytes } });
    } catch {
      reject(new AppError('UPLOAD_NOT_MULTIPART'));
      return;
    }

    let failure: AppError | undefined;
    let file: (ReceivedFile & { done: Promise<void> }) | undefined;
    let settled = false;
    let output: fs.WriteStream | undefined;
    const tempPath = path.join(dir, `.upload-${crypto.randomUUID()}.part`);

    const fail = (error: AppError): void => {
      failure ??= error;
    };
    const finish = (): void => {
      if (settled) return;
      settled = true;
      const done = file?.done ?? Promise.resolve();
      done.then(
        () => {
          if (!failure && !file) failure = new AppError('UPLOAD_MISSING_FILE');
          if (!failure && file && file.size_bytes === 0) failure = new AppError('UPLOAD_EMPTY');
          if (failure || !file) {
            fs.rmSync(tempPath, { force: true });
            reject(failure);
            return;
          }
          const { done: _done, ...received } = file;
          resolve(received);
        },
        (error: unknown) => {
          fs.rmSync(tempPath, { force: true });
          reject(failure ?? (error instanceof AppError ? error : new AppError('BAD_REQUEST', 'The document could not be stored.')));
        },
      );
    };

    bb.on('file', (fieldname: string, stream: Readable & { truncated?: boolean }, filename: string, _encoding: string, mimetype: string) => {
      stream.on('error', () => fail(new AppError('BAD_REQUEST', 'The multipart form is incomplete.')));
      if (fieldname !== 'file' || file || failure) {
        stream.resume();
        return;
      }
      let fileName: string;
      try {
        fileName = checkFileName(filename);
      } catch (error) {
        fail(error as AppError);
        stream.resume();
        return;
      }
      const hash = crypto.createHash('sha256');
      const out = fs.createWriteStream(tempPath, { flags: 'wx', mode: 0o600 });
      const received: ReceivedFile & { done: Promise<void> } = {
        tempPath,
        file_name: fileName,
        content_type: mimetype,
        size_bytes: 0,
        sha256: '',
        // Settles once the file is closed, whether it was finished or torn down.
        done: new Promise<void>((done, broken) => {
          out.on('close', () => done());
          out.on('error', broken);
        }),
      };
      file = received;
      output = out;
      stream.on('limit', () => fail(new AppError('UPLOAD_TOO_LARGE', `The file is too large (${maxBytes} bytes at most).`)));
      stream.on('data', (chunk: Buffer) => {
        received.size_bytes += chunk.length;
        hash.update(chunk);
        if (!out.write(chunk)) {
          stream.pause();
          out.once('drain', () => stream.resume());
        }
      });
      stream.on('end', () => {
        received.sha256 = hash.digest('hex');
        out.end();
      });
      stream.on('error', () => out.end());
    });
    bb.on('field', () => undefined);
    bb.on('filesLimit', () => undefined);
    bb.on('partsLimit', () => fail(new AppError('BAD_REQUEST', 'The form has too many parts.')));
    bb.on('fieldsLimit', () => fail(new AppError('BAD_REQUEST', 'The form has too many fields.')));
    bb.on('error', () => {
      fail(new AppError('BAD_REQUEST', 'The multipart form is incomplete or broken.'));
      finish();
    });
    bb.on('finish', finish);
    // A client that goes away mid-upload never ends the form: tear the file down.
    raw.on('close', () => {
      if (settled || raw.complete) return;
      fail(new AppError('BAD_REQUEST', 'The upload was interrupted.'));
      output?.destroy();
      finish();
    });
    raw.pipe(bb);
  });
}
