// Preparation of log entries for the log viewer, and its row selection rules.

const LEVELS = { error: 'error', warn: 'warn', warning: 'warn', info: 'info', debug: 'debug', trace: 'trace' };

export function normaliseLevel(level) {
  return LEVELS[String(level ?? '').toLowerCase()] || 'unknown';
}

/** Rewrites a message that is a JSON object from its name, text, pid and host members. */
export function prepareMessage(message) {
  const text = String(message ?? '');
  const trimmed = text.trim();
  if (!trimmed.startsWith('{')) return text;
  let obj;
  try {
    obj = JSON.parse(trimmed);
  } catch {
    return text;
  }
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return text;
  const pieces = [];
  if (obj.name != null) pieces.push(`[${obj.name}]`);
  const body = obj.msg ?? obj.message;
  if (body != null) pieces.push(String(body));
  const extra = [];
  if (obj.pid != null) extra.push(`pid: ${obj.pid}`);
  if (obj.hostname != null) extra.push(`host: ${obj.hostname}`);
  if (extra.length) pieces.push(`(${extra.join(', ')})`);
  return pieces.join(' ');
}

export function prepareEntry(entry) {
  const message = prepareMessage(entry?.message);
  const levelText = String(entry?.level ?? '');
  return {
    timestamp: entry?.timestamp,
    level: normaliseLevel(levelText),
    message,
    raw: `[${entry?.timestamp ?? ''}] [${levelText.toUpperCase()}] ${message}`,
  };
}

/** Removes characters followed by a backspace, as a terminal would have drawn them. */
export function applyBackspaces(text) {
  const out = [];
  for (const ch of text) {
    if (ch === '\b') out.pop();
    else out.push(ch);
  }
  return out.join('');
}

/**
 * New selection after a click on row `index` (0-based); `selected` is a Set of indexes.
 * Plain click selects one row, Ctrl/Cmd toggles, Shift extends from the highest selected row.
 */
export function nextSelection(selected, index, { ctrl = false, shift = false } = {}) {
  if (shift && selected.size > 0) {
    const anchor = Math.max(...selected);
    const [from, to] = anchor <= index ? [anchor, index] : [index, anchor];
    const out = new Set();
    for (let i = from; i <= to; i++) out.add(i);
    return out;
  }
  if (ctrl) {
    const out = new Set(selected);
    if (out.has(index)) out.delete(index);
    else out.add(index);
    return out;
  }
  return new Set([index]);
}
