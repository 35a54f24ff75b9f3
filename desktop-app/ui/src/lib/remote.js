// The sync set-up's calls to the maker's remote API server, and the pieces of the overrides
// document it produces. The password and token pass through these functions only; nothing here
// stores or logs them.

/** Derives the sync server from the remote API server address. */
export function deriveSyncServer(apiServer) {
  let url;
  try {
    url = new URL(apiServer);
  } catch {
    return apiServer;
  }
  const labels = url.hostname.split('.');
  if (labels.length < 2) return apiServer;
  const host = labels.length === 2 ? url.hostname : labels.slice(1).join('.');
  const port = url.port ? `:${url.port}` : '';
  return `${url.protocol}//sync.${host}${port}`;
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-';

/** 21 web-safe characters from the cryptographic random source. */
export function randomId(size = 21) {
  const bytes = crypto.getRandomValues(new Uint8Array(size));
  let id = '';
  for (const b of bytes) id += ALPHABET[b & 63];
  return id;
}

/** Simple shape check of an e-mail address: no blanks or "@" around one "@" and a dot. */
export function isValidEmail(email) {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email);
}

/** Field-encryption key form: "1::1::", 64 upper-case hex digits, "::", 32 upper-case hex digits. */
export function isValidEncryptionKey(key) {
  return typeof key === 'string' && /^1::1::[0-9A-F]{64}::[0-9A-F]{32}$/.test(key);
}

const ENC_NAMES = [
  'ENC_BILLING_INVOICES',
  'ENC_BILLING_ITEMS',
  'ENC_BILLING_PAYMENTS',
  'ENC_MEDICAL_RECORDS',
  'ENC_PERSONAL_DETAILS',
];

/** The overrides document for the sync service; `encryptionKey` only from the dialog. */
export function buildSyncOverrides(client, syncServer, encryptionKey) {
  const env = {
    SYNC_KEY: String(client.id),
    SYNC_ORGANIZATION: String(client.organization),
    SYNC_REMOTE_URI: syncServer,
    SYNC_INSTANCE_ID: randomId(),
  };
  if (encryptionKey !== undefined) for (const name of ENC_NAMES) env[name] = encryptionKey;
  return { vellod: { env, env_merge_strategy: 'merge', args: [], args_merge_strategy: 'merge' } };
}

async function failureText(response, fallback) {
  try {
    const body = await response.json();
    if (body && typeof body === 'object') {
      if (body.message) return String(body.message);
      if (body.error) return String(body.error);
    }
    return fallback;
  } catch {
    return response.statusText || fallback;
  }
}

const trimSlash = (s) => s.replace(/\/+$/, '');

export async function signIn(apiServer, email, password, fetchImpl = fetch) {
  const response = await fetchImpl(`${trimSlash(apiServer)}/auth/sign-in/email`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  if (!response.ok) throw new Error(await failureText(response, 'Authentication failed'));
  const body = await response.json();
  if (!body || !body.user || body.user.id == null) throw new Error('Invalid authentication response');
  if (!body.token) throw new Error('Authentication token not received');
  return { user: body.user, token: body.token };
}

export async function fetchOrganizations(apiServer, userId, token, fetchImpl = fetch) {
  const url = `${trimSlash(apiServer)}/organization-members?uid=${encodeURIComponent(userId)}&$expand=organization`;
  const response = await fetchImpl(url, {
    method: 'GET',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
  });
  if (!response.ok) throw new Error(`Failed to fetch organizations: ${response.statusText}`);
  const body = await response.json();
  const data = Array.isArray(body?.data) ? body.data : [];
  return data.map((m) => m && m.organization).filter((o) => o && typeof o === 'object');
}

export async function createSyncClient(apiServer, organizationId, token, fetchImpl = fetch) {
  const response = await fetchImpl(`${trimSlash(apiServer)}/system-syncbases`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify({ organization: organizationId }),
  });
  if (!response.ok) throw new Error(await failureText(response, 'Failed to create syncbase client'));
  const body = await response.json();
  if (!body || body.id == null || body.organization == null) throw new Error('Invalid syncbase client response');
  return body;
}
