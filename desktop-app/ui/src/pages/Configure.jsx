// Route "/configure": connects this device to the maker's sync service. Leaves for "/" as soon
// as the held overrides already give the sync service a key.

import { useEffect } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { useAppStore } from '../store/useStore.js';
import { SyncSetupCard } from '../components/SyncSetup.jsx';

export default function Configure() {
  const { route } = useLocation();
  const overrides = useAppStore((s) => s.serviceOverrides);
  useEffect(() => {
    if (overrides?.vellod?.env?.SYNC_KEY) route('/');
  }, [overrides]);
  return (
    <div class="fullscreen-center">
      <SyncSetupCard />
    </div>
  );
}
