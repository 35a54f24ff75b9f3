// The sync set-up flow: sign in at the maker's remote API server, pick an organisation, have
// the server create a sync client, and write it as the sync service's overrides. Used by the
// "/configure" page and by the sign-in dialog of the sync service's card. The password and token
// live only in this component's state while it is shown.

import { useEffect, useRef, useState } from 'preact/hooks';
import { useLocation } from 'preact-iso';
import { ArrowLeft, Building2, Check, ChevronDown, ChevronRight, Eye, EyeOff } from 'lucide-preact';
import { DEFAULT_REMOTE_API_SERVER, FIELD_ENCRYPTION_KEY } from '../config.js';
import {
  buildSyncOverrides,
  createSyncClient,
  deriveSyncServer,
  fetchOrganizations,
  isValidEmail,
  isValidEncryptionKey,
  signIn,
} from '../lib/remote.js';
import { toast } from '../lib/toast.js';
import { appStore } from '../store/appStore.js';
import { Dialog, Spinner } from './ui.jsx';

const TITLES = {
  login: ['Sign In', 'Sign in to configure sync for this device'],
  'select-org': ['Select Organization', 'Choose which organization to sync with'],
  configuring: ['Configuring Sync', 'Setting up sync configuration...'],
};

const titleCase = (text) => String(text).replace(/\b\w/g, (c) => c.toUpperCase());

function useSyncFlow(variant, onDone) {
  const [step, setStep] = useState('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [apiServer, setApiServerRaw] = useState(DEFAULT_REMOTE_API_SERVER);
  const [syncServer, setSyncServer] = useState(deriveSyncServer(DEFAULT_REMOTE_API_SERVER));
  const [fieldErrors, setFieldErrors] = useState({});
  const [error, setError] = useState(null);
  const [info, setInfo] = useState(null);
  const [busy, setBusy] = useState(false);
  const [session, setSession] = useState(null); // { user, token }
  const [orgs, setOrgs] = useState([]);
  const [selected, setSelected] = useState(null);

  const setApiServer = (value) => {
    setApiServerRaw(value);
    setSyncServer(deriveSyncServer(value));
  };

  const submitLogin = async () => {
    const errors = {};
    const trimmed = email.trim();
    if (!trimmed) errors.email = 'Email is required';
    else if (!isValidEmail(trimmed)) errors.email = 'Please enter a valid email address';
    if (!password) errors.password = 'Password is required';
    setFieldErrors(errors);
    if (Object.keys(errors).length) return;
    setBusy(true);
    setError(null);
    setInfo(null);
    try {
      const auth = await signIn(apiServer, trimmed, password);
      const list = await fetchOrganizations(apiServer, auth.user.id, auth.token);
      if (list.length === 0) {
        setInfo('No organizations found for this account');
        return;
      }
      setSession(auth);
      setOrgs(list);
      setSelected(list.length === 1 ? list[0] : null);
      setStep('select-org');
    } catch (e) {
      const text = (e && e.message) || 'Login failed';
      setError(text);
      toast.error(text);
    } finally {
      setBusy(false);
    }
  };

  const back = () => {
    setStep('login');
    setOrgs([]);
    setSelected(null);
    setError(null);
  };

  const configure = async () => {
    if (!selected || !session) return;
    setBusy(true);
    setError(null);
    setStep('configuring');
    const store = appStore.getState();
    try {
      let key;
      if (variant === 'dialog') {
        // Checked before the remote server creates a client that could not be used.
        if (!isValidEncryptionKey(FIELD_ENCRYPTION_KEY)) {
          throw new Error('Field encryption key is not configured in this build');
        }
        key = FIELD_ENCRYPTION_KEY;
      }
      const client = await createSyncClient(apiServer, selected.id, session.token);
      await store.updateServiceOverrides(buildSyncOverrides(client, syncServer, key));
      toast.success('Sync configuration saved');
      if (variant === 'dialog' || appStore.getState().orchestratorStatus?.status === 'running') {
        await store.restartService('vellod');
        toast.success(`Vellod service configured for ${selected.name}`);
      } else {
        await store.startOrchestrator();
        toast.success('Starting services...');
      }
      setSession(null);
      setPassword('');
      onDone();
    } catch (e) {
      const text = (e && e.message) || 'Configuration failed';
      setError(text);
      toast.error(text);
      setStep('select-org');
    } finally {
      setBusy(false);
    }
  };

  return {
    step, email, setEmail, password, setPassword, apiServer, setApiServer, syncServer, setSyncServer,
    fieldErrors, setFieldErrors, error, info, busy, orgs, selected, setSelected, submitLogin, back, configure,
  };
}

function LoginForm({ flow }) {
  const [showPassword, setShowPassword] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const emailRef = useRef(null);
  useEffect(() => emailRef.current?.focus(), []);
  const clear = (field) => flow.setFieldErrors((f) => ({ ...f, [field]: undefined }));
  return (
    <form
      class="form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        flow.submitLogin();
      }}
    >
      {flow.error && (
        <div class="alert alert-red" role="alert">
          <div class="alert-title">Login Failed</div>
          <div>{flow.error}</div>
        </div>
      )}
      {flow.info && <div class="alert alert-yellow">{flow.info}</div>}
      <label class="field">
        <span>
          Email <span class="text-red">*</span>
        </span>
        <input
          ref={emailRef}
          type="email"
          placeholder="you@example.com"
          value={flow.email}
          disabled={flow.busy}
          onInput={(e) => {
            flow.setEmail(e.currentTarget.value);
            clear('email');
          }}
        />
        {flow.fieldErrors.email && <span class="field-error">{flow.fieldErrors.email}</span>}
      </label>
      <label class="field">
        <span>
          Password <span class="text-red">*</span>
        </span>
        <span class="input-with-button">
          <input
            type={showPassword ? 'text' : 'password'}
            placeholder="Enter your password"
            value={flow.password}
            disabled={flow.busy}
            onInput={(e) => {
              flow.setPassword(e.currentTarget.value);
              clear('password');
            }}
          />
          <button
            type="button"
            class="icon-btn"
            tabIndex={-1}
            aria-label={showPassword ? 'Hide password' : 'Show password'}
            disabled={flow.busy}
            onClick={() => setShowPassword(!showPassword)}
          >
            {showPassword ? <EyeOff size={16} /> : <Eye size={16} />}
          </button>
        </span>
        {flow.fieldErrors.password && <span class="field-error">{flow.fieldErrors.password}</span>}
      </label>
      <button type="button" class="link-btn" aria-expanded={advanced} disabled={flow.busy} onClick={() => setAdvanced(!advanced)}>
        {advanced ? <ChevronDown size={14} /> : <ChevronRight size={14} />} Advanced
      </button>
      {advanced && (
        <div class="advanced">
          <label class="field">
            <span>API Server</span>
            <input type="url" placeholder={DEFAULT_REMOTE_API_SERVER} value={flow.apiServer} disabled={flow.busy} onInput={(e) => flow.setApiServer(e.currentTarget.value)} />
          </label>
          <label class="field">
            <span>Sync Server</span>
            <input type="url" placeholder={deriveSyncServer(DEFAULT_REMOTE_API_SERVER)} value={flow.syncServer} disabled={flow.busy} onInput={(e) => flow.setSyncServer(e.currentTarget.value)} />
            <span class="muted small">Auto-derived from API server</span>
          </label>
        </div>
      )}
      <button type="submit" class="btn btn-primary btn-block" disabled={flow.busy}>
        {flow.busy ? (
          <>
            <Spinner /> Signing in...
          </>
        ) : (
          'Sign In'
        )}
      </button>
    </form>
  );
}

function OrgStep({ flow }) {
  return (
    <div class="form">
      {flow.error && (
        <div class="alert alert-red" role="alert">
          {flow.error}
        </div>
      )}
      <p>Select the organization you want to sync with this device:</p>
      <div class="org-list">
        {flow.orgs.map((org) => {
          const isSelected = flow.selected && flow.selected.id === org.id;
          return (
            <button
              key={org.id}
              type="button"
              class={`org-card${isSelected ? ' selected' : ''}`}
              aria-pressed={!!isSelected}
              disabled={flow.busy}
              onClick={() => flow.setSelected(org)}
            >
              {org.picUrl ? <img src={org.picUrl} alt="" width={40} height={40} /> : <Building2 size={40} />}
              <span class="org-text">
                <span class="org-name">
                  {org.name} {isSelected && <Check size={14} class="text-green" />}
                </span>
                {org.type && <span class="muted small">{titleCase(org.type)}</span>}
                {org.description && <span class="muted small clamp-2">{org.description}</span>}
              </span>
            </button>
          );
        })}
      </div>
      <button type="button" class="btn btn-primary btn-block" disabled={!flow.selected || flow.busy} onClick={flow.configure}>
        {flow.busy ? 'Configuring...' : 'Continue'}
      </button>
    </div>
  );
}

function FlowBody({ flow }) {
  if (flow.step === 'configuring') {
    return (
      <div class="center p-4 column gap-2">
        <Spinner size={32} />
        <p>{`Configuring sync for ${flow.selected?.name ?? ''}...`}</p>
      </div>
    );
  }
  if (flow.step === 'select-org') return <OrgStep flow={flow} />;
  return <LoginForm flow={flow} />;
}

function FlowTitle({ flow }) {
  const [title, line] = TITLES[flow.step];
  return (
    <div class="row gap-2">
      {flow.step === 'select-org' && !flow.busy && (
        <button type="button" class="icon-btn" aria-label="Back" onClick={flow.back}>
          <ArrowLeft size={16} />
        </button>
      )}
      <div>
        <h2 class="card-title">{title}</h2>
        <p class="muted small">{line}</p>
      </div>
    </div>
  );
}

/** The flow as a centred card on the "/configure" page. */
export function SyncSetupCard() {
  const { route } = useLocation();
  const flow = useSyncFlow('page', () => route('/'));
  return (
    <div class="card setup-card">
      <FlowTitle flow={flow} />
      <FlowBody flow={flow} />
    </div>
  );
}

function DialogFlow({ onClose }) {
  const flow = useSyncFlow('dialog', onClose);
  return (
    <>
      <FlowTitle flow={flow} />
      <FlowBody flow={flow} />
    </>
  );
}

/** The flow in a dialog; it starts afresh each time it opens. */
export function SyncSignInDialog({ open, onClose }) {
  return (
    <Dialog open={open} onClose={onClose} ariaLabel="Configure Sync">
      {open && <DialogFlow onClose={onClose} />}
    </Dialog>
  );
}
