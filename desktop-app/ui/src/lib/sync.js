// Summary of the sync service's own status document for its card.

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** @returns {{level: 'unknown'|'unhealthy'|'degraded'|'healthy', text: string, color: string}} */
export function syncSummary(status) {
  if (!status || typeof status !== 'object') return { level: 'unknown', text: 'Unknown', color: 'grey' };
  const connection = status.connection || {};
  const downstream = status.downstream || {};
  const upstream = status.upstream || {};
  const pending = num(downstream.pendingLogs) + num(upstream.queueSize);
  if (connection.state !== 'connected' || connection.lastError !== null) {
    const text = connection.state === 'reconnecting' ? 'Reconnecting' : 'Disconnected';
    return { level: 'unhealthy', text, color: 'red' };
  }
  if (pending > 100) return { level: 'unhealthy', text: `${pending} Pending`, color: 'red' };
  const syncing = downstream.status === 'syncing' || upstream.status === 'syncing';
  if (downstream.mode === 'stale' || syncing || pending > 10) {
    let text;
    if (syncing) text = downstream.mode === 'stale' ? 'Initial Sync' : 'Syncing';
    else text = `${pending} Pending`;
    return { level: 'degraded', text, color: 'yellow' };
  }
  const text = downstream.status === 'synced' && upstream.status === 'synced' ? 'Synced' : 'Connected';
  return { level: 'healthy', text, color: 'green' };
}
