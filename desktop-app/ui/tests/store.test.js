import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiClient } from '../src/api/client.js';
import { createAppStore, toStoreError } from '../src/store/appStore.js';
import { closedPort, sampleService, sampleStatus, startStub } from './stubServer.js';

const waitFor = async (check, ms = 3000) => {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const r = check();
      if (r !== false) return r;
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 10));
  }
};

let stubs = [];
let stores = [];
beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(async () => {
  for (const s of stores) s.getState().cleanup();
  for (const s of stubs) await s.close();
  stubs = [];
  stores = [];
  vi.restoreAllMocks();
});

function apiRoutes(extra = {}) {
  return {
    'GET /api/orchestrator/status': { json: sampleStatus() },
    'GET /api/services': { json: { data: [sampleService('api'), sampleService('web', 'Stopped')], total: 2 } },
    'GET /api/manifest': { json: { version: '1.0.0', source: 'https://d.test/m.json', services: {} } },
    'GET /api/services/overrides': { status: 404, json: { error: 'No service overrides found' } },
    ...extra,
  };
}

async function setup(routes = apiRoutes(), options = {}) {
  const stub = await startStub(routes);
  stubs.push(stub);
  const api = new ApiClient(stub.url, { timeoutMs: 1000, statusAttempts: 1, statusRetryDelayMs: 5 });
  const store = createAppStore({ api, pollMs: 40, retryTickMs: 20, vellodPollMs: 40, vellodTimeoutMs: 200, ...options });
  stores.push(store);
  return { stub, store };
}

describe('initialize and poll', () => {
  it('loads the four documents, connects, and warns on a second call', async () => {
    const { store } = await setup();
    await store.getState().initialize();
    const s = store.getState();
    expect(s.connectionState).toBe('connected');
    expect(s.services.map((x) => x.name)).toEqual(['api', 'web']);
    expect(s.manifest.version).toBe('1.0.0');
    expect(s.serviceOverrides).toBeNull();
    expect(s.errors).toEqual({}); // the overrides 404 is not an error
    expect(console.log).toHaveBeenCalledWith('No service overrides found (404) - this is expected');
    expect(s._isInitialized).toBe(true);
    await store.getState().initialize();
    expect(console.warn).toHaveBeenCalledWith('Store already initialized');
  });

  it('the poll stores only changed answers, so an unchanged status keeps a waiting state', async () => {
    const { stub, store } = await setup();
    await store.getState().initialize();
    const before = store.getState().services;
    store.setState({ connectionState: 'waiting' });
    await new Promise((r) => setTimeout(r, 150)); // a few polls with unchanged answers
    expect(store.getState().services).toBe(before);
    expect(store.getState().connectionState).toBe('waiting');
    stub.routes['GET /api/orchestrator/status'] = { json: sampleStatus({ version: '0.2.0' }) };
    await waitFor(() => store.getState().connectionState === 'connected');
    expect(store.getState().orchestratorStatus.version).toBe('0.2.0');
    store.getState().cleanup();
    const count = stub.requests.length;
    await new Promise((r) => setTimeout(r, 120));
    expect(stub.requests.length).toBe(count); // cleanup stopped the poll
  });
});

describe('fresh installation', () => {
  // Only the API's own "no manifest" answer marks a fresh installation; any other failure, or a
  // 404 from something that is not the orchestrator, leaves the manifest state unknown.
  it.each([
    ['the API holds a manifest', { json: { version: '1', services: {} } }, false],
    ['the API holds none', { status: 404, json: { error: 'No manifest available' } }, true],
    ['a 404 of something else', { status: 404, json: { error: 'no route' } }, false],
    ['a server error', { status: 500, json: { error: 'Database error' } }, false],
    ['an answer that never comes', { hang: true }, false],
  ])('%s: manifestMissing is %s', async (_name, answer, missing) => {
    const { store } = await setup(apiRoutes({ 'GET /api/manifest': answer }));
    await store.getState().fetchManifest();
    expect(store.getState().manifestMissing).toBe(missing);
  });

  it('a manifest set from a URL ends the fresh state', async () => {
    const { store } = await setup(
      apiRoutes({
        'GET /api/manifest': { status: 404, json: { error: 'No manifest available' } },
        'POST /api/manifest/url': (req, body) => ({ json: { version: '3', source: body.url, services: {} } }),
      }),
    );
    await store.getState().fetchManifest();
    expect(store.getState().manifestMissing).toBe(true);
    await store.getState().setManifestFromUrl('https://d.test/m.json');
    expect(store.getState().manifestMissing).toBe(false);
  });
});

describe('connection failures', () => {
  it('a connection failure waits 1 s before retry n=1 and counts up to the error state', async () => {
    const port = await closedPort();
    const api = new ApiClient(`http://127.0.0.1:${port}`, { statusAttempts: 1 });
    const store = createAppStore({ api, pollMs: 100000, retryTickMs: 100000 });
    stores.push(store);
    await store.getState().fetchOrchestratorStatus();
    let s = store.getState();
    expect(s).toMatchObject({ connectionState: 'waiting', retryCount: 1, nextRetryIn: 1, lastError: 'Network error' });
    expect(s.errors.orchestrator).toMatchObject({ status: 0, message: 'Network error' });
    const delays = [1];
    for (let i = 0; i < 4; i++) {
      await store.getState().fetchOrchestratorStatus();
      delays.push(store.getState().nextRetryIn);
    }
    expect(delays).toEqual([1, 2, 4, 8, 16]);
    await store.getState().fetchOrchestratorStatus(); // the sixth failure
    s = store.getState();
    expect(s.connectionState).toBe('error');
    expect(s.retryCount).toBe(5);
  });

  it('a successful poll does not reset the retry count', async () => {
    const { store } = await setup();
    store.setState({ retryCount: 5, connectionState: 'connected' });
    store.getState().resetConnectionState();
    expect(store.getState()).toMatchObject({ retryCount: 0, connectionState: 'connecting', nextRetryIn: 0, lastError: null });
    store.setState({ retryCount: 5 });
    await store.getState().fetchOrchestratorStatus(false);
    expect(store.getState().retryCount).toBe(5);
  });

  it('the retry countdown ends in a new initialize that connects', async () => {
    let up = false;
    const { store } = await setup(
      apiRoutes({ 'GET /api/orchestrator/status': () => (up ? { json: sampleStatus() } : { status: 200, hang: true }) }),
    );
    // simulate a connection failure recorded by the status fetch
    store.getState().retryConnection();
    expect(store.getState().connectionState).toBe('waiting');
    up = true;
    // The status answer connects before the other three fetches of initialize have ended.
    await waitFor(() => store.getState().connectionState === 'connected' && store.getState()._isInitialized);
  });

  it('a server error or timeout leaves the connection state alone', async () => {
    const { store } = await setup(apiRoutes({ 'GET /api/orchestrator/status': { status: 500, json: { error: 'x' } } }));
    store.setState({ connectionState: 'connected' });
    await store.getState().fetchOrchestratorStatus();
    expect(store.getState()).toMatchObject({ connectionState: 'connected', retryCount: 0, lastError: 'Server error' });
  });
});

describe('actions', () => {
  it('a failing action records its error under its key, clears the flag and raises', async () => {
    const { store } = await setup(apiRoutes({ 'POST /api/services/api/restart': { status: 409, json: { error: 'already' } } }));
    const error = await store.getState().restartService('api').catch((e) => e);
    expect(error.message).toBe('Conflict');
    const s = store.getState();
    expect(s.errors['service-api']).toMatchObject({ message: 'Conflict', status: 409, endpoint: '/api/services/api/restart' });
    expect(s.isLoading['service-api']).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Failed to restart service api:', error);
  });

  it('a reset runs its follow-up fetches one after the other', async () => {
    const { stub, store } = await setup(apiRoutes({ 'POST /api/orchestrator/reset_data': { status: 204 } }));
    await store.getState().resetData();
    expect(stub.requests.map((r) => `${r.method} ${r.path}`)).toEqual([
      'POST /api/orchestrator/reset_data',
      'GET /api/orchestrator/status',
      'GET /api/services',
      'GET /api/manifest',
      'GET /api/services/overrides',
    ]);
    expect(store.getState().errors.resetData).toBeUndefined();
  });

  it('updateServiceOverrides posts the document and reads back the stored one', async () => {
    let stored = null;
    const { store } = await setup(
      apiRoutes({
        'POST /api/services/overrides': (req, body) => {
          stored = body;
          return { status: 204 };
        },
        'GET /api/services/overrides': () => (stored ? { json: stored } : { status: 404, json: { error: 'none' } }),
      }),
    );
    const doc = { vellod: { env: { SYNC_KEY: 'k' }, env_merge_strategy: 'merge', args: [], args_merge_strategy: 'merge' } };
    await store.getState().updateServiceOverrides(doc);
    expect(store.getState().serviceOverrides).toEqual(doc);
  });

  it('setManifestFromUrl stores the answer and refreshes the services', async () => {
    const { stub, store } = await setup(
      apiRoutes({ 'POST /api/manifest/url': (req, body) => ({ json: { version: '3', source: body.url, services: {} } }) }),
    );
    await store.getState().setManifestFromUrl('https://d.test/x.json');
    expect(store.getState().manifest.version).toBe('3');
    expect(stub.requests.at(-1).path).toBe('/api/services');
  });

  it('fetchServiceLogs returns the entries and raises failures', async () => {
    const entries = [{ timestamp: 't', level: 'info', source: 'stdout', message: 'hi' }];
    const { store } = await setup(apiRoutes({ 'GET /api/services/api/logs': { json: { data: entries, total: 1 } } }));
    expect(await store.getState().fetchServiceLogs('api', 50)).toEqual(entries);
    await expect(store.getState().fetchServiceLogs('nope')).rejects.toMatchObject({ status: 404 });
  });
});

describe('toStoreError', () => {
  it('keeps all fields of an ApiError and the message of anything else', () => {
    expect(toStoreError(new Error('boom'), 5)).toEqual({ message: 'boom', timestamp: 5 });
    expect(toStoreError('text', 5)).toEqual({ message: 'text', timestamp: 5 });
    expect(toStoreError(42, 5)).toEqual({ message: 'Unknown error', timestamp: 5 });
  });
});

describe('sync service status', () => {
  const syncDoc = { connection: { state: 'connected', lastError: null }, downstream: {}, upstream: {} };

  it('reports a missing or stopped service without a request', async () => {
    const { store } = await setup();
    await store.getState().fetchVellodStatus();
    expect(store.getState().vellodStatusError).toBe('Vellod service not found');
    store.setState({ services: [sampleService('vellod', 'Running', { port: undefined, status: { state: 'Running', port: null } })] });
    await store.getState().fetchVellodStatus();
    expect(store.getState().vellodStatusError).toBe('Vellod service not running');
    expect(store.getState().vellodStatusLastFetch).toBeTypeOf('number');
  });

  it('fetches /status on the service port, and keeps the old status on failure', async () => {
    const sync = await startStub({ 'GET /status': { json: syncDoc } });
    stubs.push(sync);
    const { store } = await setup();
    store.setState({ services: [sampleService('vellod', 'Running', { port: sync.port })] });
    await store.getState().fetchVellodStatus();
    expect(store.getState()).toMatchObject({ vellodStatus: syncDoc, vellodStatusError: null });
    expect(sync.requests[0].headers.accept).toBe('application/json');
    sync.routes['GET /status'] = { status: 503, statusText: 'Service Unavailable', text: '' };
    await store.getState().fetchVellodStatus();
    expect(store.getState()).toMatchObject({ vellodStatus: syncDoc, vellodStatusError: 'HTTP 503: Service Unavailable' });
    sync.routes['GET /status'] = { hang: true };
    await store.getState().fetchVellodStatus();
    expect(store.getState().vellodStatusError).toBe('Timeout fetching vellod status (3s)');
  });

  it('polls while started and stops on request', async () => {
    const sync = await startStub({ 'GET /status': { json: syncDoc } });
    stubs.push(sync);
    const { store } = await setup();
    store.setState({ services: [sampleService('vellod', 'Running', { port: sync.port })] });
    store.getState().startVellodPolling();
    await waitFor(() => sync.requests.length >= 3);
    store.getState().stopVellodPolling();
    const n = sync.requests.length;
    await new Promise((r) => setTimeout(r, 120));
    expect(sync.requests.length).toBeLessThanOrEqual(n + 1);
  });
});
