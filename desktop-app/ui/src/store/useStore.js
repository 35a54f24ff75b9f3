// Subscribes a component to a slice of a store: it re-renders when the selected value changes
// (compared with Object.is), so selectors should return fields, not fresh objects.

import { useLayoutEffect, useReducer, useRef } from 'preact/hooks';
import { appStore } from './appStore.js';

export function useStoreOf(store, selector) {
  const [, forceRender] = useReducer((n) => n + 1, 0);
  const value = selector(store.getState());
  const latest = useRef({ selector, value });
  latest.current = { selector, value };
  useLayoutEffect(() => {
    const check = () => {
      const next = latest.current.selector(store.getState());
      if (!Object.is(next, latest.current.value)) forceRender();
    };
    const unsubscribe = store.subscribe(check);
    // The store may have changed between this render and the subscription.
    check();
    return unsubscribe;
  }, [store]);
  return value;
}

export const useAppStore = (selector) => useStoreOf(appStore, selector);
