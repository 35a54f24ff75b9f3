// The card of the sync service "vellod": the configuration state, the sync status summary with
// its details, reconfiguration, and the sign-in dialog for a service not configured yet.

import { useEffect, useState } from 'preact/hooks';
import { AlertTriangle, CheckCircle2, CircleHelp, Settings2, XCircle } from 'lucide-preact';
import { formatRelativeTime, formatSyncUptime } from '../lib/format.js';
import { syncSummary } from '../lib/sync.js';
import { appStore } from '../store/appStore.js';
import { useAppStore } from '../store/useStore.js';
import { ServiceCard } from './ServiceCard.jsx';
import { SyncSignInDialog } from './SyncSetup.jsx';
import { Badge, Button, ConfirmDialog, HoverCard } from './ui.jsx';

const LEVEL_ICONS = {
  healthy: <CheckCircle2 size={12} class="text-green" />,
  degraded: <AlertTriangle size={12} class="text-yellow" />,
  unhealthy: <XCircle size={12} class="text-red" />,
  unknown: <CircleHelp size={12} class="muted" />,
};

function Rows({ title, rows }) {
  return (
    <span class="hover-rows">
      <span class="alert-title">{title}</span>
      {rows.map(([k, v]) => (
        <span key={k} class="hover-row">
          <span class="muted">{k}</span>
          <span>{String(v)}</span>
        </span>
      ))}
    </span>
  );
}

export function SyncServiceCard({ service, lanIp, onViewLogs, onViewJson }) {
  const overrides = useAppStore((s) => s.serviceOverrides);
  const syncStatus = useAppStore((s) => s.vellodStatus);
  const syncError = useAppStore((s) => s.vellodStatusError);
  const [signIn, setSignIn] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const env = overrides?.vellod?.env || {};
  const configured = !!env.SYNC_KEY;
  const state = service.status?.state || 'Unknown';
  const running = state === 'Running';

  useEffect(() => {
    const store = appStore.getState();
    if (running && configured) store.startVellodPolling();
    else store.stopVellodPolling();
    return () => appStore.getState().stopVellodPolling();
  }, [running, configured]);

  if (!configured) {
    return (
      <div class="card service-card card-yellow" data-service={service.name}>
        <div class="service-card-head">
          <div>
            <div class="row gap-2">
              <h3 class="card-title">{service.label || service.name}</h3>
              <Badge color="yellow">
                <AlertTriangle size={12} /> Not Configured
              </Badge>
            </div>
            <p class="muted small">{`${service.name} • Configuration required`}</p>
          </div>
        </div>
        <div class="center column gap-2 p-4">
          <p>Configure sync key to enable this service</p>
          <Button variant="primary" size="lg" onClick={() => setSignIn(true)}>
            Configure Sync Service
          </Button>
        </div>
        <div class="service-info">
          {service.port != null && (
            <span>
              <span class="muted">Port:</span> {service.port}
            </span>
          )}
          <span>
            <span class="muted">Status:</span> <Badge outline>{state}</Badge>
          </span>
        </div>
        <SyncSignInDialog open={signIn} onClose={() => setSignIn(false)} />
      </div>
    );
  }

  const configRows = [
    ['Organization', env.SYNC_ORGANIZATION],
    ['Instance ID', env.SYNC_INSTANCE_ID],
    ['Sync Server', env.SYNC_REMOTE_URI],
  ].filter(([, v]) => v);
  const summary = syncSummary(syncStatus);
  const syncText = `${summary.text}${!running && syncStatus ? ' (Last)' : ''}`;
  let syncCard = null;
  if (syncError) syncCard = <Rows title="Sync Status Error" rows={[['Error', syncError]]} />;
  else if (syncStatus) {
    const c = syncStatus.connection || {};
    const d = syncStatus.downstream || {};
    const u = syncStatus.upstream || {};
    const w = syncStatus.workers || {};
    syncCard = (
      <Rows
        title="Sync Status Details"
        rows={[
          ['Connection', c.state ?? 'unknown'],
          ['Uptime', formatSyncUptime(c.uptime)],
          ['Reconnects', c.reconnectAttempts ?? 0],
          ['Mode', d.mode ?? 'unknown'],
          ['Last Sync', formatRelativeTime(d.lastSyncTime)],
          ['Downloads Pending', d.pendingLogs ?? 0],
          ['Uploads Pending', u.queueSize ?? 0],
          ['Last Push', formatRelativeTime(u.lastPushTime)],
          ['Pull Worker', w.pull?.status ?? 'inactive'],
          ['Push Worker', w.push?.status ?? 'inactive'],
        ]}
      />
    );
  }

  const extraInfo = (
    <>
      <HoverCard card={configRows.length ? <Rows title="Sync Configuration" rows={configRows} /> : null}>
        <span>
          <span class="muted">Config:</span> <span class="text-green">✓ Configured</span>
        </span>
      </HoverCard>
      <HoverCard card={syncCard}>
        <span data-testid="sync-text">
          <span class="muted">Sync:</span> {LEVEL_ICONS[summary.level]} <span class={`text-${summary.color}`}>{syncText}</span>
        </span>
      </HoverCard>
    </>
  );

  return (
    <>
      <ServiceCard
        service={service}
        lanIp={lanIp}
        onViewLogs={onViewLogs}
        onViewJson={onViewJson}
        extraMenuItems={[{ label: 'Reconfigure', icon: <Settings2 size={14} />, onSelect: () => setConfirm(true) }]}
        extraInfo={extraInfo}
      />
      <ConfirmDialog
        open={confirm}
        onClose={() => setConfirm(false)}
        title="Confirm Reconfiguration"
        confirmLabel="Continue"
        confirmVariant="danger"
        onConfirm={() => {
          setConfirm(false);
          setSignIn(true);
        }}
      >
        <p>
          This will reset your existing sync configuration. All current sync settings including your sync key, organization, and instance ID
          will be replaced. This action cannot be undone.
        </p>
      </ConfirmDialog>
      <SyncSignInDialog open={signIn} onClose={() => setSignIn(false)} />
    </>
  );
}

