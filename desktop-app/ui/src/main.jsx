import { render } from 'preact';
import { App } from './app/App.jsx';
import './styles.css';

window.addEventListener('unhandledrejection', (event) => {
  console.error('[Global] Unhandled Promise rejection:', event.reason);
});
window.addEventListener('error', (event) => {
  console.error('[Global] Unhandled error:', event.error ?? event.message);
});

const root = document.getElementById('root');
if (!root) {
  console.error('[Fatal] Root element not found!');
  document.body.innerHTML =
    '<div style="display:flex;align-items:center;justify-content:center;height:100vh;font-family:system-ui,sans-serif">Failed to initialize application. Please reload.</div>';
} else {
  root.textContent = '';
  render(<App />, root);
}
