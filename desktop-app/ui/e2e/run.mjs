// Browser test of the built page (dist/) in Debian's Chromium, driven by playwright-core.
// The page is served on loopback; its calls to the fixed API base are routed to a stub API, and
// the maker's remote API server is answered in the browser. Prints "N passed, N failed".

import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync, spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import { startStubApi, startStubSync } from './stub-api.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = process.env.E2E_DIST || path.join(here, '..', 'dist');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const API_BASE = 'http://localhost:7340';
const DEFAULT_MANIFEST_URL = 'https://download.orvantaapp.com/orvanta/manifests/orvanta.json';
const REMOTE_API = 'https://api.orvantaapp.com';
const TIMEOUT = 10000;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.png': 'image/png', '.ico': 'image/x-icon', '.txt': 'text/plain' };

/** Answers a page path from dist/, with the single-page fallback to index.html. */
function serveFile(res, urlPath) {
  const root = fs.realpathSync(dist);
  let file = path.join(root, path.normalize(decodeURIComponent(urlPath)));
  if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(root, 'index.html');
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
}

async function serveDist() {
  const server = http.createServer((req, res) => serveFile(res, new URL(req.url, 'http://x').pathname));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

function forward(req, res, host, port, pathAndQuery) {
  const headers = { ...req.headers, host: `${host}:${port}` };
  const upstream = http.request({ host, port, method: req.method, path: pathAndQuery, headers }, (up) => {
    res.writeHead(up.statusCode, up.statusMessage, up.headers);
    up.pipe(res);
  });
  upstream.on('error', () => {
    res.writeHead(502);
    res.end();
  });
  req.pipe(upstream);
}

/**
 * A forwarding HTTP proxy for the browser: the page's fixed API base goes to the stub API, the
 * sync service's port to its stub, every other loopback address to itself. The page is thus
 * tested unchanged over real connections.
 */
async function startProxy(rewrites) {
  const server = http.createServer((req, res) => {
    let target;
    try {
      target = new URL(req.url);
    } catch {
      res.writeHead(400);
      res.end();
      return;
    }
    const mapped = rewrites[target.host];
    if (typeof mapped === 'function') return mapped(req, res, target);
    const host = mapped ? mapped.hostname : target.hostname;
    const port = mapped ? mapped.port : target.port || 80;
    if (!['127.0.0.1', 'localhost', '[::1]'].includes(host)) {
      res.writeHead(502);
      res.end();
      return undefined;
    }
    return forward(req, res, host === 'localhost' ? '127.0.0.1' : host, port, target.pathname + target.search);
  });
  server.on('connect', (req, socket) => socket.destroy()); // no tunnels
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }) };
}

/** Debian's Chromium with a fresh profile; every loopback request goes through `proxyUrl`. */
function launch(userDataDir, proxyUrl) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 860 },
    proxy: { server: proxyUrl, bypass: '<-loopback>' },
  });
}

const results = [];
let currentPage;
let apiState;
const pageLog = [];
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    results.push([name, false]);
    console.log(pageLog.slice(-80).join('\n'));
    if (currentPage) console.log(`[url] ${currentPage.url()}\n[text] ${await currentPage.locator('body').innerText().catch(() => '?')}`);
    if (apiState) console.log(`[api requests] ${apiState.requests.map((r) => r.method + ' ' + r.path).join(', ')}`);
    if (process.env.E2E_SCREENSHOT) await currentPage?.screenshot({ path: process.env.E2E_SCREENSHOT }).catch(() => {});
    console.log(`FAIL ${name}: ${error && error.stack ? error.stack : error}`);
    throw error;
  }
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

async function stubScenario() {
  if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error('dist/index.html missing: run "npm run build" first');
  const sync = await startStubSync();
  const api = await startStubApi({ syncPort: sync.port });
  apiState = api.state;
  const site = await serveDist();
  const proxy = await startProxy({
    [new URL(API_BASE).host]: new URL(api.url),
    [`localhost:${sync.port}`]: new URL(`http://127.0.0.1:${sync.port}`),
  });
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-ui-e2e-'));
  const context = await launch(userDataDir, proxy.url);
  const pageErrors = [];
  const openedUrls = [];
  try {
    // The maker's remote API server is answered here, inside the browser.
    const remoteCalls = [];
    await context.route(`${REMOTE_API}/**`, async (route) => {
      const req = route.request();
      const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'content-type, authorization, accept' };
      if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
      remoteCalls.push({ url: req.url(), headers: req.headers(), body: req.postData() });
      const u = new URL(req.url());
      let json;
      if (u.pathname === '/auth/sign-in/email') json = { user: { id: 'user-1', email: 'a@b.co', name: 'A' }, token: 'tok-1' };
      else if (u.pathname === '/organization-members') json = { data: [{ organization: { id: 'org-1', name: 'Org One', type: 'clinic group' } }] };
      else if (u.pathname === '/system-syncbases') json = { id: 'client-1', organization: 'org-1' };
      return route.fulfill({ status: 200, headers: cors, contentType: 'application/json', body: JSON.stringify(json) });
    });
    // Inside the desktop window the shell provides the bridge.
    await context.exposeBinding('__recordOpen', (_src, url) => openedUrls.push(url));
    await context.addInitScript(() => {
      window.__ORVANTA_DESKTOP__ = {
        invoke: (cmd, args) => (cmd === 'plugin:opener|open_url' ? window.__recordOpen(args.url) : Promise.reject(new Error('unknown'))),
      };
    });

    const page = context.pages()[0] || (await context.newPage());
    currentPage = page;
    page.setDefaultTimeout(TIMEOUT);
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const t0 = Date.now();
    const netLog = (kind) => (r) => {
      const req = r.request ? r.request() : r;
      if (req.url().includes(':7340/')) pageLog.push(`[net ${Date.now() - t0}ms] ${kind} ${req.method()} ${req.url()}${r.status ? ' ' + r.status() : ''}`);
    };
    page.on('request', netLog('request'));
    page.on('response', netLog('response'));
    page.on('requestfinished', netLog('finished'));
    page.on('requestfailed', netLog('failed'));
    page.on('console', (m) => {
      pageLog.push(`[page] ${m.type()}: ${m.text()}`);
      if (m.text().startsWith('[Global]')) pageErrors.push(m.text());
    });

    await step('waits for the API with the desktop spinner', async () => {
      await page.goto(site.url + '/');
      await page.getByText('Starting Orvanta service...').waitFor();
      await page.waitForTimeout(700);
      assert(await page.getByText('Starting Orvanta service...').isVisible(), 'spinner left before the API was up');
      api.state.up = true;
    });

    await step('first run sets the default manifest, starts the orchestrator and asks for sync set-up', async () => {
      await page.getByText('Orvanta initialized').waitFor();
      const posted = api.state.requests.find((r) => r.path === '/api/manifest/url');
      assert(posted && posted.body.url === DEFAULT_MANIFEST_URL, `manifest URL posted: ${JSON.stringify(posted)}`);
      assert(api.state.requests.some((r) => r.path === '/api/orchestrator/start'), 'orchestrator not started');
      await page.waitForURL('**/configure');
      await page.getByRole('heading', { name: 'Sign In' }).waitFor();
    });

    await step('sign-in form validates, signs in and configures sync', async () => {
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.getByText('Email is required').waitFor();
      await page.getByText('Password is required').waitFor();
      await page.getByPlaceholder('you@example.com').fill('not-an-email');
      assert(!(await page.getByText('Email is required').isVisible()), 'typing did not clear the message');
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.getByText('Please enter a valid email address').waitFor();
      await page.getByPlaceholder('you@example.com').fill('a@b.co');
      await page.getByPlaceholder('Enter your password').fill('pw');
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.getByRole('heading', { name: 'Select Organization' }).waitFor();
      if (process.env.E2E_SHOTS) await page.screenshot({ path: path.join(process.env.E2E_SHOTS, 'org.png') });
      assert(await page.getByRole('button', { name: /Org One/ }).getAttribute('aria-pressed') === 'true', 'single org not selected');
      await page.getByText('Clinic Group').waitFor();
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByText('Sync configuration saved').waitFor();
      await page.getByText('Vellod service configured for Org One').waitFor();
      await page.waitForURL(site.url + '/');
      const env = api.state.overrides?.vellod?.env || {};
      assert(env.SYNC_KEY === 'client-1' && env.SYNC_ORGANIZATION === 'org-1', `overrides: ${JSON.stringify(api.state.overrides)}`);
      assert(env.SYNC_REMOTE_URI === 'https://sync.orvantaapp.com', `sync server: ${env.SYNC_REMOTE_URI}`);
      assert(/^[A-Za-z0-9_-]{21}$/.test(env.SYNC_INSTANCE_ID), 'instance id');
      assert(!Object.keys(env).some((k) => k.startsWith('ENC_')), 'page variant must not write ENC_ entries');
      assert(api.state.requests.some((r) => r.path === '/api/services/vellod/restart'), 'vellod not restarted');
      const orgCall = remoteCalls.find((c) => c.url.includes('/organization-members'));
      assert(orgCall.headers.authorization === 'Bearer tok-1', 'bearer token');
    });

    await step('dashboard shows the strip, the cards in order and the sync status', async () => {
      await page.getByRole('heading', { name: 'Orvanta' }).waitFor();
      await page.locator('header').getByText('RUNNING', { exact: true }).waitFor();
      const strip = page.getByTestId('status-strip');
      await strip.getByText('/3 running').waitFor();
      await strip.getByText('(download.orvantaapp.com)').waitFor();
      await strip.getByText('Overrides (1)').waitFor();
      const order = await page.locator('[data-service]').evaluateAll((els) => els.map((e) => e.getAttribute('data-service')));
      assert(JSON.stringify(order) === '["site","api","vellod"]', `card order ${order}`);
      await page.getByTestId('sync-text').getByText('Synced').waitFor();
      await page.getByText('✓ Configured').waitFor();
      if (process.env.E2E_SHOTS) await page.screenshot({ path: path.join(process.env.E2E_SHOTS, 'dashboard.png') });
    });

    await step('search and filter narrow the cards', async () => {
      await page.getByPlaceholder('Search services by name, label, or description...').fill('backend');
      await page.waitForFunction(() => document.querySelectorAll('[data-service]').length === 1);
      await page.getByPlaceholder('Search services by name, label, or description...').fill('');
      await page.getByLabel('Filter services').selectOption('healthy');
      await page.getByText('No services match your current filters.').waitFor();
      await page.getByText('or change the status filter from "healthy"').waitFor();
      await page.getByRole('button', { name: 'Show All Services' }).click();
      await page.waitForFunction(() => document.querySelectorAll('[data-service]').length === 3);
    });

    await step('logs sheet shows prepared entries, filters and copies', async () => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.url });
      const card = page.locator('[data-service="api"]');
      await card.getByRole('button', { name: 'Actions for API Server' }).click();
      await page.getByRole('menuitem', { name: 'View Logs' }).click();
      await page.getByText('[api] up (pid: 7)').waitFor();
      await page.getByTestId('log-count').getByText('3 lines').waitFor();
      const red = await page.getByText('boom', { exact: true }).evaluate((el) => getComputedStyle(el).color);
      assert(red !== 'rgb(226, 232, 240)', `ANSI colour not rendered: ${red}`);
      await page.getByLabel('Log level').selectOption('error');
      await page.getByTestId('log-count').getByText('1 of 3 lines').waitFor();
      await page.getByLabel('Log level').selectOption('all');
      if (process.env.E2E_SHOTS) await page.screenshot({ path: path.join(process.env.E2E_SHOTS, 'logs.png') });
      await page.getByRole('button', { name: 'Copy all logs' }).click();
      await page.getByText('All logs copied to clipboard').waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert(copied.split('\n')[0] === '[2026-01-01T00:00:01Z] [INFO] [api] up (pid: 7)', `copied: ${copied}`);
      await page.keyboard.press('Escape');
      await page.getByText('[api] up (pid: 7)').waitFor({ state: 'detached' });
    });

    await step('service JSON masks nothing it should not and the manifest sheet opens', async () => {
      await page.getByRole('button', { name: 'View overrides JSON' }).click();
      await page.getByRole('heading', { name: 'Service Overrides JSON' }).waitFor();
      const text = await page.locator('.json-viewer').innerText();
      assert(!text.includes('client-1'), 'SYNC_KEY shown unmasked');
      assert(text.includes('org-1'), 'organisation missing');
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'View manifest JSON' }).click();
      await page.getByText(`Manifest version 1.0.0 from ${DEFAULT_MANIFEST_URL}`).waitFor();
      await page.keyboard.press('Escape');
    });

    await step('health check toast and a confirmed stop', async () => {
      const card = page.locator('[data-service="api"]');
      await card.getByRole('button', { name: 'Actions for API Server' }).click();
      await page.getByRole('menuitem', { name: 'Check Health' }).click();
      await page.getByText("Service 'api' is healthy").waitFor();
      await card.getByRole('button', { name: 'Actions for API Server' }).click();
      await page.getByRole('menuitem', { name: 'Stop' }).click();
      await page.getByRole('dialog', { name: 'Stop API Server?' }).waitFor();
      await page.getByRole('button', { name: 'Stop Service' }).click();
      await card.getByText('STOPPED', { exact: true }).waitFor();
      assert(api.state.requests.some((r) => r.path === '/api/services/api/stop'), 'stop not sent');
    });

    await step('static service opens through the desktop opener', async () => {
      await page.getByRole('button', { name: 'Web Site', exact: true }).click();
      await page.getByRole('dialog', { name: 'Open Web Site' }).waitFor();
      await page.getByRole('button', { name: 'Open Localhost' }).click();
      await page.getByText('Opened via localhost').waitFor();
      assert(openedUrls.includes('http://localhost:9200'), `opened: ${openedUrls}`);
    });

    await step('reconfigure from the sync card asks first and refuses without a build key', async () => {
      const before = remoteCalls.length;
      const card = page.locator('[data-service="vellod"]');
      await card.getByRole('button', { name: 'Actions for Sync' }).click();
      await page.getByRole('menuitem', { name: 'Reconfigure' }).click();
      await page.getByRole('dialog', { name: 'Confirm Reconfiguration' }).waitFor();
      await page.getByRole('button', { name: 'Continue' }).click();
      const dialog = page.getByRole('dialog', { name: 'Configure Sync' });
      await dialog.getByRole('heading', { name: 'Sign In' }).waitFor();
      await dialog.getByPlaceholder('you@example.com').fill('a@b.co');
      await dialog.getByPlaceholder('Enter your password').fill('pw');
      await dialog.getByRole('button', { name: 'Sign In' }).click();
      await dialog.getByRole('button', { name: 'Continue' }).click();
      await page.getByText('Field encryption key is not configured in this build').first().waitFor();
      await dialog.getByRole('heading', { name: 'Select Organization' }).waitFor();
      assert(!remoteCalls.slice(before).some((c) => c.url.includes('/system-syncbases')), 'sync client created without a key');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    });

    await step('settings: stop the orchestrator, then a refused reset shows its fixed toast', async () => {
      await page.getByRole('link', { name: 'Settings' }).first().click();
      await page.getByRole('heading', { name: 'Settings' }).waitFor();
      assert(await page.getByRole('button', { name: 'Reset Cache' }).isDisabled(), 'reset enabled while running');
      await page.getByText('Stop the orchestrator first to update the manifest').waitFor();
      await page.getByRole('button', { name: 'Stop Orchestrator' }).click();
      await page.getByText('All 3 services (2 currently running) will be terminated. This action cannot be undone automatically.').waitFor();
      await page.getByRole('dialog').getByRole('button', { name: 'Stop Orchestrator' }).click();
      await page.getByText('Orchestrator stopped successfully').waitFor();
      await page.getByRole('button', { name: 'Reset Cache' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Reset Cache' }).click();
      await page.getByText('Failed to reset cache').waitFor();
      await page.getByRole('button', { name: 'Start Orchestrator' }).waitFor();
      if (process.env.E2E_SCREENSHOT) await page.screenshot({ path: process.env.E2E_SCREENSHOT, fullPage: true });
    });

    await step('no uncaught errors on the page', async () => {
      assert(pageErrors.length === 0, `page errors: ${pageErrors.join('\n')}`);
    });
  } finally {
    await context.close();
    await Promise.all([api.close(), sync.close(), site.close(), proxy.close()]);
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

/** Requests that would replace the orchestrator's manifest (a refresh from its own source does not). */
function isManifestReplacing(method, pathname) {
  return method === 'POST' && ['/api/manifest', '/api/manifest/url', '/api/manifest/file'].includes(pathname);
}

/** The orchestrator binary built from this repository, when there is one. */
function findOrchestrator() {
  if (process.env.ORVANTA_BIN) return process.env.ORVANTA_BIN;
  const candidate = path.join(here, '..', '..', '..', 'build', 'service-orchestrator', 'orvanta');
  return fs.existsSync(candidate) ? candidate : null;
}

function freePort() {
  return new Promise((resolve) => {
    const server = http.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForHttp(url, ms, gone = () => false) {
  const end = Date.now() + ms;
  while (Date.now() < end && !gone()) {
    try {
      if ((await fetch(url)).ok) return;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${url} did not answer within ${ms} ms`);
}

/** The runner on `apiPort` with its data and cache folders under `work`. */
function startRunner(binary, work, apiPort, extraArgs = []) {
  const child = spawn(
    binary,
    ['run', '--api-enabled', '--api-port', String(apiPort), '--data-dir', path.join(work, 'data'), '--cache-dir', path.join(work, 'cache'),
      ...extraArgs],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let stderr = '';
  let exited = false;
  child.stderr.on('data', (d) => (stderr += d));
  child.on('error', (e) => {
    stderr += `cannot run ${binary}: ${e.message}\n`;
    exited = true;
  });
  child.on('exit', () => (exited = true));
  return {
    exited: () => exited,
    printStderr: () => stderr && console.log(`[orvanta stderr, last lines]\n${stderr.split('\n').slice(-15).join('\n')}`),
    stop: () =>
      new Promise((r) => {
        if (exited || !child.pid) return r();
        child.kill('SIGTERM');
        const t = setTimeout(() => {
          child.kill('SIGKILL');
          r();
        }, 5000);
        child.once('exit', () => {
          clearTimeout(t);
          r();
        });
      }),
  };
}

/** Ends a runner scenario: the browser, the runner, the proxy, and the scenario's folders. */
async function closeRun(context, runner, proxy, dirs) {
  if (context) await context.close();
  await runner.stop();
  await proxy.close();
  for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
}

/**
 * A fresh installation: the runner holds no manifest. The page sets the default manifest up once;
 * the default manifest's address is answered by a local server (the proxy points the runner at it).
 */
async function freshScenario(binary) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-ui-e2e-fresh-'));
  const [apiPort, sitePort] = [await freePort(), await freePort()];
  fs.mkdirSync(path.join(work, 'site'));
  fs.writeFileSync(path.join(work, 'site', 'index.html'), '<h1>first</h1>');
  execFileSync('tar', ['-czf', path.join(work, 'site.tar.gz'), '-C', path.join(work, 'site'), '.']);
  const manifest = {
    version: '1.0.0',
    services: { first: { label: 'First Site', type: 'static', port: sitePort, source: path.join(work, 'site.tar.gz') } },
  };
  const manifestServer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(manifest));
  });
  await new Promise((r) => manifestServer.listen(0, '127.0.0.1', r));
  const localManifestUrl = `http://127.0.0.1:${manifestServer.address().port}/orvanta.json`;
  const runner = startRunner(binary, work, apiPort);
  const apiOrigin = `http://127.0.0.1:${apiPort}`;
  const setUps = [];
  const proxy = await startProxy({
    [new URL(API_BASE).host]: (req, res, target) => {
      if (!(req.method === 'POST' && target.pathname === '/api/manifest/url')) {
        return forward(req, res, '127.0.0.1', apiPort, target.pathname + target.search);
      }
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        const asked = JSON.parse(body || '{}');
        setUps.push(asked.url);
        const sent = JSON.stringify({ ...asked, url: asked.url === DEFAULT_MANIFEST_URL ? localManifestUrl : asked.url });
        const upstream = http.request(
          { host: '127.0.0.1', port: apiPort, method: 'POST', path: target.pathname,
            headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(sent), origin: req.headers.origin ?? '' } },
          (up) => {
            res.writeHead(up.statusCode, up.headers);
            up.pipe(res);
          },
        );
        upstream.on('error', () => {
          res.writeHead(502);
          res.end();
        });
        upstream.end(sent);
      });
      return undefined;
    },
    [`127.0.0.1:${apiPort}`]: (req, res, target) => serveFile(res, target.pathname),
  });
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-ui-e2e-'));
  let context;
  try {
    await step('fresh installation: the runner answers without a manifest', () =>
      waitForHttp(`${apiOrigin}/api/orchestrator/status`, 10000, runner.exited));
    context = await launch(userDataDir, proxy.url);
    const page = context.pages()[0] || (await context.newPage());
    currentPage = page;
    page.setDefaultTimeout(15000);

    await step('fresh installation: the set-up runs exactly once and the dashboard follows', async () => {
      await page.goto(`${apiOrigin}/`);
      await page.getByText('Orvanta initialized').waitFor();
      await page.locator('[data-service="first"]').getByText('RUNNING', { exact: true }).waitFor();
      for (let load = 0; load < 3; load++) {
        await page.reload();
        await page.locator('[data-service="first"]').waitFor();
      }
      assert(JSON.stringify(setUps) === JSON.stringify([DEFAULT_MANIFEST_URL]), `set-up requests: ${JSON.stringify(setUps)}`);
    });
  } catch (error) {
    runner.printStderr();
    throw error;
  } finally {
    await closeRun(context, runner, proxy, [userDataDir, work]);
    await new Promise((r) => manifestServer.close(r));
  }
}

/** The page against the real orchestrator runner, served from the API's own origin. */
async function realScenario(binary) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-ui-e2e-real-'));
  const [apiPort, sitePort, idlePort] = [await freePort(), await freePort(), await freePort()];
  fs.mkdirSync(path.join(work, 'site'));
  fs.writeFileSync(path.join(work, 'site', 'index.html'), '<h1>site</h1>');
  execFileSync('tar', ['-czf', path.join(work, 'site.tar.gz'), '-C', path.join(work, 'site'), '.']);
  // A program that gives up at once, with a policy that never restarts it.
  fs.mkdirSync(path.join(work, 'broken'));
  fs.writeFileSync(path.join(work, 'broken', 'broken'), '#!/bin/sh\nexit 3\n', { mode: 0o755 });
  execFileSync('tar', ['-czf', path.join(work, 'broken.tar.gz'), '-C', path.join(work, 'broken'), '.']);
  const manifest = {
    version: '2.0.0',
    services: {
      site: { label: 'Web Site', type: 'static', port: sitePort, source: path.join(work, 'site.tar.gz'), health_check: { method: 'tcp' } },
      idle: { label: 'Idle Tool', description: 'never starts', type: 'binary', binary: 'idle', port: idlePort, source: path.join(work, 'missing.tar.gz') },
      broken: { label: 'Broken Tool', type: 'binary', binary: 'broken', source: path.join(work, 'broken.tar.gz'), restart: { mode: 'never', attempts: 0, delay: '0s', max_delay: '0s' } },
    },
  };
  fs.writeFileSync(path.join(work, 'manifest.json'), JSON.stringify(manifest));
  const runner = startRunner(binary, work, apiPort, ['--manifest', path.join(work, 'manifest.json')]);
  const apiOrigin = `http://127.0.0.1:${apiPort}`;
  // How the proxy answers the page's manifest reads: passed on, passed on late (the status answer
  // then arrives first), or failed as a broken connection would.
  let manifestAnswer = 'pass';
  let manifestReads = 0;
  const replacing = [];
  // The page is loaded from the API's own origin, which the API accepts; its calls to the fixed
  // base reach the runner.
  const proxy = await startProxy({
    [new URL(API_BASE).host]: (req, res, target) => {
      if (isManifestReplacing(req.method, target.pathname)) replacing.push(`${req.method} ${target.pathname}`);
      const pass = () => forward(req, res, '127.0.0.1', apiPort, target.pathname + target.search);
      if (req.method !== 'GET' || target.pathname !== '/api/manifest' || manifestAnswer === 'pass') return pass();
      res.on('finish', () => manifestReads++);
      if (manifestAnswer === 'late') return void setTimeout(pass, 600);
      res.writeHead(502);
      return void res.end();
    },
    [`127.0.0.1:${apiPort}`]: (req, res, target) =>
      target.pathname.startsWith('/api/') ? forward(req, res, '127.0.0.1', apiPort, target.pathname + target.search) : serveFile(res, target.pathname),
  });
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-ui-e2e-'));
  let context;
  try {
    await step('real orchestrator: the runner answers', () => waitForHttp(`${apiOrigin}/api/orchestrator/status`, 10000, runner.exited));
    context = await launch(userDataDir, proxy.url);
    const page = context.pages()[0] || (await context.newPage());
    currentPage = page;
    apiState = null;
    page.setDefaultTimeout(15000);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => {
      pageLog.push(`[real page] ${m.type()}: ${m.text()}`);
      if (m.text().startsWith('[Global]')) errors.push(m.text());
    });

    await step('real orchestrator: the dashboard lists the manifest\'s services', async () => {
      await page.goto(`${apiOrigin}/`);
      await page.locator('header').getByText('RUNNING', { exact: true }).waitFor();
      await page.locator('[data-service="site"]').getByText('RUNNING', { exact: true }).waitFor();
      await page.locator('[data-service="idle"]').waitFor();
      await page.getByTestId('status-strip').getByText('v2.0.0').waitFor();
      const order = await page.locator('[data-service]').evaluateAll((els) => els.map((e) => e.getAttribute('data-service')));
      assert(JSON.stringify(order) === '["site","broken","idle"]', `card order ${order}`);
      assert(!page.url().endsWith('/configure'), 'no sync service, no set-up');
    });

    await step('real orchestrator: a service that ended for good shows a red Failed badge and why', async () => {
      const badge = page.locator('[data-service="broken"]').getByText('FAILED', { exact: true });
      await badge.waitFor({ timeout: 30000 });
      assert((await badge.getAttribute('class')).includes('badge-red'), 'the Failed badge is not red');
      const listed = await (await fetch(`${apiOrigin}/api/services/broken`)).json();
      const status = listed.status ?? listed.data?.status ?? listed;
      assert(JSON.stringify(listed).includes('"error_message":"exited with code 3"'), `no reason: ${JSON.stringify(listed)}`);
      assert(JSON.stringify(status).includes('"stopped_at":"'), `no stop time: ${JSON.stringify(listed)}`);
    });

    await step('real orchestrator: 20 loads with a manifest present replace nothing, late or failed answers included', async () => {
      for (let load = 0; load < 20; load++) {
        manifestAnswer = load % 2 === 0 ? 'late' : 'fail';
        const reads = manifestReads;
        await page.goto(`${apiOrigin}/`);
        // Connected: the dashboard, or without a manifest held, the initializing screen.
        await page.locator('header').getByText('RUNNING', { exact: true }).or(page.getByText('Initializing Orvanta')).waitFor();
        // The manifest's answer (late or failed) has reached the page before the next load.
        for (const end = Date.now() + 10000; manifestReads === reads && Date.now() < end; ) await new Promise((r) => setTimeout(r, 20));
        assert(manifestReads > reads, 'the page did not read the manifest');
      }
      manifestAnswer = 'pass';
      await page.goto(`${apiOrigin}/`);
      await page.getByTestId('status-strip').getByText('v2.0.0').waitFor();
      assert(replacing.length === 0, `manifest-replacing requests on load: ${replacing.join(', ')}`);
      assert(!(await page.getByText('Failed to initialize').isVisible()), 'a set-up ran');
    });

    await step('real orchestrator: service JSON and logs open', async () => {
      const card = page.locator('[data-service="site"]');
      await card.getByRole('button', { name: 'Actions for Web Site' }).click();
      await page.getByRole('menuitem', { name: 'View JSON' }).click();
      await page.getByRole('heading', { name: 'Service JSON - Web Site' }).waitFor();
      await page.locator('.json-viewer').getByText('"static"').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.sheet-overlay').waitFor({ state: 'detached' });
      await card.getByRole('button', { name: 'Actions for Web Site' }).click();
      await page.getByRole('menuitem', { name: 'View Logs' }).click();
      await page.getByTestId('log-count').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.sheet-overlay').waitFor({ state: 'detached' });
    });

    await step('real orchestrator: the manifest sheet folds the fourth level', async () => {
      await page.getByRole('button', { name: 'View manifest JSON' }).click();
      await page.getByRole('heading', { name: 'Raw Manifest JSON' }).waitFor();
      await page.getByText(/^Manifest version 2\.0\.0 from /).waitFor();
      await page.locator('.json-viewer .json-count').filter({ hasText: /^\d+ keys$/ }).first().waitFor();
      await page.getByPlaceholder('Search JSON...').fill('idle tool');
      await page.locator('.json-viewer').getByText('"Idle Tool"').waitFor();
      assert(!(await page.locator('.json-viewer').innerText()).includes('Web Site'), 'search kept a non-matching service');
      await page.keyboard.press('Escape');
      await page.locator('.sheet-overlay').waitFor({ state: 'detached' });
    });

    await step('real orchestrator: stop and start from the settings page', async () => {
      await page.getByRole('link', { name: 'Settings' }).first().click();
      await page.getByRole('button', { name: 'Stop Orchestrator' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Stop Orchestrator' }).click();
      await page.getByText('Orchestrator stopped successfully').waitFor();
      await page.getByRole('button', { name: 'Start Orchestrator' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Start Orchestrator' }).click();
      await page.getByText('Orchestrator started successfully').waitFor();
      await page.getByRole('button', { name: 'Stop Orchestrator' }).waitFor();
      assert(errors.length === 0, `page errors: ${errors.join('\n')}`);
    });
  } catch (error) {
    runner.printStderr();
    throw error;
  } finally {
    await closeRun(context, runner, proxy, [userDataDir, work]);
  }
}

async function main() {
  await stubScenario();
  const binary = findOrchestrator();
  if (binary) {
    await realScenario(binary);
    await freshScenario(binary);
  }
  else console.log('skip real orchestrator scenario: no build/service-orchestrator/orvanta (set ORVANTA_BIN)');
}

const started = Date.now();
main()
  .catch(() => {})
  .finally(() => {
    const passed = results.filter(([, ok]) => ok).length;
    const failed = results.length - passed;
    console.log(`e2e finished in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    console.log(`${passed} passed, ${failed || (passed === 0 ? 1 : 0)} failed`);
    process.exit(failed || passed === 0 ? 1 : 0);
  });
