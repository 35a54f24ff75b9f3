// A stateful stand-in for the orchestrator's API, answering the routes the page uses with the
// same body shapes, plus the sync service's own "/status". Loopback only, ephemeral ports.

import http from 'node:http';

const now = () => new Date().toISOString();

function service(name, type, port, state, extra = {}) {
  return {
    name,
    label: extra.label ?? name,
    description: extra.description,
    type,
    port,
    restart: { attempts: 3 },
    status: {
      state,
      pid: state === 'Running' ? 4242 : null,
      port,
      started_at: state === 'Running' ? now() : null,
      stopped_at: null,
      error_message: null,
      health: { status: 'unknown', consecutive_failures: 0, last_check: null, next_check: null },
      restart: { count: 0, last_restart: null, next_eligible: null, consecutive_failures: 0 },
    },
  };
}

export async function startStubApi({ syncPort }) {
  const state = {
    up: false,
    running: false,
    manifest: null,
    overrides: null,
    services: [],
    requests: [],
    resetCacheStatus: 409,
  };
  const definitions = () => [
    service('api', 'binary', 9100, 'Running', { label: 'API Server', description: 'Backend' }),
    service('site', 'static', 9200, 'Running', { label: 'Web Site' }),
    service('vellod', 'binary', syncPort, 'Running', { label: 'Sync' }),
  ];
  const status = () => ({
    status: state.running ? 'running' : 'stopped',
    version: '0.1.0',
    started_at: '2026-01-01T00:00:00Z',
    host: { platform: 'linux', arch: 'amd64', lan_ip: '127.0.0.1' },
    reconciler: {
      status: state.running ? 'running' : 'stopped',
      manifest_version: state.manifest?.version ?? null,
      last_reconciliation_at: null,
      next_reconciliation_at: null,
      services_total: state.services.length,
      services_running: state.services.filter((s) => s.status.state === 'Running').length,
      services_stopped: state.services.filter((s) => s.status.state === 'Stopped').length,
      services_failed: 0,
      services_starting: 0,
      services_downloading: 0,
      services_initializing: 0,
      services_not_supported: 0,
    },
    manifest_refresh_enabled: true,
    last_manifest_refresh_at: null,
    next_manifest_refresh_at: null,
  });

  const routes = {
    'GET /api/orchestrator/status': () => [200, status()],
    'GET /api/manifest': () => (state.manifest ? [200, state.manifest] : [404, { error: 'No manifest available' }]),
    'POST /api/manifest/url': (body) => {
      state.manifest = {
        version: '1.0.0',
        source: body.url,
        applied_at: now(),
        services: Object.fromEntries(definitions().map((s) => [s.name, { name: s.name, type: s.type }])),
      };
      return [200, state.manifest];
    },
    'GET /api/services': () => [200, { data: state.services, total: state.services.length }],
    'GET /api/services/overrides': () => (state.overrides ? [200, state.overrides] : [404, { error: 'No service overrides found' }]),
    'POST /api/services/overrides': (body) => {
      state.overrides = body;
      return [204];
    },
    'POST /api/orchestrator/start': () => {
      state.running = true;
      if (state.manifest && state.services.length === 0) state.services = definitions();
      return [204];
    },
    'POST /api/orchestrator/stop': () => {
      state.running = false;
      state.services = [];
      return [204];
    },
    'POST /api/orchestrator/reset_cache': () => [state.resetCacheStatus, { error: 'Failed to reset cache: State error: orchestrator is running' }],
  };

  const server = http.createServer((req, res) => {
    let data = '';
    req.on('data', (c) => (data += c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const cors = {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Methods': 'GET, POST, DELETE',
        'Access-Control-Allow-Headers': 'content-type, authorization',
      };
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors);
        res.end();
        return;
      }
      let body;
      try {
        body = data ? JSON.parse(data) : undefined;
      } catch {
        body = undefined;
      }
      state.requests.push({ method: req.method, path: url.pathname + url.search, body });
      let answer;
      const m = url.pathname.match(/^\/api\/services\/([^/]+)\/(start|stop|restart|healthcheck|logs)$/);
      if (!state.up) answer = [503, { error: 'starting' }];
      else if (m) {
        const name = decodeURIComponent(m[1]);
        const svc = state.services.find((s) => s.name === name);
        if (!svc) answer = [404, { error: `Service '${name}' not found` }];
        else if (m[2] === 'logs') {
          answer = [
            200,
            {
              data: [
                { timestamp: '2026-01-01T00:00:01Z', level: 'info', source: 'stdout', message: '{"name":"api","msg":"up","pid":7}' },
                { timestamp: '2026-01-01T00:00:02Z', level: 'error', source: 'stderr', message: '\u001b[31mboom\u001b[0m happened' },
                { timestamp: '2026-01-01T00:00:03Z', level: 'debug', source: 'stdout', message: 'details' },
              ],
              total: 3,
            },
          ];
        } else if (m[2] === 'healthcheck') {
          answer = [200, { status: 'healthy', consecutive_failures: 0, last_check: now(), next_check: null }];
        } else {
          svc.status.state = m[2] === 'stop' ? 'Stopped' : 'Running';
          svc.status.pid = m[2] === 'stop' ? null : 4243;
          answer = [204];
        }
      } else {
        const handler = routes[`${req.method} ${url.pathname}`];
        answer = handler ? handler(body) : [404, { error: 'not found' }];
      }
      const [code, json] = answer;
      if (json === undefined) {
        res.writeHead(code, cors);
        res.end();
      } else {
        res.writeHead(code, { ...cors, 'Content-Type': 'application/json' });
        res.end(JSON.stringify(json));
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { state, url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

/** The sync service's own status endpoint. */
export async function startStubSync() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end(
      JSON.stringify({
        connection: { state: 'connected', lastError: null, uptime: 65000, reconnectAttempts: 0 },
        downstream: { status: 'synced', mode: 'live', pendingLogs: 0, lastSyncTime: now() },
        upstream: { status: 'synced', queueSize: 0, lastPushTime: now() },
        workers: { pull: { status: 'active' }, push: { status: 'active' } },
      }),
    );
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}
