// Bottom sheets and the views inside them: the resizable sheet, the JSON viewer and the three
// JSON sheets (service, manifest, overrides). Secret environment values are masked in all of
// them and in what they copy.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Check, ChevronDown, ChevronRight, Copy, Search, X } from 'lucide-preact';
import { filterJson, maskSecrets } from '../lib/json.js';
import { toast } from '../lib/toast.js';
import { Spinner } from './ui.jsx';

/** A sheet on the bottom edge whose grip changes its height within [min, max] percent. */
export function ResizableBottomSheet({ open, onClose, initial = 65, min = 25, max = 90, resetOnOpen = true, title, children }) {
  const [height, setHeight] = useState(initial);
  const drag = useRef(null);
  useEffect(() => {
    if (open && resetOnOpen) setHeight(initial);
  }, [open]);
  // Registered before paint so that an early Escape is not lost.
  useLayoutEffect(() => {
    if (!open) return undefined;
    const onKey = (e) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, onClose]);
  if (!open) return null;
  const onPointerDown = (e) => {
    drag.current = { y: e.clientY, height };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e) => {
    if (!drag.current) return;
    const delta = ((drag.current.y - e.clientY) / window.innerHeight) * 100;
    setHeight(Math.min(max, Math.max(min, drag.current.height + delta)));
  };
  const onPointerUp = () => {
    drag.current = null;
  };
  return (
    <div class="sheet-overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div class="sheet" style={{ height: `${height}vh` }} role="dialog" aria-modal="true" aria-label={title}>
        <div
          class="sheet-grip"
          aria-label="Resize"
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerUp}
        >
          <div class="sheet-grip-bar" />
        </div>
        <button type="button" class="icon-btn sheet-close" aria-label="Close" onClick={onClose}>
          <X size={16} />
        </button>
        <div class="sheet-content">{children}</div>
      </div>
    </div>
  );
}

function JsonNode({ name, value, depth, maxDepth, last }) {
  const isObject = value !== null && typeof value === 'object';
  const [open, setOpen] = useState(depth < maxDepth);
  const key = name !== undefined ? <span class="json-key">"{name}": </span> : null;
  const comma = last ? '' : ',';
  if (!isObject) {
    let cls = 'json-null';
    let text = 'null';
    if (typeof value === 'string') {
      cls = 'json-string';
      text = JSON.stringify(value);
    } else if (typeof value === 'number') {
      cls = 'json-number';
      text = String(value);
    } else if (typeof value === 'boolean') {
      cls = 'json-boolean';
      text = String(value);
    }
    return (
      <div class="json-line">
        {key}
        <span class={cls}>{text}</span>
        {comma}
      </div>
    );
  }
  const isArray = Array.isArray(value);
  const entries = isArray ? value.map((v, i) => [i, v]) : Object.entries(value);
  const [lb, rb] = isArray ? ['[', ']'] : ['{', '}'];
  if (entries.length === 0) {
    return (
      <div class="json-line">
        {key}
        {lb}
        {rb}
        {comma}
      </div>
    );
  }
  return (
    <div class="json-block">
      <div class="json-line">
        <button type="button" class="json-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        </button>
        {key}
        {lb}
        {!open && (
          <>
            <span class="json-count">
              {entries.length} {isArray ? 'items' : 'keys'}
            </span>
            {rb}
            {comma}
          </>
        )}
      </div>
      {open && (
        <>
          <div class="json-children">
            {entries.map(([k, v], i) => (
              <JsonNode
                key={k}
                name={isArray ? undefined : k}
                value={v}
                depth={depth + 1}
                maxDepth={maxDepth}
                last={i === entries.length - 1}
              />
            ))}
          </div>
          <div class="json-line">
            {rb}
            {comma}
          </div>
        </>
      )}
    </div>
  );
}

export function JsonViewer({ data, expanded = true, maxDepth = 3, search = '' }) {
  const shown = filterJson(data, search);
  return (
    <div class="json-viewer">
      <JsonNode value={shown} depth={0} maxDepth={expanded ? maxDepth : 0} last />
    </div>
  );
}

function SearchBox({ value, onInput, placeholder }) {
  return (
    <label class="search">
      <Search size={14} />
      <input type="search" placeholder={placeholder} aria-label={placeholder} value={value} onInput={(e) => onInput(e.currentTarget.value)} />
    </label>
  );
}

async function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) return navigator.clipboard.writeText(text);
  // Fallback for web views without the asynchronous clipboard.
  const area = document.createElement('textarea');
  area.value = text;
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copy refused');
  return undefined;
}
export { copyText };

function CopyButton({ getText, onCopied }) {
  const [copied, setCopied] = useState(false);
  const onClick = async () => {
    try {
      await copyText(getText());
      setCopied(true);
      onCopied?.();
      setTimeout(() => setCopied(false), 2000);
    } catch (error) {
      console.error('Failed to copy:', error);
    }
  };
  return (
    <button type="button" class="btn btn-outline btn-sm" onClick={onClick}>
      {copied ? <Check size={14} /> : <Copy size={14} />} {copied ? 'Copied' : 'Copy'}
    </button>
  );
}

function JsonSheet({ open, onClose, heading, line, value, loading, emptyText, onCopied }) {
  const [search, setSearch] = useState('');
  const close = () => {
    setSearch('');
    onClose();
  };
  const masked = value == null ? value : maskSecrets(value);
  return (
    <ResizableBottomSheet open={open} onClose={close} title={heading}>
      <div class="sheet-header">
        <div>
          <h2 class="sheet-title">{heading}</h2>
          <p class="muted small">{line}</p>
        </div>
        <div class="row gap-2">
          <SearchBox value={search} onInput={setSearch} placeholder="Search JSON..." />
          <CopyButton getText={() => JSON.stringify(masked, null, 2)} onCopied={onCopied} />
        </div>
      </div>
      <div class="sheet-scroll">
        {loading ? (
          <div class="center p-4">
            <Spinner size={24} />
          </div>
        ) : masked == null ? (
          <p class="muted p-4">{emptyText}</p>
        ) : (
          <JsonViewer data={masked} search={search} />
        )}
      </div>
    </ResizableBottomSheet>
  );
}

export function ServiceJsonSheet({ open, onClose, service }) {
  const label = service?.label ?? service?.name ?? '';
  return (
    <JsonSheet
      open={open}
      onClose={onClose}
      heading={`Service JSON - ${label}`}
      line={`Raw JSON content for ${service?.name ?? ''} service`}
      value={service}
    />
  );
}

export function ManifestSheet({ open, onClose, manifest, loading }) {
  const line = manifest
    ? `Manifest version ${manifest.version}${manifest.source ? ` from ${manifest.source}` : ''}`
    : '';
  return (
    <JsonSheet
      open={open}
      onClose={onClose}
      heading="Raw Manifest JSON"
      line={line}
      value={manifest}
      loading={loading}
      emptyText="No manifest content available"
    />
  );
}

export function OverridesSheet({ open, onClose, overrides }) {
  const count = overrides ? Object.keys(overrides).length : 0;
  return (
    <JsonSheet
      open={open}
      onClose={onClose}
      heading="Service Overrides JSON"
      line={`${count} service(s) with overrides`}
      value={overrides}
      onCopied={() => toast.success('Service config copied to clipboard')}
    />
  );
}
