// The three route views, each loaded the first time it is needed. Links prepare their route's
// view when the pointer rests on them or they take focus.

import { lazy } from 'preact-iso';

export const Dashboard = lazy(() => import('../pages/Dashboard.jsx'));
export const Configure = lazy(() => import('../pages/Configure.jsx'));
export const Settings = lazy(() => import('../pages/Settings.jsx'));

const views = { '/': Dashboard, '/configure': Configure, '/settings': Settings };

export const preloadProps = (path) => ({
  onMouseEnter: () => views[path]?.preload(),
  onFocus: () => views[path]?.preload(),
});
