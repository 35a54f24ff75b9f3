// One service on the dashboard: its state, health and timings, its actions behind a menu (each
// confirmed first, one at a time per card), its logs and its JSON.

import { useEffect, useRef, useState } from 'preact/hooks';
import { Activity, ExternalLink, FileJson, FileText, Loader2, MoreVertical, Play, RotateCw, Square } from 'lucide-preact';
import { formatUptime, timeUntil } from '../lib/format.js';
import { toast } from '../lib/toast.js';
import { openUrl } from '../desktop.js';
import { appStore } from '../store/appStore.js';
import { Badge, Button, ConfirmDialog, Dialog, Menu } from './ui.jsx';

const STATE_COLORS = {
  Running: 'green',
  Stopped: 'grey',
  Failed: 'red',
  Downloading: 'cyan',
  Starting: 'blue',
  Stopping: 'yellow',
};

export function useNow(active = true, everyMs = 1000) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return undefined;
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [active, everyMs]);
  return now;
}

const ACTIONS = {
  start: {
    title: (l) => `Start ${l}?`,
    text: (l) => `Are you sure you want to start the ${l} service? This will initialize the service and make it available.`,
    button: 'Start Service',
    variant: 'primary',
  },
  stop: {
    title: (l) => `Stop ${l}?`,
    text: (l) => `Are you sure you want to stop the ${l} service? This will terminate the running process and make the service unavailable.`,
    button: 'Stop Service',
    variant: 'danger',
  },
  restart: {
    title: (l) => `Restart ${l}?`,
    text: (l) =>
      `Are you sure you want to restart the ${l} service? This will stop and then start the service, causing a brief interruption.`,
    button: 'Restart Service',
    variant: 'danger',
  },
};

function healthText(health) {
  if (!health || !health.status) return null;
  if (health.status === 'unhealthy' && health.status_reason) return `Unhealthy: ${health.status_reason}`;
  return String(health.status);
}

/** Toast for a finished health check, from the check's own answer when it sent one. */
export function healthToast(name, result, heldService) {
  const health = result && typeof result === 'object' && result.status ? result : heldService?.status?.health;
  if (!heldService && !(result && result.status)) {
    toast.success(`Health check completed for '${name}'`);
    return;
  }
  if (health?.status === 'healthy') toast.success(`Service '${name}' is healthy`);
  else if (health?.status === 'unhealthy') toast.warning(`Service '${name}' is unhealthy: ${health.status_reason ?? 'unknown reason'}`);
  else toast.info(`Service '${name}' health status: ${health?.status ?? 'unknown'}`);
}

export function ServiceCard({ service, lanIp, extraMenuItems = [], extraInfo = null, onViewLogs, onViewJson }) {
  const name = service.name;
  const label = service.label || name;
  const status = service.status || {};
  const state = status.state || 'Unknown';
  const [pending, setPending] = useState(null);
  const [openDialog, setOpenDialog] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const busy = useRef(false);
  const [, setBusyView] = useState(false);
  const nextCheck = status.health?.next_check;
  const nextRestart = status.restart?.next_eligible;
  const now = useNow(state === 'Running' || !!nextRestart);
  const checkIn = state === 'Running' ? timeUntil(nextCheck, now) : null;
  const restartIn = state === 'Failed' || state === 'Stopped' ? timeUntil(nextRestart, now) : null;

  // Serialises the card's actions: a second one while the first runs is ignored.
  const run = async (fn) => {
    if (busy.current) return;
    busy.current = true;
    setBusyView(true);
    try {
      await fn();
    } finally {
      busy.current = false;
      setBusyView(false);
    }
  };

  const confirmAction = async () => {
    const action = pending;
    setPending(null);
    await run(async () => {
      const store = appStore.getState();
      try {
        if (action === 'start') await store.startService(name);
        else if (action === 'stop') await store.stopService(name);
        else await store.restartService(name);
      } catch (error) {
        if (action === 'restart') console.error(`Failed to restart ${name}:`, error);
        else console.error('Failed to perform action:', error);
      }
    });
  };

  const checkHealth = () =>
    run(async () => {
      const held = appStore.getState().services.find((s) => s.name === name);
      try {
        const result = await appStore.getState().checkServiceHealth(name);
        healthToast(name, result, held);
      } catch (error) {
        console.error(`Failed to check health for ${name}:`, error);
        toast.error(`Failed to check health for '${name}': ${error?.message ?? error}`);
      }
    });

  const viewLogs = () =>
    run(async () => {
      try {
        await onViewLogs(service);
      } catch {
        toast.error(`Failed to fetch logs for ${name}`);
      }
    });

  const items = [];
  if (state === 'Stopped' || state === 'Failed') items.push({ label: 'Start', icon: <Play size={14} />, onSelect: () => setPending('start') });
  if (state === 'Running') {
    items.push({ label: 'Stop', icon: <Square size={14} />, onSelect: () => setPending('stop') });
    items.push({ label: 'Restart', icon: <RotateCw size={14} />, onSelect: () => setPending('restart') });
    items.push({ label: 'Check Health', icon: <Activity size={14} />, onSelect: checkHealth });
  }
  items.push(...extraMenuItems);
  if (items.length) items.push('separator');
  items.push({ label: 'View Logs', icon: <FileText size={14} />, onSelect: viewLogs });
  items.push({ label: 'View JSON', icon: <FileJson size={14} />, onSelect: () => onViewJson(service) });

  const failures = status.health?.consecutive_failures ?? 0;
  const restarts = status.restart?.count ?? 0;
  const attempts = service.restart?.attempts;
  const health = healthText(status.health);
  const healthColor = status.health?.status === 'healthy' ? 'text-green' : status.health?.status === 'unhealthy' ? 'text-red' : 'muted';
  const linkable = service.type === 'static' && service.port != null && lanIp;
  const action = pending && ACTIONS[pending];

  return (
    <div class={`card service-card${expanded ? ' expanded' : ''}`} data-service={name}>
      <div class="service-card-head">
        <div class="service-card-title">
          {linkable ? (
            <button type="button" class="link-btn card-title" title={`Click to access ${label}`} onClick={() => setOpenDialog(true)}>
              {label} <ExternalLink size={14} />
            </button>
          ) : (
            <h3 class="card-title">{label}</h3>
          )}
          <p class="muted small">
            {name}
            {service.description ? ` • ${service.description}` : ''}
          </p>
        </div>
        <div class="row gap-2">
          <Badge color={STATE_COLORS[state] || 'grey'}>{String(state).toUpperCase()}</Badge>
          <Menu label={`Actions for ${label}`} trigger={<MoreVertical size={16} />} items={items} disabled={busy.current} />
        </div>
      </div>
      <div class="service-info">
        {service.port != null && (
          <span>
            <span class="muted">Port:</span> {service.port}
          </span>
        )}
        {health && (
          <span>
            <span class="muted">Health:</span> <span class={healthColor}>{health}</span>
          </span>
        )}
        {state === 'Running' && status.started_at && (
          <span>
            <span class="muted">Up:</span> {formatUptime(status.started_at, now)}
          </span>
        )}
        {status.pid != null && (
          <span>
            <span class="muted">PID:</span> {status.pid}
          </span>
        )}
        {state === 'Downloading' && (
          <span class="text-cyan">
            <Loader2 size={12} class="spin" /> Downloading binary...
          </span>
        )}
        {checkIn && <span class="muted">{`Next health check in ${checkIn}`}</span>}
        {restartIn && <span class="text-yellow">{`Restart scheduled in ${restartIn}`}</span>}
        {extraInfo}
        {restarts > 0 && (
          <span>
            <span class="muted">Restarts:</span> {restarts}
            {attempts != null ? `/${attempts}` : ''}
          </span>
        )}
      </div>
      {expanded && (
        <div class="service-expanded">
          <div class="note-yellow">{`Health check failures: ${failures}`}</div>
          {state === 'Failed' && restartIn && (
            <div class="note-yellow">
              <strong>Service failed:</strong> Automatic restart will be attempted
            </div>
          )}
          {status.error_message && (
            <div class="alert alert-red wrap-text">
              <strong>Error: </strong>
              {status.error_message}
            </div>
          )}
        </div>
      )}
      {failures > 0 && (
        <button type="button" class="link-btn small card-foot" onClick={() => setExpanded(!expanded)}>
          {expanded ? 'Show Less' : 'Show More'}
        </button>
      )}
      <ConfirmDialog
        open={!!action}
        onClose={() => setPending(null)}
        title={action ? action.title(label) : ''}
        confirmLabel={action?.button}
        confirmVariant={action?.variant}
        onConfirm={confirmAction}
      >
        <p>{action ? action.text(label) : ''}</p>
      </ConfirmDialog>
      <OpenServiceDialog open={openDialog} onClose={() => setOpenDialog(false)} label={label} ip={lanIp} port={service.port} />
    </div>
  );
}

function OpenServiceDialog({ open, onClose, label, ip, port }) {
  const network = `http://${ip}:${port}`;
  const local = `http://localhost:${port}`;
  const openLocal = async () => {
    await openUrl(local);
    onClose();
    toast.info('Opened via localhost', { description: `Accessing ${label} on this machine only` });
  };
  const openNetwork = async () => {
    await openUrl(network);
    onClose();
    toast.success('Opened via network', { description: `Accessing ${label} at ${ip}:${port}` });
  };
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title={`Open ${label}`}
      footer={
        <>
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="outline" onClick={openLocal}>
            Open Localhost
          </Button>
          <Button variant="primary" onClick={openNetwork}>
            Open Network
          </Button>
        </>
      }
    >
      <p>Choose how to access this service:</p>
      <div class="box box-blue">
        <div class="alert-title">Network Access (Recommended)</div>
        <code>{network}</code>
        <div class="small muted">Accessible from any device on your network</div>
      </div>
      <div class="box box-grey">
        <div class="alert-title">Localhost Access</div>
        <code>{local}</code>
        <div class="small muted">Only accessible from this machine (use if firewall blocks network access)</div>
      </div>
      <p class="small muted">
        💡 If network access doesn't work, your firewall may be blocking connections. Use localhost access instead or configure your
        firewall to allow Orvanta.
      </p>
    </Dialog>
  );
}
