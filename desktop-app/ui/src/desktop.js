// The page's only link to the desktop program. The desktop shell injects, before the page's
// scripts run, `window.__ORVANTA_DESKTOP__ = { invoke(command, args) -> Promise }`; its presence
// tells the page that it runs inside the desktop window.
//
// The program also chooses the API the page talks to (its own embedded API, or the separately
// running service it detected): it answers the page's own document DESKTOP_CONFIG_PATH with
// {"apiBase": "http://127.0.0.1:<port>"} once it knows, so the page asks before its first probe.

export function isDesktop() {
  return typeof window !== 'undefined' && !!window.__ORVANTA_DESKTOP__;
}

/** Opens a web address outside the page: the desktop opener, or a new browser window. */
export async function openUrl(url) {
  if (!isDesktop()) {
    window.open(url, '_blank', 'noopener,noreferrer');
    return;
  }
  try {
    await window.__ORVANTA_DESKTOP__.invoke('plugin:opener|open_url', { url });
  } catch (error) {
    console.error('Failed to open URL:', error);
    throw new Error(`Failed to open URL: ${url}`);
  }
}

/** The document of the page's own origin in which the desktop program names the API to use. */
export const DESKTOP_CONFIG_PATH = '/desktop-config.json';

/**
 * The API origin the desktop program chose, or null outside the desktop window or when the program
 * names none (the page then keeps its default).
 */
export async function desktopApiBase(fetchImpl = (...args) => globalThis.fetch(...args)) {
  if (!isDesktop()) return null;
  try {
    const response = await fetchImpl(DESKTOP_CONFIG_PATH, { cache: 'no-store' });
    if (!response.ok) return null;
    const { apiBase } = await response.json();
    if (typeof apiBase !== 'string') return null;
    const url = new URL(apiBase);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.origin : null;
  } catch (error) {
    console.error('Failed to read the desktop configuration:', error);
    return null;
  }
}
