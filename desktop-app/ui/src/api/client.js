// Client of the orchestrator's HTTP JSON API. Every operation goes through `request`, which
// either yields the parsed JSON answer (nothing for 204) or raises an `ApiError` whose message
// is one of the page's own fixed titles for the common statuses.

import { API_BASE_URL } from '../config.js';

export class ApiError extends Error {
  /** `serverError` is the body's own "error" text, kept for decisions; the page shows `message`. */
  constructor(status, message, details, endpoint, serverError) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.details = details;
    this.endpoint = endpoint;
    this.serverError = serverError;
  }
}

// Titles and default explanations the page shows instead of the API's own text.
const STATUS_TEXTS = {
  400: ['Bad request', 'The request is invalid'],
  401: ['Unauthorized', 'Authentication required'],
  403: ['Forbidden', 'Access denied'],
  404: ['Resource not found', 'The requested resource was not found'],
  409: ['Conflict', 'Cannot perform this action due to a conflict'],
  422: ['Validation error', 'The request data is invalid'],
  500: ['Server error', 'Internal server error'],
  503: ['Service unavailable', 'The service is temporarily unavailable'],
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Builds the ApiError for a non-2xx answer; reads the body once. */
async function errorFromResponse(response, endpoint) {
  let body;
  let isJson = false;
  try {
    body = await response.json();
    isJson = true;
  } catch {
    // not JSON (an empty body included)
  }
  let bodyMessage;
  let details;
  if (isJson && body && typeof body === 'object' && 'error' in body) {
    bodyMessage = body.error == null ? undefined : String(body.error);
    details = body.details == null ? undefined : String(body.details);
  } else if (!isJson) {
    details = response.statusText || undefined;
  }
  const fixed = STATUS_TEXTS[response.status];
  if (fixed) return new ApiError(response.status, fixed[0], details || fixed[1], endpoint, bodyMessage);
  return new ApiError(response.status, bodyMessage || `HTTP ${response.status}`, details, endpoint, bodyMessage);
}

export class ApiClient {
  /**
   * @param {string} baseUrl  origin of the API; a trailing "/" is cut
   * @param {object} options  fetch implementation and timings (tests shorten them)
   */
  constructor(baseUrl = API_BASE_URL, options = {}) {
    this.setBaseUrl(baseUrl);
    this.fetch = options.fetch || ((...args) => globalThis.fetch(...args));
    this.timeoutMs = options.timeoutMs ?? 10000;
    this.statusAttempts = options.statusAttempts ?? 10;
    this.statusRetryDelayMs = options.statusRetryDelayMs ?? 500;
    this.probeTimeoutMs = options.probeTimeoutMs ?? 2000;
  }

  /** Points the client at another API origin (the desktop program's choice). */
  setBaseUrl(baseUrl) {
    this.baseUrl = baseUrl.endsWith('/') ? baseUrl.slice(0, -1) : baseUrl;
  }

  async request(method, path, body) {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, this.timeoutMs);
    try {
      const response = await this.fetch(this.baseUrl + path, {
        method,
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
      if (!response.ok) throw await errorFromResponse(response, path);
      if (response.status === 204) return undefined;
      return await response.json();
    } catch (error) {
      if (error instanceof ApiError) throw error;
      if (timedOut) {
        throw new ApiError(408, 'Request timeout', 'The request took too long to complete', path);
      }
      const message = error && error.message ? String(error.message) : '';
      // Chromium says "Failed to fetch", Node "fetch failed"; WebKit's "Load failed" is a
      // TypeError as well, which is what fetch raises for every network failure.
      if (message.includes('fetch') || error instanceof TypeError) {
        throw new ApiError(0, 'Network error', 'Failed to connect to the Orvanta service', path);
      }
      throw new ApiError(500, 'Unknown error', message || 'An unknown error occurred', path);
    } finally {
      clearTimeout(timer);
    }
  }

  /** One readiness probe of the start-up wait: true on a 2xx answer within its own limit. */
  async probe() {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), this.probeTimeoutMs);
    try {
      const response = await this.fetch(`${this.baseUrl}/api/orchestrator/status`, {
        method: 'GET',
        headers: { Accept: 'application/json' },
        signal: controller.signal,
      });
      return response.ok;
    } catch {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  getManifest() {
    return this.request('GET', '/api/manifest');
  }
  setManifestFromUrl(url) {
    return this.request('POST', '/api/manifest/url', { url });
  }
  getServiceOverrides() {
    return this.request('GET', '/api/services/overrides');
  }
  setServiceOverrides(document) {
    return this.request('POST', '/api/services/overrides', document);
  }
  listServices() {
    return this.request('GET', '/api/services');
  }
  startService(name) {
    return this.request('POST', `/api/services/${encodeURIComponent(name)}/start`);
  }
  stopService(name) {
    return this.request('POST', `/api/services/${encodeURIComponent(name)}/stop`);
  }
  restartService(name) {
    return this.request('POST', `/api/services/${encodeURIComponent(name)}/restart`);
  }
  checkServiceHealth(name) {
    return this.request('POST', `/api/services/${encodeURIComponent(name)}/healthcheck`);
  }
  getServiceLogs(name, lines = 100) {
    const count = Math.max(0, Math.trunc(Number(lines) || 0));
    return this.request('GET', `/api/services/${encodeURIComponent(name)}/logs?lines=${count}`);
  }

  /** Status with retries: the orchestrator may still be coming up when the page asks. */
  async getOrchestratorStatus() {
    let lastError;
    for (let attempt = 1; attempt <= this.statusAttempts; attempt++) {
      try {
        return await this.request('GET', '/api/orchestrator/status');
      } catch (error) {
        lastError = error;
        if (attempt < this.statusAttempts) await sleep(this.statusRetryDelayMs);
      }
    }
    throw lastError;
  }

  startOrchestrator() {
    return this.request('POST', '/api/orchestrator/start');
  }
  stopOrchestrator() {
    return this.request('POST', '/api/orchestrator/stop');
  }
  restartOrchestrator() {
    return this.request('POST', '/api/orchestrator/restart');
  }
  resetDatabase() {
    return this.request('POST', '/api/orchestrator/reset_database');
  }
  resetCache() {
    return this.request('POST', '/api/orchestrator/reset_cache');
  }
  resetData() {
    return this.request('POST', '/api/orchestrator/reset_data');
  }
}

/** The one client of the page. */
export const apiClient = new ApiClient();
