// The page's only link to the desktop program. The desktop shell injects, before the page's
// scripts run, `window.__ORVANTA_DESKTOP__ = { invoke(command, args) -> Promise }`; its presence
// tells the page that it runs inside the desktop window.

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
