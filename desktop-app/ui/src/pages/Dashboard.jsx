// Route "/": waits for the connection, sets a first manifest up on a fresh installation, sends
// the user to the sync set-up while the sync service has no key, and otherwise shows the
// orchestrator's state and one card per service.

import { Fragment } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { AlertTriangle, FileJson, Layers, RefreshCw, Search, Settings as SettingsIcon } from 'lucide-preact';
import { DEFAULT_MANIFEST_URL } from '../config.js';
import { preloadProps } from '../app/routes.js';
import { formatUptime } from '../lib/format.js';
import { toast } from '../lib/toast.js';
import { appStore } from '../store/appStore.js';
import { useAppStore } from '../store/useStore.js';
import { ConnectionScreen } from '../components/ConnectionScreen.jsx';
import { ServiceCard, useNow } from '../components/ServiceCard.jsx';
import { SyncServiceCard } from '../components/SyncServiceCard.jsx';
import { LogViewer } from '../components/LogViewer.jsx';
import { ManifestSheet, OverridesSheet, ResizableBottomSheet, ServiceJsonSheet } from '../components/Sheets.jsx';
import { Alert, Badge, Button, ConfirmDialog, FullScreenSpinner } from '../components/ui.jsx';

const FILTERS = [
  ['all', 'All Services'],
  ['running', 'Running'],
  ['stopped', 'Stopped'],
  ['failed', 'Failed'],
  ['starting', 'Starting'],
  ['healthy', 'Healthy'],
  ['unhealthy', 'Unhealthy'],
  null,
  ['binary', 'Services (Binary)'],
  ['static', 'Webapps (Static)'],
];

/** Whether a service passes the filter select. Health filters use the API's health words. */
export function matchesFilter(service, filter) {
  const state = String(service?.status?.state ?? '').toLowerCase();
  switch (filter) {
    case 'all':
      return true;
    case 'running':
    case 'stopped':
    case 'failed':
    case 'starting':
      return state === filter;
    case 'healthy':
    case 'unhealthy':
      return service?.status?.health?.status === filter;
    case 'binary':
    case 'static':
      return service?.type === filter;
    default:
      return true;
  }
}

export function matchesSearch(service, search) {
  if (!search) return true;
  const needle = search.toLowerCase();
  return [service.name, service.label, service.description].some((v) => v && String(v).toLowerCase().includes(needle));
}

/** Static services first, then binary ones; by name within each. */
export function sortServices(services) {
  const rank = (s) => (s.type === 'static' ? 0 : s.type === 'binary' ? 1 : 2);
  return [...services].sort((a, b) => rank(a) - rank(b) || String(a.name).localeCompare(String(b.name)));
}

function hostOf(source) {
  if (!source) return null;
  try {
    const url = new URL(source);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.hostname : null;
  } catch {
    return null;
  }
}

const hasSyncKey = (overrides) => !!overrides?.vellod?.env?.SYNC_KEY;

export default function DashboardRoute() {
  const connectionState = useAppStore((s) => s.connectionState);
  const retryCount = useAppStore((s) => s.retryCount);
  const maxRetries = useAppStore((s) => s.maxRetries);
  const nextRetryIn = useAppStore((s) => s.nextRetryIn);
  const lastError = useAppStore((s) => s.lastError);
  const manifest = useAppStore((s) => s.manifest);
  const manifestMissing = useAppStore((s) => s.manifestMissing);
  const services = useAppStore((s) => s.services);
  const overrides = useAppStore((s) => s.serviceOverrides);
  const overridesLoading = useAppStore((s) => !!s.isLoading.serviceOverrides);
  const overridesError = useAppStore((s) => s.errors.serviceOverrides);
  const tried = useRef(false);
  const { route } = useLocation();

  // First-run set-up, tried once each time the view is entered, and only on a fresh installation:
  // the API itself must have answered that it holds no manifest. A manifest request that failed or
  // has not been answered yet says nothing, and replacing a user's manifest cannot be undone.
  useEffect(() => {
    if (connectionState !== 'connected' || !manifestMissing || manifest || tried.current) return;
    tried.current = true;
    (async () => {
      console.log('Auto-initializing with default manifest...');
      try {
        const store = appStore.getState();
        await store.setManifestFromUrl(DEFAULT_MANIFEST_URL);
        await store.startOrchestrator();
        toast.success('Orvanta initialized');
      } catch (error) {
        console.error('Auto-initialization failed:', error);
        toast.error('Failed to initialize. You can change manifest URL in Settings.');
      }
    })();
  }, [connectionState, manifest, manifestMissing]);

  // Sync set-up redirect.
  useEffect(() => {
    if (overridesLoading || overridesError) return;
    if (!manifest?.services || !Object.prototype.hasOwnProperty.call(manifest.services, 'vellod')) return;
    if (hasSyncKey(overrides) || services.length === 0) return;
    route('/configure');
  }, [overridesLoading, overridesError, manifest, overrides, services]);

  const retry = () => {
    appStore.getState().resetConnectionState();
    tried.current = false;
    window.location.reload();
  };

  if (connectionState === 'connecting' || connectionState === 'waiting' || connectionState === 'error') {
    return (
      <ConnectionScreen retryCount={retryCount} maxRetries={maxRetries} nextRetryIn={nextRetryIn} lastError={lastError} onRetry={retry} />
    );
  }
  if (!manifest || services.length === 0) return <ConnectionScreen initializing onRetry={retry} />;
  return <Dashboard />;
}

function StatusStrip({ status, services, manifest, manifestLoading, overrides, onShowManifest, onShowOverrides }) {
  const now = useNow(true);
  const rec = status.reconciler || {};
  const running = rec.services_running ?? 0;
  const total = rec.services_total ?? 0;
  const failed = rec.services_failed ?? 0;
  const host = hostOf(manifest?.source);
  const started = status.started_at ? new Date(status.started_at).toLocaleString() : 'Unknown';
  const overrideNames = overrides ? Object.keys(overrides) : [];
  const items = [];
  items.push(
    <span key="uptime" title={`Uptime: Started ${started}`}>
      {formatUptime(status.started_at, now)}
    </span>,
  );
  items.push(
    <span key="running" title={`${running} of ${total} services running`}>
      <span>
        <span class="text-green">{running}</span>/{total} running
      </span>
    </span>,
  );
  if (failed > 0) {
    items.push(
      <span key="failed" class="text-red" title={`${failed}${failed > 1 ? ' services' : ' service'} failed - check logs`}>
        <AlertTriangle size={12} /> {failed} failed
      </span>,
    );
  }
  const healthy = services.filter((s) => s?.status?.health?.status === 'healthy').length;
  if (healthy > 0) {
    items.push(
      <span key="healthy" class="text-green" title={`${healthy} reporting healthy`}>
        {healthy} healthy
      </span>,
    );
  }
  if (rec.manifest_version) {
    items.push(
      <span key="manifest" title={`Manifest v${rec.manifest_version}${host ? ` from ${host}` : ''} - Click icon to view JSON`}>
        v{rec.manifest_version}
        {host ? ` (${host})` : ''}{' '}
        <button
          type="button"
          class="icon-btn icon-btn-sm"
          aria-label="View manifest JSON"
          disabled={manifestLoading}
          onClick={() => (manifest ? onShowManifest() : toast.error('No manifest available'))}
        >
          <FileJson size={12} />
        </button>
      </span>,
    );
  }
  if (overrideNames.length > 0) {
    items.push(
      <span key="overrides" title={`Service overrides for ${overrideNames.join(', ')} - Click icon to view JSON`}>
        Overrides ({overrideNames.length}){' '}
        <button type="button" class="icon-btn icon-btn-sm" aria-label="View overrides JSON" onClick={onShowOverrides}>
          <Layers size={12} />
        </button>
      </span>,
    );
  }
  const hostInfo = status.host || {};
  if (hostInfo.lan_ip) {
    const lines = [`LAN IP: ${hostInfo.lan_ip}`];
    if (hostInfo.platform) lines.push(`Platform: ${hostInfo.platform}`);
    if (hostInfo.arch) lines.push(`Arch: ${hostInfo.arch}`);
    items.push(
      <span key="ip" title={lines.join('\n')}>
        {hostInfo.lan_ip}
      </span>,
    );
  }
  return (
    <div class="status-strip" data-testid="status-strip">
      {items.map((item, i) => (
        <Fragment key={item.key}>
          {i > 0 && <span class="divider" />}
          {item}
        </Fragment>
      ))}
    </div>
  );
}

function Dashboard() {
  const status = useAppStore((s) => s.orchestratorStatus);
  const services = useAppStore((s) => s.services);
  const manifest = useAppStore((s) => s.manifest);
  const overrides = useAppStore((s) => s.serviceOverrides);
  const manifestLoading = useAppStore((s) => !!s.isLoading.manifest);
  const servicesLoading = useAppStore((s) => !!s.isLoading.services);
  const orchestratorError = useAppStore((s) => s.errors.orchestrator);
  const starting = useAppStore((s) => !!s.isLoading.orchestratorStart);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState('all');
  const [logLines, setLogLines] = useState(100);
  const [logs, setLogs] = useState(null); // { name, entries }
  const [jsonService, setJsonService] = useState(null);
  const [sheet, setSheet] = useState(null); // 'manifest' | 'overrides'
  const [startDialog, setStartDialog] = useState(false);

  const running = status?.status === 'running';
  const lanIp = status?.host?.lan_ip || null;
  const shown = useMemo(
    () => sortServices(services.filter((s) => matchesSearch(s, search) && matchesFilter(s, filter))),
    [services, search, filter],
  );

  const refreshAll = async () => {
    const store = appStore.getState();
    await Promise.all([store.fetchServices(), store.fetchOrchestratorStatus(), store.fetchManifest()]);
    toast.success('Data refreshed successfully');
  };

  const viewLogs = async (service) => {
    const entries = await appStore.getState().fetchServiceLogs(service.name, logLines);
    setLogs({ name: service.name, entries });
  };

  const startOrchestrator = async () => {
    setStartDialog(false);
    try {
      await appStore.getState().startOrchestrator();
      toast.success('Orchestrator started successfully');
    } catch (error) {
      console.error('Failed to start orchestrator:', error);
      toast.error('Failed to start orchestrator');
    }
  };

  let body;
  if (shown.length === 0) {
    if (servicesLoading) body = <FullScreenSpinner text="Loading dashboard..." />;
    else if (running) {
      body = (
        <div class="empty">
          <p>No services match your current filters.</p>
          {search && <p class="muted small">{`Try adjusting your search term: "${search}"`}</p>}
          {filter !== 'all' && <p class="muted small">{`or change the status filter from "${filter}"`}</p>}
          <div class="row gap-2">
            {search && (
              <Button variant="outline" onClick={() => setSearch('')}>
                Clear Search
              </Button>
            )}
            {filter !== 'all' && (
              <Button variant="outline" onClick={() => setFilter('all')}>
                Show All Services
              </Button>
            )}
          </div>
        </div>
      );
    } else {
      body = (
        <div class="empty">
          <p>Start the orchestrator to see your services.</p>
          <Button variant="primary" size="lg" disabled={starting} onClick={() => setStartDialog(true)}>
            {starting ? 'Starting...' : 'Start Orchestrator'}
          </Button>
        </div>
      );
    }
  } else {
    body = (
      <div class="grid">
        {shown.map((service) =>
          service.name === 'vellod' ? (
            <SyncServiceCard key={service.name} service={service} lanIp={lanIp} onViewLogs={viewLogs} onViewJson={setJsonService} />
          ) : (
            <ServiceCard key={service.name} service={service} lanIp={lanIp} onViewLogs={viewLogs} onViewJson={setJsonService} />
          ),
        )}
      </div>
    );
  }

  return (
    <div class="page">
      <header class="page-header">
        <div>
          <div class="row gap-2">
            <h1 class="page-title">Orvanta</h1>
            <Badge color={running ? 'green' : 'grey'}>{running ? 'RUNNING' : 'STOPPED'}</Badge>
          </div>
          <p class="muted">Monitor and manage your services</p>
        </div>
        <div class="row gap-2">
          <a href="/settings" class="icon-btn" aria-label="Settings" title="Open Settings" {...preloadProps('/settings')}>
            <SettingsIcon size={18} />
          </a>
          <button type="button" class="icon-btn" aria-label="Refresh all data" title="Refresh all data" onClick={refreshAll}>
            <RefreshCw size={18} />
          </button>
        </div>
      </header>
      {running && status && (
        <StatusStrip
          status={status}
          services={services}
          manifest={manifest}
          manifestLoading={manifestLoading}
          overrides={overrides}
          onShowManifest={() => setSheet('manifest')}
          onShowOverrides={() => setSheet('overrides')}
        />
      )}
      {orchestratorError && (
        <Alert>
          <AlertTriangle size={14} /> {orchestratorError.message}
        </Alert>
      )}
      {services.length > 0 && (
        <div class="toolbar">
          <label class="search grow">
            <Search size={14} />
            <input
              type="search"
              placeholder="Search services by name, label, or description..."
              aria-label="Search services"
              value={search}
              onInput={(e) => setSearch(e.currentTarget.value)}
            />
          </label>
          <select aria-label="Filter services" value={filter} onChange={(e) => setFilter(e.currentTarget.value)}>
            {FILTERS.map((f, i) =>
              f ? (
                <option key={f[0]} value={f[0]}>
                  {f[1]}
                </option>
              ) : (
                <option key={`sep-${i}`} disabled>
                  ──────────
                </option>
              ),
            )}
          </select>
        </div>
      )}
      {body}
      <ConfirmDialog
        open={startDialog}
        onClose={() => setStartDialog(false)}
        title="Start Orchestrator?"
        confirmLabel="Start Orchestrator"
        onConfirm={startOrchestrator}
      >
        <p>
          This will start the orchestrator and begin managing all configured services. Services will be started according to the current
          manifest configuration.
        </p>
      </ConfirmDialog>
      <ResizableBottomSheet open={!!logs} onClose={() => setLogs(null)} resetOnOpen={false} min={15} max={90} title="Service logs">
        {logs && (
          <LogViewer
            serviceName={logs.name}
            logs={logs.entries}
            lines={logLines}
            onLinesChange={setLogLines}
            onLogsChange={(entries) => setLogs({ name: logs.name, entries })}
          />
        )}
      </ResizableBottomSheet>
      <ServiceJsonSheet open={!!jsonService} onClose={() => setJsonService(null)} service={jsonService} />
      <ManifestSheet open={sheet === 'manifest'} onClose={() => setSheet(null)} manifest={manifest} loading={manifestLoading} />
      <OverridesSheet open={sheet === 'overrides'} onClose={() => setSheet(null)} overrides={overrides} />
    </div>
  );
}
