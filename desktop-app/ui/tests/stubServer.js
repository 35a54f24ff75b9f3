// A real HTTP server on 127.0.0.1 for tests: answers from a route table and records requests.
import http from 'node:http';

/**
 * routes: { 'GET /api/services': handler } where handler(req, body, url) returns
 * { status, json } | { status, text, statusText } | { hang: true } | a function (req, res).
 */
export async function startStub(routes = {}) {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    let data = '';
    req.on('data', (c) => (data += c));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const body = data ? JSON.parse(data) : undefined;
      requests.push({ method: req.method, path: url.pathname, search: url.search, headers: req.headers, body });
      const handler = routes[`${req.method} ${url.pathname}`];
      const out = typeof handler === 'function' ? await handler(req, body, url) : handler;
      if (!out) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: 'no route' }));
        return;
      }
      if (out.hang) return;
      if (out.json !== undefined) {
        res.writeHead(out.status ?? 200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(out.json));
      } else {
        res.writeHead(out.status ?? 204, out.statusText, { 'Content-Type': 'text/plain' });
        res.end(out.text ?? '');
      }
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    routes,
    requests,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

/** A port on which nothing listens (bound, then released). */
export async function closedPort() {
  const server = http.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

export const sampleStatus = (overrides = {}) => ({
  status: 'running',
  version: '0.1.0',
  started_at: '2026-01-01T00:00:00Z',
  host: { platform: 'linux', arch: 'amd64', lan_ip: '192.0.2.10' },
  reconciler: {
    status: 'running', manifest_version: '1.0.0', last_reconciliation_at: null, next_reconciliation_at: null,
    services_total: 2, services_running: 1, services_stopped: 1, services_failed: 0, services_starting: 0,
    services_downloading: 0, services_initializing: 0, services_not_supported: 0,
  },
  manifest_refresh_enabled: true,
  last_manifest_refresh_at: null,
  next_manifest_refresh_at: null,
  ...overrides,
});

export const sampleService = (name, state = 'Running', extra = {}) => ({
  name,
  label: name.toUpperCase(),
  type: 'binary',
  port: 9000,
  status: {
    state, pid: state === 'Running' ? 1234 : null, port: 9000, started_at: '2026-01-01T00:00:00Z', stopped_at: null,
    error_message: null, health: { status: 'unknown', consecutive_failures: 0, last_check: null, next_check: null },
    restart: { count: 0, last_restart: null, next_eligible: null, consecutive_failures: 0 },
  },
  ...extra,
});
