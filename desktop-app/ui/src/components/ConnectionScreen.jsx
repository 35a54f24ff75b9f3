// The screen shown while the page connects to the orchestrator, waits between retries, gives
// up after the last retry, or sets up a fresh installation.

import { useEffect, useState } from 'preact/hooks';
import { AlertCircle, Loader2 } from 'lucide-preact';
import { Button } from './ui.jsx';

export function ConnectionScreen({ retryCount = 0, maxRetries = 5, nextRetryIn = 0, lastError = null, initializing = false, onRetry }) {
  const [countdown, setCountdown] = useState(nextRetryIn);
  useEffect(() => setCountdown(nextRetryIn), [nextRetryIn]);
  useEffect(() => {
    if (countdown <= 0) return undefined;
    const t = setTimeout(() => setCountdown((c) => Math.max(0, c - 1)), 1000);
    return () => clearTimeout(t);
  }, [countdown]);

  if (retryCount >= maxRetries) {
    return (
      <div class="fullscreen-center">
        <div class="card connection-card">
          <AlertCircle size={40} class="text-red" />
          <h2 class="card-title">Service Unavailable</h2>
          <p class="muted">Unable to connect to Orvanta services after multiple attempts</p>
          {lastError && (
            <div class="alert alert-red">
              <div class="alert-title">Error details:</div>
              <div>{lastError}</div>
            </div>
          )}
          <div class="checklist">
            <p>Please check that:</p>
            <ul>
              <li>• Orvanta services are running</li>
              <li>• Network connection is stable</li>
              <li>• No firewall blocking connections</li>
            </ul>
          </div>
          <Button variant="primary" onClick={onRetry}>
            Try Again
          </Button>
        </div>
      </div>
    );
  }

  return (
    <div class="fullscreen-center">
      <div class="card connection-card">
        <Loader2 size={40} class="spin text-blue" />
        <h2 class="card-title">{initializing ? 'Initializing Orvanta' : 'Starting Orvanta'}</h2>
        <p class="muted">{initializing ? 'Loading default configuration...' : 'Connecting to orchestrator services...'}</p>
        {retryCount > 0 && <p class="small">{`Attempt ${retryCount} of ${maxRetries}`}</p>}
        <p class="small muted">
          {countdown > 0
            ? `Retrying in ${countdown} ${countdown === 1 ? 'second' : 'seconds'}...`
            : initializing
              ? 'Setting up your workspace for the first time'
              : 'Please wait while services initialize'}
        </p>
        {lastError && retryCount > 0 && <p class="small text-red">{`Last error: ${lastError}`}</p>}
        <Button variant="outline" disabled={countdown > 0} onClick={onRetry}>
          {countdown > 0 ? 'Retrying...' : 'Retry Now'}
        </Button>
      </div>
    </div>
  );
}
