// The page's toasts: short notices (success, info, warning, error) shown for a few seconds.

import { createStore } from 'zustand/vanilla';

export const toastStore = createStore(() => ({ toasts: [] }));

let nextId = 1;
const DURATION_MS = 4000;

function show(kind, title, options = {}) {
  const id = nextId++;
  const item = { id, kind, title, description: options.description };
  toastStore.setState((s) => ({ toasts: [...s.toasts, item].slice(-5) }));
  setTimeout(() => dismiss(id), options.duration ?? DURATION_MS);
  return id;
}

export function dismiss(id) {
  toastStore.setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

export const toast = {
  success: (title, options) => show('success', title, options),
  info: (title, options) => show('info', title, options),
  warning: (title, options) => show('warning', title, options),
  error: (title, options) => show('error', title, options),
};
