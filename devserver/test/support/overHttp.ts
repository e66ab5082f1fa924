import { SoftAuthenticator } from './softAuthenticator.js';

// The passkey ceremonies over real HTTP against a server process, as the web client
// runs them, for the tests that start the command line.

interface Started {
  options: { challenge: string; rp: { id: string }; user: { id: string }; rpId?: string };
  ceremonyId: string;
}

export async function post(origin: string, url: string, body: unknown): Promise<Response> {
  return fetch(`${origin}${url}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', origin },
    body: JSON.stringify(body),
  });
}

export async function enrolOverHttp(origin: string, pairingCode: string, name: string): Promise<{ authenticator: SoftAuthenticator; cookie: string }> {
  const authenticator = new SoftAuthenticator(origin);
  const { options, ceremonyId } = (await (await post(origin, '/api/auth/register/options', { pairing_code: pairingCode, device_name: name })).json()) as Started;
  const verify = await post(origin, '/api/auth/register/verify', { ceremony_id: ceremonyId, credential: authenticator.register(options), device_name: name });
  if (verify.status !== 200) throw new Error(`register verify: ${verify.status} ${await verify.text()}`);
  return { authenticator, cookie: (verify.headers.get('set-cookie') ?? '').split(';')[0] as string };
}

export async function unlockOverHttp(origin: string, authenticator: SoftAuthenticator): Promise<Response> {
  const { options, ceremonyId } = (await (await post(origin, '/api/auth/authenticate/options', {})).json()) as Started;
  return post(origin, '/api/auth/authenticate/verify', { ceremony_id: ceremonyId, credential: authenticator.authenticate(options) });
}
