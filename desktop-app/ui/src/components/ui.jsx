// Small building blocks of the page: spinner, badge, button, alert, modal dialog, confirmation
// dialog, dropdown menu, hover card and toast area.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Loader2, X } from 'lucide-preact';
import { useStoreOf } from '../store/useStore.js';
import { dismiss, toastStore } from '../lib/toast.js';

export function Spinner({ size = 16, class: cls = '' }) {
  return <Loader2 size={size} class={`spin ${cls}`} aria-hidden="true" />;
}

export function FullScreenSpinner({ text }) {
  return (
    <div class="fullscreen-center">
      <Spinner size={40} class="text-blue" />
      <div class="muted mt-4">{text}</div>
    </div>
  );
}

export function Badge({ color = 'grey', outline = false, children, title }) {
  return (
    <span class={`badge badge-${color}${outline ? ' badge-outline' : ''}`} title={title}>
      {children}
    </span>
  );
}

export function Button({ variant = 'default', size, class: cls = '', children, ...rest }) {
  return (
    <button type="button" class={`btn btn-${variant}${size ? ` btn-${size}` : ''} ${cls}`} {...rest}>
      {children}
    </button>
  );
}

export function Alert({ tone = 'red', children }) {
  return (
    <div class={`alert alert-${tone}`} role="alert">
      {children}
    </div>
  );
}

export function Dialog({ open, onClose, title, ariaLabel, children, footer, wide = false }) {
  // Registered before paint so that an early Escape is not lost.
  useLayoutEffect(() => {
    if (!open) return undefined;
    const onKey = (e) => {
      if (e.key === 'Escape') onClose?.();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, onClose]);
  if (!open) return null;
  return (
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose?.()}>
      <div class={`dialog${wide ? ' dialog-wide' : ''}`} role="dialog" aria-modal="true" aria-label={ariaLabel ?? title}>
        <div class="dialog-header">
          {title ? <h2 class="dialog-title">{title}</h2> : <span />}
          <button type="button" class="icon-btn" aria-label="Close" onClick={() => onClose?.()}>
            <X size={16} />
          </button>
        </div>
        <div class="dialog-body">{children}</div>
        {footer && <div class="dialog-footer">{footer}</div>}
      </div>
    </div>
  );
}

/** A question with "Cancel" and a confirming button. */
export function ConfirmDialog({ open, onClose, title, children, confirmLabel, confirmVariant = 'primary', onConfirm }) {
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title={title}
      footer={
        <>
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <Button variant={confirmVariant} onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </>
      }
    >
      {children}
    </Dialog>
  );
}

/** A dropdown behind a trigger; items are {label, icon, onSelect, disabled} or 'separator'. */
export function Menu({ trigger, label, items, disabled = false }) {
  const [open, setOpen] = useState(false);
  const ref = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e) => {
      if (ref.current && !ref.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);
  return (
    <div class="menu" ref={ref}>
      <button type="button" class="icon-btn" aria-label={label} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {trigger}
      </button>
      {open && (
        <div class="menu-list" role="menu">
          {items.map((item, i) =>
            item === 'separator' ? (
              <div key={`sep-${i}`} class="menu-separator" role="separator" />
            ) : (
              <button
                key={item.label}
                type="button"
                role="menuitem"
                class="menu-item"
                disabled={disabled || item.disabled}
                onClick={() => {
                  setOpen(false);
                  item.onSelect();
                }}
              >
                {item.icon}
                <span>{item.label}</span>
              </button>
            ),
          )}
        </div>
      )}
    </div>
  );
}

/** Shows `card` while the pointer rests on (or focus is in) the children. */
export function HoverCard({ card, children }) {
  if (!card) return children;
  return (
    <span class="hovercard" tabIndex={0}>
      {children}
      <span class="hovercard-body" role="tooltip">
        {card}
      </span>
    </span>
  );
}

export function Toaster() {
  const toasts = useStoreOf(toastStore, (s) => s.toasts);
  return (
    <div class="toaster" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`} role="status" data-kind={t.kind}>
          <div class="toast-text">
            <div class="toast-title">{t.title}</div>
            {t.description && <div class="toast-description">{t.description}</div>}
          </div>
          <button type="button" class="icon-btn" aria-label="Dismiss" onClick={() => dismiss(t.id)}>
            <X size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
