// The page's one shared state: the orchestrator's status, the services, the manifest, the
// stored overrides and the sync service's own status, with the actions that fetch, poll and
// change them. Views subscribe through `useAppStore`; nothing is kept in browser storage.

import { createStore } from 'zustand/vanilla';
import { ApiError, apiClient } from '../api/client.js';

/** The API's own answer when it holds no manifest at all: a fresh installation. */
export const NO_MANIFEST_TEXT = 'No manifest available';

/** Whether an error is the API saying that no manifest exists (not a failed or pending request). */
export function isNoManifestAnswer(error) {
  return error instanceof ApiError && error.status === 404 && error.serverError === NO_MANIFEST_TEXT;
}

/** The error record kept under a key of `errors`. */
export function toStoreError(error, now = Date.now()) {
  if (error instanceof ApiError) {
    return {
      message: error.message,
      status: error.status,
      details: error.details,
      endpoint: error.endpoint,
      timestamp: now,
    };
  }
  if (error instanceof Error) return { message: error.message, timestamp: now };
  if (typeof error === 'string') return { message: error, timestamp: now };
  return { message: 'Unknown error', timestamp: now };
}

function isConnectionFailure(storeError) {
  const message = storeError.message || '';
  return storeError.status === 0 || message.includes('fetch') || message.includes('connection');
}

const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const initialState = () => ({
  services: [],
  orchestratorStatus: null,
  manifest: null,
  // True only after the API answered that it holds no manifest; the first-run set-up keys on it.
  manifestMissing: false,
  serviceOverrides: null,
  vellodStatus: null,
  vellodStatusError: null,
  vellodStatusLastFetch: null,
  connectionState: 'connecting',
  retryCount: 0,
  maxRetries: 5,
  nextRetryIn: 0,
  lastError: null,
  isLoading: {},
  errors: {},
  _pollingInterval: null,
  _retryTimeout: null,
  _vellodPollingInterval: null,
  _isInitialized: false,
});

/**
 * Creates a store. `api` is the API client, `fetch` the function used for the sync service's
 * own status, `pollMs`/`vellodPollMs`/`vellodTimeoutMs` the timings (tests shorten them).
 */
export function createAppStore(options = {}) {
  const api = options.api || apiClient;
  const fetchImpl = options.fetch || ((...args) => globalThis.fetch(...args));
  const pollMs = options.pollMs ?? 2000;
  const retryTickMs = options.retryTickMs ?? 1000;
  const vellodPollMs = options.vellodPollMs ?? 3000;
  const vellodTimeoutMs = options.vellodTimeoutMs ?? 3000;

  return createStore((set, get) => {
    const setLoading = (key, value) => set((s) => ({ isLoading: { ...s.isLoading, [key]: value } }));
    const setError = (key, error) => set((s) => ({ errors: { ...s.errors, [key]: toStoreError(error) } }));
    const clearError = (key) => {
      if (!(key in get().errors)) return;
      set((s) => {
        const errors = { ...s.errors };
        delete errors[key];
        return { errors };
      });
    };

    // A keyed action: loading flag around the call, error recorded and passed on.
    async function keyed(key, consoleText, call, followUps = []) {
      setLoading(key, true);
      try {
        const result = await call();
        clearError(key);
        setLoading(key, false);
        for (const followUp of followUps) await followUp();
        return result;
      } catch (error) {
        setError(key, error);
        setLoading(key, false);
        console.error(consoleText, error);
        throw error;
      }
    }

    const stopPoll = () => {
      const { _pollingInterval } = get();
      if (_pollingInterval) clearInterval(_pollingInterval);
      set({ _pollingInterval: null });
    };
    const stopRetry = () => {
      const { _retryTimeout } = get();
      if (_retryTimeout) clearInterval(_retryTimeout);
      set({ _retryTimeout: null });
    };

    const actions = {
      async initialize() {
        if (get()._isInitialized) {
          console.warn('Store already initialized');
          return;
        }
        console.log('Initializing app store...');
        const s = get();
        await Promise.all([
          s.fetchOrchestratorStatus(),
          s.fetchServices(),
          s.fetchManifest(),
          s.fetchServiceOverrides(),
        ]);
        // A retry may have initialised meanwhile; one poll only.
        stopPoll();
        const interval = setInterval(() => {
          const st = get();
          st.fetchOrchestratorStatus(false).catch((e) => console.error('Polling error:', e));
          st.fetchServices(false).catch((e) => console.error('Polling error:', e));
        }, pollMs);
        set({ _pollingInterval: interval, _isInitialized: true });
      },

      cleanup() {
        stopPoll();
        stopRetry();
        get().stopVellodPolling();
        set({ _isInitialized: false, connectionState: 'connecting', retryCount: 0, nextRetryIn: 0, lastError: null });
      },

      resetConnectionState() {
        stopRetry();
        set({ connectionState: 'connecting', retryCount: 0, nextRetryIn: 0, lastError: null });
      },

      retryConnection() {
        stopRetry();
        const n = get().retryCount + 1;
        if (n > get().maxRetries) {
          set({ connectionState: 'error', retryCount: n, nextRetryIn: 0 });
          return;
        }
        const delay = Math.min(2 ** (n - 1), 30);
        set({ connectionState: 'waiting', retryCount: n, nextRetryIn: delay });
        const timer = setInterval(() => {
          const left = get().nextRetryIn - 1;
          if (left > 0) {
            set({ nextRetryIn: left });
            return;
          }
          stopRetry();
          set({ nextRetryIn: 0, connectionState: 'connecting' });
          get()
            .initialize()
            .catch((e) => console.error('Retry initialization failed:', e));
        }, retryTickMs);
        set({ _retryTimeout: timer });
      },

      async fetchServices(showLoading = true) {
        if (showLoading) setLoading('services', true);
        try {
          const answer = await api.listServices();
          const services = Array.isArray(answer?.data) ? answer.data : [];
          if (showLoading || !sameJson(services, get().services)) set({ services });
          clearError('services');
        } catch (error) {
          setError('services', error);
          console.error('Failed to fetch services:', error);
        } finally {
          if (showLoading) setLoading('services', false);
        }
      },

      async fetchOrchestratorStatus(showLoading = true) {
        if (showLoading) setLoading('orchestrator', true);
        try {
          const status = await api.getOrchestratorStatus();
          if (showLoading || !sameJson(status, get().orchestratorStatus)) {
            set({ orchestratorStatus: status, connectionState: 'connected', lastError: null });
          }
          clearError('orchestrator');
        } catch (error) {
          const storeError = toStoreError(error);
          set((s) => ({ errors: { ...s.errors, orchestrator: storeError }, lastError: storeError.message }));
          console.error('Failed to fetch orchestrator status:', error);
          if (isConnectionFailure(storeError)) {
            if (get().retryCount < get().maxRetries) get().retryConnection();
            else set({ connectionState: 'error' });
          }
        } finally {
          if (showLoading) setLoading('orchestrator', false);
        }
      },

      async fetchManifest() {
        setLoading('manifest', true);
        try {
          set({ manifest: await api.getManifest(), manifestMissing: false });
          clearError('manifest');
        } catch (error) {
          if (isNoManifestAnswer(error)) set({ manifestMissing: true });
          setError('manifest', error);
          console.error('Failed to fetch manifest:', error);
        } finally {
          setLoading('manifest', false);
        }
      },

      async fetchServiceOverrides() {
        setLoading('serviceOverrides', true);
        try {
          set({ serviceOverrides: (await api.getServiceOverrides()) ?? null });
          clearError('serviceOverrides');
        } catch (error) {
          if (error instanceof ApiError && error.status === 404) {
            set({ serviceOverrides: null });
            clearError('serviceOverrides');
            console.log('No service overrides found (404) - this is expected');
          } else {
            setError('serviceOverrides', error);
            console.error('Failed to fetch service overrides:', error);
          }
        } finally {
          setLoading('serviceOverrides', false);
        }
      },

      setManifestFromUrl(url) {
        return keyed('manifestUpdate', 'Failed to set manifest from URL:', async () => {
          const manifest = await api.setManifestFromUrl(url);
          set({ manifest, manifestMissing: false });
          return manifest;
        }, [() => get().fetchServices()]);
      },

      updateServiceOverrides(document) {
        return keyed('overridesUpdate', 'Failed to update service overrides:', async () => {
          await api.setServiceOverrides(document);
          set({ serviceOverrides: (await api.getServiceOverrides()) ?? null });
        });
      },

      startService(name) {
        return keyed(`service-${name}`, `Failed to start service ${name}:`, () => api.startService(name), [
          () => get().fetchServices(),
        ]);
      },
      stopService(name) {
        return keyed(`service-${name}`, `Failed to stop service ${name}:`, () => api.stopService(name), [
          () => get().fetchServices(),
        ]);
      },
      restartService(name) {
        return keyed(`service-${name}`, `Failed to restart service ${name}:`, () => api.restartService(name), [
          () => get().fetchServices(),
        ]);
      },
      checkServiceHealth(name) {
        return keyed(
          `service-health-${name}`,
          `Failed to check health for service ${name}:`,
          () => api.checkServiceHealth(name),
          [() => get().fetchServices()],
        );
      },

      async fetchServiceLogs(name, lines = 100) {
        try {
          const answer = await api.getServiceLogs(name, lines);
          return Array.isArray(answer?.data) ? answer.data : [];
        } catch (error) {
          console.error(`Failed to fetch logs for ${name}:`, error);
          throw error;
        }
      },

      startOrchestrator() {
        return keyed('orchestratorStart', 'Failed to start orchestrator:', () => api.startOrchestrator(), [
          () => get().fetchOrchestratorStatus(),
          () => get().fetchServices(),
        ]);
      },
      stopOrchestrator() {
        return keyed('orchestratorStop', 'Failed to stop orchestrator:', () => api.stopOrchestrator(), [
          () => get().fetchOrchestratorStatus(),
          () => get().fetchServices(),
        ]);
      },
      restartOrchestrator() {
        return keyed('orchestratorRestart', 'Failed to restart orchestrator:', () => api.restartOrchestrator(), [
          () => get().fetchOrchestratorStatus(),
          () => get().fetchServices(),
        ]);
      },
      resetDatabase() {
        return keyed('resetDatabase', 'Failed to reset database:', () => api.resetDatabase(), [
          () => get().fetchOrchestratorStatus(),
          () => get().fetchServices(),
          () => get().fetchManifest(),
          () => get().fetchServiceOverrides(),
        ]);
      },
      resetCache() {
        return keyed('resetCache', 'Failed to reset cache:', () => api.resetCache(), [
          () => get().fetchOrchestratorStatus(),
          () => get().fetchServices(),
        ]);
      },
      resetData() {
        return keyed('resetData', 'Failed to reset data:', () => api.resetData(), [
          () => get().fetchOrchestratorStatus(),
          () => get().fetchServices(),
          () => get().fetchManifest(),
          () => get().fetchServiceOverrides(),
        ]);
      },

      async fetchVellodStatus() {
        const service = get().services.find((s) => s && s.name === 'vellod');
        if (!service) {
          set({ vellodStatusError: 'Vellod service not found', vellodStatusLastFetch: Date.now() });
          return;
        }
        const port = service.port ?? service.status?.port;
        if (service.status?.state !== 'Running' || port == null) {
          set({ vellodStatusError: 'Vellod service not running', vellodStatusLastFetch: Date.now() });
          return;
        }
        const controller = new AbortController();
        let timedOut = false;
        const timer = setTimeout(() => {
          timedOut = true;
          controller.abort();
        }, vellodTimeoutMs);
        try {
          const response = await fetchImpl(`http://localhost:${port}/status`, {
            headers: { Accept: 'application/json' },
            signal: controller.signal,
          });
          if (!response.ok) throw new Error(`HTTP ${response.status}: ${response.statusText}`);
          const status = await response.json();
          set({ vellodStatus: status, vellodStatusError: null, vellodStatusLastFetch: Date.now() });
        } catch (error) {
          let text;
          if (timedOut) text = 'Timeout fetching vellod status (3s)';
          else if (error instanceof Error) text = error.message;
          else text = 'Unknown error fetching vellod status';
          set({ vellodStatusError: text, vellodStatusLastFetch: Date.now() });
          console.error('Failed to fetch vellod status:', error);
        } finally {
          clearTimeout(timer);
        }
      },

      startVellodPolling() {
        get().stopVellodPolling();
        get()
          .fetchVellodStatus()
          .catch((e) => console.error('Initial vellod status fetch failed:', e));
        const interval = setInterval(() => {
          get()
            .fetchVellodStatus()
            .catch((e) => console.error('Vellod polling error:', e));
        }, vellodPollMs);
        set({ _vellodPollingInterval: interval });
      },

      stopVellodPolling() {
        const { _vellodPollingInterval } = get();
        if (_vellodPollingInterval) clearInterval(_vellodPollingInterval);
        set({ _vellodPollingInterval: null });
      },
    };

    return { ...initialState(), ...actions };
  });
}

/** The page's store. */
export const appStore = createAppStore();
