import { afterEach, describe, expect, it } from 'vitest';
import { formatRelativeTime, formatSyncUptime, formatUptime, timeUntil } from '../src/lib/format.js';
import { syncSummary } from '../src/lib/sync.js';
import { filterJson, maskSecrets } from '../src/lib/json.js';
import { applyBackspaces, nextSelection, prepareEntry } from '../src/lib/logs.js';
import {
  buildSyncOverrides,
  createSyncClient,
  deriveSyncServer,
  fetchOrganizations,
  isValidEmail,
  isValidEncryptionKey,
  randomId,
  signIn,
} from '../src/lib/remote.js';
import { startStub } from './stubServer.js';

const NOW = Date.parse('2026-01-02T00:00:00Z');
const ago = (s) => new Date(NOW - s * 1000).toISOString();

describe('formats', () => {
  it.each([
    [ago(0), '0s'],
    [ago(42), '42s'],
    [ago(86400 + 3 * 3600 + 5), '1d 3h 5s'],
    [ago(3600), '1h'],
    [ago(-10), 'N/A'],
    [null, 'N/A'],
  ])('uptime of %s is %s', (start, text) => expect(formatUptime(start, NOW)).toBe(text));

  it.each([
    [ago(-65), '1m 5s'],
    [ago(0), null],
    [ago(10), null],
    [null, null],
    ['garbage', null],
  ])('time until %s is %s', (t, text) => expect(timeUntil(t, NOW)).toBe(text));

  it.each([
    [0, 'N/A'],
    [undefined, 'N/A'],
    [5000, '5s'],
    [65000, '1m 5s'],
    [3 * 3600e3 + 120e3, '3h 2m'],
    [2 * 86400e3 + 3600e3, '2d 1h'],
  ])('sync uptime of %s ms is %s', (ms, text) => expect(formatSyncUptime(ms)).toBe(text));

  it.each([
    [null, 'Never'],
    [ago(30), 'Just now'],
    [ago(300), '5m ago'],
    [ago(7200), '2h ago'],
    [ago(3 * 86400), '3d ago'],
    ['not a time', 'Invalid'],
  ])('relative time of %s is %s', (t, text) => expect(formatRelativeTime(t, NOW)).toBe(text));
});

describe('sync summary', () => {
  const ok = { state: 'connected', lastError: null };
  it.each([
    [null, 'unknown', 'Unknown'],
    [{ connection: { state: 'reconnecting', lastError: null } }, 'unhealthy', 'Reconnecting'],
    [{ connection: { state: 'connected' } }, 'unhealthy', 'Disconnected'], // missing lastError counts
    [{ connection: ok, downstream: { pendingLogs: 60 }, upstream: { queueSize: 41 } }, 'unhealthy', '101 Pending'],
    [{ connection: ok, downstream: { mode: 'stale', status: 'syncing' } }, 'degraded', 'Initial Sync'],
    [{ connection: ok, downstream: { status: 'synced' }, upstream: { status: 'syncing' } }, 'degraded', 'Syncing'],
    [{ connection: ok, downstream: { pendingLogs: 11 } }, 'degraded', '11 Pending'],
    [{ connection: ok, downstream: { status: 'synced' }, upstream: { status: 'synced' } }, 'healthy', 'Synced'],
    [{ connection: ok, downstream: { status: 'idle' }, upstream: { status: 'synced' } }, 'healthy', 'Connected'],
  ])('%j is %s "%s"', (status, level, text) => expect(syncSummary(status)).toMatchObject({ level, text }));
});

describe('sync set-up helpers', () => {
  it.each([
    ['https://api.example.com:8443/v1/path', 'https://sync.example.com:8443'],
    ['https://example.com/x', 'https://sync.example.com'],
    ['http://localhost:3000', 'http://localhost:3000'],
    ['not a url', 'not a url'],
    ['https://a.b.example.org', 'https://sync.b.example.org'],
  ])('derives the sync server of %s', (api, sync) => expect(deriveSyncServer(api)).toBe(sync));

  it('makes 21-character web-safe identifiers', () => {
    const ids = new Set(Array.from({ length: 50 }, () => randomId()));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/);
  });

  it.each([
    ['a@b.co', true],
    ['a b@c.de', false],
    ['a@b', false],
    ['@b.co', false],
  ])('email %s valid: %s', (email, valid) => expect(isValidEmail(email)).toBe(valid));

  it('checks the field-encryption key form', () => {
    const key = `1::1::${'A'.repeat(64)}::${'0'.repeat(32)}`;
    expect(key).toHaveLength(104);
    expect(isValidEncryptionKey(key)).toBe(true);
    expect(isValidEncryptionKey(key.toLowerCase())).toBe(false);
    expect(isValidEncryptionKey('')).toBe(false);
  });

  it('builds the overrides document, with the ENC_ entries only when a key is given', () => {
    const page = buildSyncOverrides({ id: 'c1', organization: 'o1' }, 'https://sync.x.test');
    expect(page.vellod).toMatchObject({ env_merge_strategy: 'merge', args: [], args_merge_strategy: 'merge' });
    expect(Object.keys(page.vellod.env)).toEqual(['SYNC_KEY', 'SYNC_ORGANIZATION', 'SYNC_REMOTE_URI', 'SYNC_INSTANCE_ID']);
    expect(page.vellod.env).toMatchObject({ SYNC_KEY: 'c1', SYNC_ORGANIZATION: 'o1', SYNC_REMOTE_URI: 'https://sync.x.test' });
    const dialog = buildSyncOverrides({ id: 'c1', organization: 'o1' }, 's', 'KEY');
    expect(Object.keys(dialog.vellod.env).filter((k) => k.startsWith('ENC_'))).toHaveLength(5);
    expect(dialog.vellod.env.SYNC_INSTANCE_ID).not.toBe(page.vellod.env.SYNC_INSTANCE_ID);
  });
});

describe('remote API server calls', () => {
  let stub;
  afterEach(async () => stub && (await stub.close()));

  it('signs in, lists organisations and creates a sync client', async () => {
    stub = await startStub({
      'POST /auth/sign-in/email': (req, body) => ({ json: { user: { id: 'u 1', email: body.email }, token: 'tok' } }),
      'GET /organization-members': {
        json: { data: [{ organization: { id: 'o1', name: 'One' } }, { organization: null }, { other: 1 }] },
      },
      'POST /system-syncbases': (req, body) => ({ json: { id: 'c1', organization: body.organization } }),
    });
    const auth = await signIn(`${stub.url}/`, 'a@b.co', 'pw');
    expect(auth.token).toBe('tok');
    expect(await fetchOrganizations(stub.url, auth.user.id, auth.token)).toEqual([{ id: 'o1', name: 'One' }]);
    expect(await createSyncClient(stub.url, 'o1', auth.token)).toEqual({ id: 'c1', organization: 'o1' });
    const [login, orgs, client] = stub.requests;
    expect(login.body).toEqual({ email: 'a@b.co', password: 'pw' });
    expect(orgs.search).toBe('?uid=u%201&$expand=organization');
    expect(orgs.headers.authorization).toBe('Bearer tok');
    expect(client.body).toEqual({ organization: 'o1' });
  });

  it.each([
    [{ status: 401, json: { message: 'Bad password', error: 'x' } }, 'Bad password'],
    [{ status: 401, json: { error: 'Nope' } }, 'Nope'],
    [{ status: 401, json: {} }, 'Authentication failed'],
    [{ status: 502, statusText: 'Bad Gateway', text: '<html>' }, 'Bad Gateway'],
    [{ status: 200, json: { token: 't' } }, 'Invalid authentication response'],
    [{ status: 200, json: { user: { id: 1 } } }, 'Authentication token not received'],
  ])('sign-in failure %j says "%s"', async (answer, text) => {
    stub = await startStub({ 'POST /auth/sign-in/email': answer });
    await expect(signIn(stub.url, 'a@b.co', 'pw')).rejects.toThrow(text);
  });

  it('reports organisation and sync client failures', async () => {
    stub = await startStub({
      'GET /organization-members': { status: 403, statusText: 'Forbidden', text: '' },
      'POST /system-syncbases': { status: 200, json: { id: 'c1' } },
    });
    await expect(fetchOrganizations(stub.url, 'u', 't')).rejects.toThrow('Failed to fetch organizations: Forbidden');
    await expect(createSyncClient(stub.url, 'o', 't')).rejects.toThrow('Invalid syncbase client response');
    stub.routes['POST /system-syncbases'] = { status: 500, json: {} };
    await expect(createSyncClient(stub.url, 'o', 't')).rejects.toThrow('Failed to create syncbase client');
  });
});

describe('log viewer helpers', () => {
  it('rewrites a JSON message and builds the raw line', () => {
    const e = prepareEntry({ timestamp: 'T', level: 'Warning', message: '{"name":"api","msg":"up","pid":7}' });
    expect(e).toMatchObject({ level: 'warn', message: '[api] up (pid: 7)', raw: '[T] [WARNING] [api] up (pid: 7)' });
    expect(prepareEntry({ level: 'x', message: '{"message":"m","hostname":"h","pid":1}' })).toMatchObject({
      level: 'unknown',
      message: 'm (pid: 1, host: h)',
    });
    expect(prepareEntry({ level: 'INFO', message: '{not json' }).message).toBe('{not json');
    expect(prepareEntry({ level: 'info', message: '[1,2]' }).message).toBe('[1,2]');
  });

  it('removes backspaced characters', () => expect(applyBackspaces('abc\b\bd')).toBe('ad'));

  it('selects rows as clicks ask', () => {
    const five = nextSelection(new Set(), 4);
    const fiveNine = nextSelection(five, 8, { ctrl: true });
    expect([...fiveNine]).toEqual([4, 8]);
    expect([...nextSelection(fiveNine, 1, { shift: true })]).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect([...nextSelection(fiveNine, 8, { ctrl: true })]).toEqual([4]);
    expect([...nextSelection(new Set(), 3, { shift: true })]).toEqual([3]);
  });
});

describe('JSON sheet helpers', () => {
  it('masks secret environment values everywhere, leaving others', () => {
    const doc = { vellod: { env: { SYNC_KEY: 'secret', ENC_X: 'k', SYNC_ORGANIZATION: 'o' } }, services: { a: { env: { ENC_Y: 'z' } } } };
    const masked = maskSecrets(doc);
    expect(JSON.stringify(masked)).not.toMatch(/secret|"k"|"z"/);
    expect(masked.vellod.env.SYNC_ORGANIZATION).toBe('o');
    expect(doc.vellod.env.SYNC_KEY).toBe('secret'); // input untouched
  });

  it('reduces data to members matching the search', () => {
    const data = { name: 'api', port: 80, env: { HOME: '/h', PATH: '/bin' }, args: ['--x', '--port'] };
    expect(filterJson(data, 'PORT')).toEqual({ port: 80, args: ['--port'] });
    expect(filterJson(data, 'bin')).toEqual({ env: { PATH: '/bin' } });
    expect(filterJson(data, 'nothing')).toEqual({});
    expect(filterJson(data, '')).toBe(data);
  });
});
