// Build-time settings of the page. Values come from VITE_ORVANTA_* variables at build time;
// the defaults below are the maker's public endpoints. Nothing here is a secret kept at run time.

const env = import.meta.env || {};

/** The page's own version, shown in the footer. */
export const APP_VERSION = '1.1.1';

/** The orchestrator API that the desktop program serves in embedded mode. */
export const API_BASE_URL = 'http://localhost:7340';

const downloadHost = env.VITE_ORVANTA_DOWNLOAD_HOST || 'download.orvantaapp.com';

/** The manifest used on first run and offered by the settings page. */
export const DEFAULT_MANIFEST_URL = `https://${downloadHost}/orvanta/manifests/orvanta.json`;

/** The maker's remote API server used by the sync set-up (editable under "Advanced"). */
export const DEFAULT_REMOTE_API_SERVER = env.VITE_ORVANTA_REMOTE_API_SERVER || 'https://api.orvantaapp.com';

/**
 * Field-encryption key written into the sync service's environment by the sign-in dialog.
 * Supplied with the build (VITE_ORVANTA_FIELD_ENCRYPTION_KEY); the build refuses a malformed one.
 * Empty when the build was made without it.
 */
export const FIELD_ENCRYPTION_KEY = env.VITE_ORVANTA_FIELD_ENCRYPTION_KEY || '';
