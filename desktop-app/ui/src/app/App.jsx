// The frame of the page: the start-up wait for the API, the layout with its footer and toast
// area, the error boundary and the three routes, each loaded on first use.

import { Component } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { LocationProvider, Router, Route, useLocation } from 'preact-iso';
import { AlertTriangle, Settings as SettingsIcon } from 'lucide-preact';
import { apiClient } from '../api/client.js';
import { APP_VERSION } from '../config.js';
import { desktopApiBase, isDesktop } from '../desktop.js';
import { appStore } from '../store/appStore.js';
import { Button, FullScreenSpinner, Toaster } from '../components/ui.jsx';

import { Configure, Dashboard, Settings, preloadProps } from './routes.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Takes the API the desktop program chose, then probes it until its status route answers. */
function useApiReady() {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let stopped = false;
    (async () => {
      const base = await desktopApiBase();
      if (base) apiClient.setBaseUrl(base);
      while (!stopped) {
        if (await apiClient.probe()) {
          if (stopped) return;
          console.log('[Service] API is ready');
          setReady(true);
          return;
        }
        await sleep(500);
      }
    })();
    return () => {
      stopped = true;
    };
  }, []);
  return ready;
}

class ErrorBoundary extends Component {
  state = { error: null, open: false };
  static getDerivedStateFromError(error) {
    return { error };
  }
  componentDidCatch(error) {
    console.error('Error caught by boundary:', error);
    this.setState({ error });
  }
  render({ children }, { error, open }) {
    if (!error) return children;
    return (
      <div class="fullscreen-center">
        <div class="card error-card">
          <div class="row gap-2 text-red">
            <AlertTriangle size={20} />
            <h2 class="card-title text-red">Application Error</h2>
          </div>
          <p class="muted">Something went wrong and the application crashed. This is usually temporary.</p>
          <button type="button" class="link-btn" aria-expanded={open} onClick={() => this.setState({ open: !open })}>
            Error Details
          </button>
          {open && <pre class="error-details">{String(error?.message ?? error)}</pre>}
          <div class="row gap-2 mt-4">
            <Button variant="primary" onClick={() => this.setState({ error: null, open: false })}>
              Try Again
            </Button>
            <Button variant="outline" onClick={() => window.location.reload()}>
              Reload App
            </Button>
          </div>
        </div>
      </div>
    );
  }
}

function Footer() {
  const { path } = useLocation();
  return (
    <footer class="footer">
      <span>Orvanta v{APP_VERSION}</span>
      {path !== '/settings' && (
        <a href="/settings" class="footer-link" {...preloadProps('/settings')}>
          <SettingsIcon size={14} /> Settings
        </a>
      )}
    </footer>
  );
}

function Layout({ ready }) {
  useEffect(() => {
    if (!ready) return undefined;
    appStore.getState().initialize();
    return () => appStore.getState().cleanup();
  }, [ready]);
  return (
    <div class="layout">
      <main class="layout-main">
        <ErrorBoundary>
          <Router>
            <Route path="/" component={Dashboard} />
            <Route path="/configure" component={Configure} />
            <Route path="/settings" component={Settings} />
            <Route default component={Dashboard} />
          </Router>
        </ErrorBoundary>
      </main>
      <Footer />
    </div>
  );
}

export function App() {
  const ready = useApiReady();
  const desktop = isDesktop();
  return (
    <LocationProvider>
      {!ready && desktop ? <FullScreenSpinner text="Starting Orvanta service..." /> : <Layout ready={ready} />}
      <Toaster />
    </LocationProvider>
  );
}
