// Display formats of durations and times.

/** Whole seconds as "1d 3h 5s", "42s", "0s": each part only when above 0. */
export function formatDuration(totalSeconds) {
  let seconds = Math.max(0, Math.floor(totalSeconds));
  const d = Math.floor(seconds / 86400);
  seconds -= d * 86400;
  const h = Math.floor(seconds / 3600);
  seconds -= h * 3600;
  const m = Math.floor(seconds / 60);
  seconds -= m * 60;
  const parts = [];
  if (d > 0) parts.push(`${d}d`);
  if (h > 0) parts.push(`${h}h`);
  if (m > 0) parts.push(`${m}m`);
  if (seconds > 0 || parts.length === 0) parts.push(`${seconds}s`);
  return parts.join(' ');
}

/** Time since `startedAt`; "N/A" without a start or for a start in the future. */
export function formatUptime(startedAt, now = Date.now()) {
  if (!startedAt) return 'N/A';
  const start = new Date(startedAt).getTime();
  if (Number.isNaN(start) || start > now) return 'N/A';
  return formatDuration((now - start) / 1000);
}

/** Time left until `time`, or null when it is absent, unreadable or past. */
export function timeUntil(time, now = Date.now()) {
  if (!time) return null;
  const t = new Date(time).getTime();
  if (Number.isNaN(t) || t <= now) return null;
  return formatDuration(Math.ceil((t - now) / 1000));
}

/** Uptime of the sync service, given in milliseconds. */
export function formatSyncUptime(ms) {
  if (!ms || typeof ms !== 'number' || ms < 0) return 'N/A';
  const total = Math.floor(ms / 1000);
  const d = Math.floor(total / 86400);
  const h = Math.floor((total % 86400) / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

/** "Never", "Just now", "5m ago", "3h ago", "2d ago", or "Invalid". */
export function formatRelativeTime(time, now = Date.now()) {
  if (time == null || time === '') return 'Never';
  const t = new Date(time).getTime();
  if (Number.isNaN(t)) return 'Invalid';
  const seconds = Math.floor((now - t) / 1000);
  if (seconds < 60) return 'Just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}
