import crypto from 'node:crypto';
import fs from 'node:fs';
import { AppError } from '../errors.js';
import type { Db } from './db.js';

export interface VapidKeys {
  // The uncompressed P-256 point, base64url: what browsers take as applicationServerKey.
  publicKey: string;
  privateKeyPem: string;
}

function rawPublicKey(key: crypto.KeyObject): string {
  const jwk = key.export({ format: 'jwk' });
  const x = Buffer.from(jwk.x as string, 'base64url');
  const y = Buffer.from(jwk.y as string, 'base64url');
  return Buffer.concat([Buffer.from([0x04]), x, y]).toString('base64url');
}

// Made once per data directory and kept there (readable by the owner only), so browser
// subscriptions made under the key stay valid across restarts.
export function loadOrCreateVapidKeys(file: string): VapidKeys {
  if (fs.existsSync(file)) {
    const stored = JSON.parse(fs.readFileSync(file, 'utf8')) as { privateKeyPem?: unknown };
    if (typeof stored.privateKeyPem !== 'string') throw new Error(`${file} holds no VAPID private key`);
    const privateKey = crypto.createPrivateKey(stored.privateKeyPem);
    return { publicKey: rawPublicKey(crypto.createPublicKey(privateKey)), privateKeyPem: stored.privateKeyPem };
  }
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const privateKeyPem = privateKey.export({ format: 'pem', type: 'pkcs8' }).toString();
  fs.writeFileSync(file, JSON.stringify({ privateKeyPem }, null, 2), { mode: 0o600 });
  return { publicKey: rawPublicKey(publicKey), privateKeyPem };
}

export const platforms = ['android', 'chromeos', 'linux', 'web'] as const;

export interface PushSubscription {
  device_id: string;
  device_name: string;
  platform: string;
  endpoint: string;
  p256dh: string;
  auth: string;
  expiration_time: number | null;
}

function decodedLength(value: unknown): number {
  if (typeof value !== 'string' || !/^[A-Za-z0-9_-]+={0,2}$/.test(value)) return -1;
  return Buffer.from(value.replace(/=+$/, ''), 'base64url').length;
}

// Checks the Push API's standard subscription JSON: an https endpoint, a P-256 client
// key (65 bytes, uncompressed) and a 16-byte auth secret.
export function checkSubscription(body: Record<string, unknown>): PushSubscription {
  const deviceId = typeof body.device_id === 'string' ? body.device_id.trim() : '';
  const deviceName = typeof body.device_name === 'string' ? body.device_name.trim() : '';
  const platform = typeof body.platform === 'string' ? body.platform : '';
  if (deviceId === '' || deviceId.length > 64 || !/^[A-Za-z0-9-]+$/.test(deviceId)) {
    throw new AppError('PUSH_BAD_DEVICE', 'The device id is missing or not valid.');
  }
  if (deviceName === '' || deviceName.length > 80) throw new AppError('PUSH_BAD_DEVICE', 'A device name is required (80 characters at most).');
  if (!(platforms as readonly string[]).includes(platform)) {
    throw new AppError('PUSH_BAD_DEVICE', `The platform must be one of ${platforms.join(', ')}.`);
  }
  const sub = body.subscription;
  if (typeof sub !== 'object' || sub === null || Array.isArray(sub)) throw new AppError('PUSH_BAD_SUBSCRIPTION', 'The push subscription is missing.');
  const { endpoint, expirationTime, keys } = sub as Record<string, unknown>;
  let url: URL | null = null;
  try {
    url = typeof endpoint === 'string' && endpoint.length <= 2048 ? new URL(endpoint) : null;
  } catch {
    url = null;
  }
  if (!url || url.protocol !== 'https:') throw new AppError('PUSH_BAD_SUBSCRIPTION', 'The push endpoint must be an https address.');
  if (expirationTime !== undefined && expirationTime !== null && (typeof expirationTime !== 'number' || !Number.isFinite(expirationTime))) {
    throw new AppError('PUSH_BAD_SUBSCRIPTION', 'The expiration time must be a number or null.');
  }
  const k = (typeof keys === 'object' && keys !== null ? keys : {}) as Record<string, unknown>;
  if (decodedLength(k.p256dh) !== 65 || !Buffer.from(String(k.p256dh).replace(/=+$/, ''), 'base64url').subarray(0, 1).equals(Buffer.from([4]))) {
    throw new AppError('PUSH_BAD_SUBSCRIPTION', 'The subscription key p256dh is not a P-256 public key.');
  }
  if (decodedLength(k.auth) !== 16) throw new AppError('PUSH_BAD_SUBSCRIPTION', 'The subscription key auth must be 16 bytes.');
  return {
    device_id: deviceId,
    device_name: deviceName,
    platform,
    endpoint: url.toString(),
    p256dh: String(k.p256dh),
    auth: String(k.auth),
    expiration_time: typeof expirationTime === 'number' ? expirationTime : null,
  };
}

// One subscription per device: enrolling again replaces the old one.
export function saveSubscription(db: Db, sub: PushSubscription, at: Date): void {
  db.prepare(
    `INSERT INTO push_subscriptions (device_id, device_name, platform, endpoint, p256dh, auth, expiration_time, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
     ON CONFLICT(device_id) DO UPDATE SET device_name = excluded.device_name, platform = excluded.platform,
       endpoint = excluded.endpoint, p256dh = excluded.p256dh, auth = excluded.auth,
       expiration_time = excluded.expiration_time, updated_at = excluded.updated_at`,
  ).run(sub.device_id, sub.device_name, sub.platform, sub.endpoint, sub.p256dh, sub.auth, sub.expiration_time, at.toISOString(), at.toISOString());
}
