// Route "/settings": the manifest URL, and the orchestrator's controls and resets, each behind
// a confirmation dialog. Every outcome is a toast; the API's own error text is not shown.

import { useState } from 'preact/hooks';
import { ArrowLeft, RotateCcw, Settings as SettingsIcon } from 'lucide-preact';
import { DEFAULT_MANIFEST_URL } from '../config.js';
import { preloadProps } from '../app/routes.js';
import { toast } from '../lib/toast.js';
import { appStore } from '../store/appStore.js';
import { useAppStore } from '../store/useStore.js';
import { Button, ConfirmDialog, Dialog, Spinner } from '../components/ui.jsx';

const URL_PLACEHOLDER = `${DEFAULT_MANIFEST_URL.slice(0, DEFAULT_MANIFEST_URL.lastIndexOf('/') + 1)}...`;

const CONTROLS = {
  start: {
    title: 'Start Orchestrator?',
    confirm: 'Start Orchestrator',
    variant: 'primary',
    action: 'startOrchestrator',
    ok: 'Orchestrator started successfully',
    fail: 'Failed to start orchestrator',
  },
  stop: {
    title: 'Stop Orchestrator?',
    confirm: 'Stop Orchestrator',
    variant: 'danger',
    action: 'stopOrchestrator',
    ok: 'Orchestrator stopped successfully',
    fail: 'Failed to stop orchestrator',
  },
  restart: {
    title: 'Restart Orchestrator?',
    confirm: 'Restart Orchestrator',
    variant: 'warning',
    action: 'restartOrchestrator',
    ok: 'Orchestrator restarted successfully',
    fail: 'Failed to restart orchestrator',
  },
  resetDatabase: {
    title: 'Reset Database?',
    confirm: 'Reset Database',
    variant: 'danger',
    action: 'resetDatabase',
    ok: 'Database reset successfully',
    fail: 'Failed to reset database',
  },
  resetCache: {
    title: 'Reset Cache?',
    confirm: 'Reset Cache',
    variant: 'info',
    action: 'resetCache',
    ok: 'Cache reset successfully',
    fail: 'Failed to reset cache',
  },
  resetData: {
    title: 'Reset All Data?',
    confirm: 'Reset All Data',
    variant: 'danger',
    action: 'resetData',
    ok: 'All data reset successfully',
    fail: 'Failed to reset data',
  },
};

function ControlBody({ kind, total, running }) {
  switch (kind) {
    case 'start':
      return (
        <p>
          This will start the orchestrator and begin managing all configured services. Services will be started according to the current
          manifest configuration.
        </p>
      );
    case 'stop':
      return (
        <>
          <p class="note-red">Warning: This will stop the orchestrator and all running services.</p>
          <p>{`All ${total} services (${running} currently running) will be terminated. This action cannot be undone automatically.`}</p>
        </>
      );
    case 'restart':
      return (
        <>
          <p class="note-amber">This will stop and restart the orchestrator along with all running services.</p>
          <p>All services will be restarted according to the current manifest. This may take a few moments.</p>
        </>
      );
    case 'resetDatabase':
      return (
        <>
          <p class="note-red">Warning: This will reset the orchestrator database.</p>
          <p>This action cannot be undone.</p>
        </>
      );
    case 'resetCache':
      return <p class="note-blue">This will reset the orchestrator cache.</p>;
    case 'resetData':
      return (
        <>
          <p class="note-red">DANGER: This will reset all orchestrator data.</p>
          <p>This action cannot be undone.</p>
        </>
      );
    default:
      return null;
  }
}

function Header() {
  return (
    <header class="page-header">
      <div class="row gap-2">
        <a href="/" class="icon-btn" aria-label="Back to Dashboard" {...preloadProps('/')}>
          <ArrowLeft size={18} />
        </a>
        <SettingsIcon size={22} />
        <div>
          <h1 class="page-title">Settings</h1>
          <p class="muted">Configure your Orvanta application</p>
        </div>
      </div>
    </header>
  );
}

export default function Settings() {
  const status = useAppStore((s) => s.orchestratorStatus);
  const manifest = useAppStore((s) => s.manifest);
  const manifestLoading = useAppStore((s) => !!s.isLoading.manifest);
  const [url, setUrl] = useState(DEFAULT_MANIFEST_URL);
  const [updating, setUpdating] = useState(false);
  const [dialog, setDialog] = useState(null); // 'manifest' or a key of CONTROLS

  const running = status?.status === 'running';
  const total = status?.reconciler?.services_total ?? 0;
  const runningCount = status?.reconciler?.services_running ?? 0;
  const trimmed = url.trim();
  const isCurrentSource = !!manifest && url === manifest.source;

  if (manifestLoading) {
    return (
      <div class="page">
        <Header />
        <div class="center p-4">
          <Spinner size={32} />
        </div>
      </div>
    );
  }

  const updateManifest = async () => {
    setDialog(null);
    setUpdating(true);
    const wasRunning = running;
    const store = appStore.getState();
    try {
      await store.setManifestFromUrl(trimmed);
      toast.success('Manifest updated successfully');
      if (wasRunning) {
        toast.info('Restarting orchestrator...');
        await store.stopOrchestrator();
        await store.startOrchestrator();
        toast.success('Orchestrator restarted');
      }
    } catch (error) {
      console.error('Failed to update manifest:', error);
      toast.error('Failed to update manifest');
    } finally {
      setUpdating(false);
    }
  };

  const runControl = async (kind) => {
    const control = CONTROLS[kind];
    setDialog(null);
    try {
      await appStore.getState()[control.action]();
      toast.success(control.ok);
    } catch (error) {
      console.error(`${control.fail}:`, error);
      toast.error(control.fail);
    }
  };

  const control = dialog && dialog !== 'manifest' ? CONTROLS[dialog] : null;

  return (
    <div class="page settings">
      <Header />
      <section class="card">
        <h2 class="card-title">Manifest Configuration</h2>
        <p class="muted small">Update the service manifest URL to change your application configuration</p>
        <label class="field">
          <span>Manifest URL</span>
          <span class="input-with-button">
            <input type="url" class="mono" placeholder={URL_PLACEHOLDER} value={url} onInput={(e) => setUrl(e.currentTarget.value)} />
            {url !== DEFAULT_MANIFEST_URL && (
              <button type="button" class="icon-btn" aria-label="Reset to default manifest URL" onClick={() => setUrl(DEFAULT_MANIFEST_URL)}>
                <RotateCcw size={14} />
              </button>
            )}
          </span>
        </label>
        {manifest && (
          <p class="small">
            <span class="muted">Current version:</span> {manifest.version}
          </p>
        )}
        <Button variant="primary" disabled={!trimmed || updating || running || isCurrentSource} onClick={() => setDialog('manifest')}>
          {updating ? (
            <>
              <Spinner /> Updating...
            </>
          ) : (
            'Update Manifest'
          )}
        </Button>
        {running && <p class="muted small">Stop the orchestrator first to update the manifest</p>}
        {!running && isCurrentSource && <p class="muted small">This URL is already the current manifest source</p>}
      </section>

      <section class="card danger-zone">
        <h2 class="card-title text-red">Danger Zone</h2>
        <p class="muted small">Critical orchestrator controls - use with caution</p>
        <h3 class="section-title">Orchestrator Control</h3>
        {running ? (
          <>
            <p class="small">Stop the orchestrator and all running services. This will terminate all active processes.</p>
            <div class="row gap-2">
              <Button variant="danger" onClick={() => setDialog('stop')}>
                Stop Orchestrator
              </Button>
              <Button variant="warning" onClick={() => setDialog('restart')}>
                Restart Orchestrator
              </Button>
            </div>
          </>
        ) : (
          <>
            <p class="small">Start the orchestrator to begin managing services according to the current manifest.</p>
            <Button variant="primary" onClick={() => setDialog('start')}>
              Start Orchestrator
            </Button>
          </>
        )}
        <h3 class="section-title text-red">Reset Operations</h3>
        <p class="small">These operations require the orchestrator to be stopped and will permanently remove data.</p>
        <div class="row gap-2">
          <Button variant="info" disabled={running} onClick={() => setDialog('resetCache')}>
            Reset Cache
          </Button>
          <Button variant="danger" disabled={running} onClick={() => setDialog('resetDatabase')}>
            Reset Database
          </Button>
        </div>
        <Button variant="danger" class="btn-block mt-2" disabled={running} onClick={() => setDialog('resetData')}>
          Reset All Data
        </Button>
        {running && <p class="muted small">Stop the orchestrator to access reset operations</p>}
      </section>

      <Dialog
        open={dialog === 'manifest'}
        onClose={() => setDialog(null)}
        title="Update Manifest?"
        footer={
          <>
            <Button variant="outline" onClick={() => setDialog(null)}>
              Cancel
            </Button>
            <Button variant="primary" onClick={updateManifest}>
              Update Manifest
            </Button>
          </>
        }
      >
        <p>This will update the service manifest to:</p>
        <code class="wrap-text">{trimmed}</code>
        {running && <p class="note-amber">The orchestrator will be restarted automatically.</p>}
        {manifest && <p class="small muted">{`Current version: ${manifest.version}`}</p>}
      </Dialog>

      <ConfirmDialog
        open={!!control}
        onClose={() => setDialog(null)}
        title={control?.title ?? ''}
        confirmLabel={control?.confirm}
        confirmVariant={control?.variant}
        onConfirm={() => runControl(dialog)}
      >
        <ControlBody kind={dialog} total={total} running={runningCount} />
      </ConfirmDialog>
    </div>
  );
}
