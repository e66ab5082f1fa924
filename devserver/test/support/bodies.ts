import crypto from 'node:crypto';
import { PAIRING_CODE } from './harness.js';

// Request bodies as the client builds them, for tests of more than one route.

export function multipart(parts: { name: string; filename?: string; type?: string; data: Buffer | string }[]): { body: Buffer; type: string } {
  const boundary = '----tavroTestBoundary7MA4YWxkTrZu0gW';
  const chunks: Buffer[] = [];
  for (const p of parts) {
    const disposition = `form-data; name="${p.name}"${p.filename !== undefined ? `; filename="${p.filename}"` : ''}`;
    chunks.push(Buffer.from(`--${boundary}\r\nContent-Disposition: ${disposition}\r\n${p.type ? `Content-Type: ${p.type}\r\n` : ''}\r\n`));
    chunks.push(Buffer.isBuffer(p.data) ? p.data : Buffer.from(p.data));
    chunks.push(Buffer.from('\r\n'));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(chunks), type: `multipart/form-data; boundary=${boundary}` };
}

// A push subscription as a browser's Push API writes it, bent by the overrides.
export function subscriptionBody(overrides: Record<string, unknown> = {}, subscription: Record<string, unknown> = {}) {
  const { publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const jwk = publicKey.export({ format: 'jwk' });
  const p256dh = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x as string, 'base64url'), Buffer.from(jwk.y as string, 'base64url')]).toString('base64url');
  return {
    pairing_code: PAIRING_CODE,
    device_id: '3f0c9a52-7d1e-4b8a-9c3d-2e5f6a7b8c9d',
    device_name: 'Kitchen Chromebook',
    platform: 'chromeos',
    subscription: {
      endpoint: 'https://push.example.net/send/abc123',
      expirationTime: null,
      keys: { p256dh, auth: crypto.randomBytes(16).toString('base64url') },
      ...subscription,
    },
    ...overrides,
  };
}
