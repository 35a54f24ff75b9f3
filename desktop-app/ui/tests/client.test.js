import { afterEach, describe, expect, it } from 'vitest';
import { ApiClient, ApiError } from '../src/api/client.js';
import { closedPort, sampleService, sampleStatus, startStub } from './stubServer.js';

let stub;
afterEach(async () => {
  if (stub) await stub.close();
  stub = undefined;
});

const fastClient = (base, extra = {}) =>
  new ApiClient(base, { timeoutMs: 1000, statusAttempts: 3, statusRetryDelayMs: 10, probeTimeoutMs: 300, ...extra });

async function caught(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  throw new Error('expected a rejection');
}

describe('ApiClient requests', () => {
  it('sends JSON headers and bodies, parses answers, yields nothing for 204', async () => {
    stub = await startStub({
      'GET /api/services': { json: { data: [sampleService('api')], total: 1 } },
      'POST /api/manifest/url': (req, body) => ({ json: { version: '2', source: body.url, services: {} } }),
      'POST /api/orchestrator/stop': { status: 204 },
    });
    const api = fastClient(`${stub.url}/`); // trailing slash is cut
    expect((await api.listServices()).data[0].name).toBe('api');
    expect(await api.setManifestFromUrl('https://x.test/m.json')).toMatchObject({ source: 'https://x.test/m.json' });
    expect(await api.stopOrchestrator()).toBeUndefined();
    const [get, post] = stub.requests;
    expect(get.path).toBe('/api/services');
    expect(get.headers['content-type']).toBe('application/json');
    expect(get.headers.accept).toBe('application/json');
    expect(get.headers['x-api-key']).toBeUndefined();
    expect(post.body).toEqual({ url: 'https://x.test/m.json' });
  });

  it('percent-encodes the service name as one segment and sends the line count', async () => {
    stub = await startStub({
      'POST /api/services/a%20b%2Fc/restart': { status: 204 },
      'GET /api/services/web/logs': { json: { data: [], total: 0 } },
    });
    const api = fastClient(stub.url);
    await api.restartService('a b/c');
    await api.getServiceLogs('web');
    await api.getServiceLogs('web', 500);
    expect(stub.requests.map((r) => r.search)).toEqual(['', '?lines=100', '?lines=500']);
  });

  it.each([
    [404, { error: 'No manifest available' }, 'Resource not found', 'The requested resource was not found'],
    [409, { error: "Service 'x' is already running" }, 'Conflict', 'Cannot perform this action due to a conflict'],
    [422, { error: 'bad' }, 'Validation error', 'The request data is invalid'],
    [400, { error: 'Malformed JSON syntax' }, 'Bad request', 'The request is invalid'],
    [403, { error: 'origin' }, 'Forbidden', 'Access denied'],
    [500, { error: 'Failed to reset cache: boom' }, 'Server error', 'Internal server error'],
    [503, { error: 'down' }, 'Service unavailable', 'The service is temporarily unavailable'],
    [418, { error: 'teapot text' }, 'teapot text', undefined],
    [418, { other: 1 }, 'HTTP 418', undefined],
    [409, { error: 'x', details: 'from body' }, 'Conflict', 'from body'],
  ])('maps a %i JSON answer to its fixed texts', async (status, json, message, details) => {
    stub = await startStub({ 'POST /api/orchestrator/reset_cache': { status, json } });
    const error = await caught(fastClient(stub.url).resetCache());
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status, message, details, endpoint: '/api/orchestrator/reset_cache' });
  });

  it('uses the status text as details for a non-JSON error answer', async () => {
    stub = await startStub({
      'GET /api/manifest': { status: 401, statusText: 'Unauthorized', text: '' },
      'GET /api/services/overrides': { status: 418, statusText: "I'm a teapot", text: 'plain' },
    });
    const api = fastClient(stub.url);
    expect(await caught(api.getManifest())).toMatchObject({ status: 401, message: 'Unauthorized', details: 'Unauthorized' });
    expect(await caught(api.getServiceOverrides())).toMatchObject({ status: 418, message: 'HTTP 418', details: "I'm a teapot" });
  });

  it('raises 408 when an answer takes longer than the time limit', async () => {
    stub = await startStub({ 'GET /api/manifest': { hang: true } });
    const error = await caught(fastClient(stub.url, { timeoutMs: 150 }).getManifest());
    expect(error).toMatchObject({ status: 408, message: 'Request timeout', details: 'The request took too long to complete' });
  });

  it('raises status 0 when nothing listens', async () => {
    const port = await closedPort();
    const error = await caught(fastClient(`http://127.0.0.1:${port}`).listServices());
    expect(error).toMatchObject({ status: 0, message: 'Network error', details: 'Failed to connect to the Orvanta service' });
  });

  it('raises 500 "Unknown error" for a 2xx answer that is not JSON', async () => {
    stub = await startStub({ 'GET /api/manifest': { status: 200, text: 'not json' } });
    const error = await caught(fastClient(stub.url).getManifest());
    expect(error.status).toBe(500);
    expect(error.message).toBe('Unknown error');
    expect(error.details).toBeTruthy();
  });
});

describe('ApiClient status retries and probe', () => {
  it('retries the status until it answers', async () => {
    let calls = 0;
    stub = await startStub({
      'GET /api/orchestrator/status': () => (++calls < 3 ? { status: 503, json: { error: 'x' } } : { json: sampleStatus() }),
    });
    expect((await fastClient(stub.url).getOrchestratorStatus()).status).toBe('running');
    expect(calls).toBe(3);
  });

  it('raises the last attempt\'s error after all attempts fail', async () => {
    let calls = 0;
    stub = await startStub({
      'GET /api/orchestrator/status': () => ({ status: ++calls === 4 ? 500 : 503, json: { error: 'x' } }),
    });
    const error = await caught(fastClient(stub.url, { statusAttempts: 4 }).getOrchestratorStatus());
    expect(calls).toBe(4);
    expect(error).toMatchObject({ status: 500, message: 'Server error' });
  });

  it('probe is true only for a 2xx status answer', async () => {
    stub = await startStub({ 'GET /api/orchestrator/status': { json: sampleStatus() } });
    expect(await fastClient(stub.url).probe()).toBe(true);
    stub.routes['GET /api/orchestrator/status'] = { status: 503, json: {} };
    expect(await fastClient(stub.url).probe()).toBe(false);
    stub.routes['GET /api/orchestrator/status'] = { hang: true };
    expect(await fastClient(stub.url).probe()).toBe(false);
    expect(await fastClient(`http://127.0.0.1:${await closedPort()}`).probe()).toBe(false);
  });
});
