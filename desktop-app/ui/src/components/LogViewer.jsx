// The log viewer of one service: search, level filter, line count, row selection, copy and
// download, with ANSI colours rendered as coloured spans (never as HTML).

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import Anser from 'anser';
import { Copy, Download, Pause, Play, RefreshCw, Search, WrapText, XCircle } from 'lucide-preact';
import { applyBackspaces, nextSelection, prepareEntry } from '../lib/logs.js';
import { toast } from '../lib/toast.js';
import { appStore } from '../store/appStore.js';
import { copyText } from './Sheets.jsx';

const LEVEL_OPTIONS = ['error', 'warn', 'info', 'debug', 'trace'];
const LINE_COUNTS = [50, 100, 200, 500, 1000];
const cap = (s) => s.charAt(0).toUpperCase() + s.slice(1);

function AnsiText({ text }) {
  const parts = useMemo(() => Anser.ansiToJson(applyBackspaces(text), { use_classes: false, remove_empty: true }), [text]);
  return (
    <>
      {parts.map((p, i) => {
        const style = {};
        if (p.fg) style.color = `rgb(${p.fg})`;
        if (p.bg) style.backgroundColor = `rgb(${p.bg})`;
        if (p.decorations?.includes('bold')) style.fontWeight = 'bold';
        if (p.decorations?.includes('italic')) style.fontStyle = 'italic';
        if (p.decorations?.includes('underline')) style.textDecoration = 'underline';
        return (
          <span key={i} style={style}>
            {p.content}
          </span>
        );
      })}
    </>
  );
}

export function LogViewer({ serviceName, logs, lines, onLinesChange, onLogsChange }) {
  const [search, setSearch] = useState('');
  const [level, setLevel] = useState('all');
  const [wrap, setWrap] = useState(false);
  const [live, setLive] = useState(true);
  const [selected, setSelected] = useState(() => new Set());
  const [updatedAt, setUpdatedAt] = useState(() => new Date());
  const body = useRef(null);
  const atBottom = useRef(true);

  const prepared = useMemo(() => (logs || []).map(prepareEntry), [logs]);
  const counts = useMemo(() => {
    const c = { error: 0, warn: 0, info: 0, debug: 0, trace: 0 };
    for (const e of prepared) if (e.level in c) c[e.level]++;
    return c;
  }, [prepared]);
  const filtering = search !== '' || level !== 'all';
  const shown = useMemo(() => {
    const needle = search.toLowerCase();
    return prepared.filter(
      (e) => (level === 'all' || e.level === level) && (!needle || e.message.toLowerCase().includes(needle)),
    );
  }, [prepared, search, level]);

  useEffect(() => {
    setUpdatedAt(new Date());
    setSelected(new Set());
  }, [logs]);

  // Follow new lines when the reader was at the bottom.
  useLayoutEffect(() => {
    const el = body.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  }, [shown]);
  const onScroll = () => {
    const el = body.current;
    if (el) atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 10;
  };

  const refresh = async () => {
    try {
      onLogsChange(await appStore.getState().fetchServiceLogs(serviceName, lines));
    } catch {
      toast.error(`Failed to refresh logs for ${serviceName}`);
    }
  };
  const copyAll = async () => {
    try {
      await copyText(shown.map((e) => e.raw).join('\n'));
      toast.success('All logs copied to clipboard');
    } catch (error) {
      console.error('Failed to copy:', error);
    }
  };
  const copySelected = async () => {
    const rows = [...selected].sort((a, b) => a - b).filter((i) => i < shown.length);
    try {
      await copyText(rows.map((i) => shown[i].raw).join('\n'));
      toast.success(`${rows.length} lines copied to clipboard`);
    } catch (error) {
      console.error('Failed to copy:', error);
    }
  };
  const download = () => {
    const blob = new Blob([shown.map((e) => e.raw).join('\n')], { type: 'text/plain' });
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = `${serviceName}-logs-${Date.now()}.log`;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    toast.success(`Downloaded logs for ${serviceName}`);
  };
  const onRowClick = (index, e) => {
    setSelected(nextSelection(selected, index, { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey }));
  };

  return (
    <div class="logviewer">
      <div class="logviewer-header">
        <div class="row gap-2">
          <h2 class="sheet-title">{serviceName}</h2>
          <span class="badge badge-grey" data-testid="log-count">
            {filtering ? `${shown.length} of ${prepared.length} lines` : `${shown.length} lines`}
          </span>
        </div>
        <div class="row gap-2 wrap">
          <label class="search">
            <Search size={14} />
            <input type="search" placeholder="Search logs..." aria-label="Search logs..." value={search} onInput={(e) => setSearch(e.currentTarget.value)} />
          </label>
          <select aria-label="Log level" value={level} onChange={(e) => setLevel(e.currentTarget.value)}>
            <option value="all">All levels</option>
            {LEVEL_OPTIONS.map((l) => (
              <option key={l} value={l}>{`${cap(l)} (${counts[l]})`}</option>
            ))}
          </select>
          <select aria-label="Line count" value={String(lines)} onChange={(e) => onLinesChange(Number(e.currentTarget.value))}>
            {LINE_COUNTS.map((n) => (
              <option key={n} value={String(n)}>
                {n}
              </option>
            ))}
          </select>
          <button type="button" class={`icon-btn${wrap ? ' active' : ''}`} aria-label="Toggle line wrapping" title="Toggle line wrapping" onClick={() => setWrap(!wrap)}>
            <WrapText size={16} />
          </button>
          <button type="button" class="icon-btn" aria-label="Toggle auto-refresh" title="Toggle auto-refresh" onClick={() => setLive(!live)}>
            {live ? <Pause size={16} /> : <Play size={16} />}
          </button>
          <button type="button" class="icon-btn" aria-label="Refresh logs" title="Refresh logs" onClick={refresh}>
            <RefreshCw size={16} />
          </button>
          {selected.size > 0 && (
            <>
              <button type="button" class="btn btn-outline btn-sm" onClick={copySelected}>
                <Copy size={14} /> {`Copy ${selected.size} selected lines`}
              </button>
              <button type="button" class="icon-btn" aria-label="Clear selection" title="Clear selection" onClick={() => setSelected(new Set())}>
                <XCircle size={16} />
              </button>
            </>
          )}
          <button type="button" class="icon-btn" aria-label="Copy all logs" title="Copy all logs" onClick={copyAll}>
            <Copy size={16} />
          </button>
          <button type="button" class="icon-btn" aria-label="Download logs" title="Download logs" onClick={download}>
            <Download size={16} />
          </button>
        </div>
      </div>
      <div class={`logviewer-body${wrap ? ' wrap-lines' : ''}`} ref={body} onScroll={onScroll}>
        {shown.length === 0 ? (
          <p class="muted p-4">{filtering ? 'No logs match your filters' : 'No logs available'}</p>
        ) : (
          shown.map((e, i) => (
            <div key={i} class={`log-row${selected.has(i) ? ' selected' : ''}`} onClick={(ev) => onRowClick(i, ev)}>
              <span class="log-lineno">{i + 1}</span>
              <span class={`log-level level-${e.level}`}>{e.level.toUpperCase()}</span>
              <span class="log-message">
                <AnsiText text={e.message} />
              </span>
            </div>
          ))
        )}
      </div>
      <div class="logviewer-footer">
        <span>{live ? 'Live' : 'Paused'}</span>
        <span>Last updated: {updatedAt.toLocaleTimeString()}</span>
        <span>Lines: {shown.length}</span>
        {selected.size > 0 && <span>Selected: {selected.size}</span>}
      </div>
    </div>
  );
}
