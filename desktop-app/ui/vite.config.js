import { defineConfig, loadEnv } from 'vite';
import preact from '@preact/preset-vite';

// The field-encryption key is supplied with the build; refuse a malformed one here rather
// than ship a page that writes a broken key into the sync service's environment.
function checkBuildSettings(mode) {
  const env = loadEnv(mode, process.cwd(), 'VITE_ORVANTA_');
  const key = env.VITE_ORVANTA_FIELD_ENCRYPTION_KEY;
  if (key && !/^1::1::[0-9A-F]{64}::[0-9A-F]{32}$/.test(key)) {
    throw new Error('VITE_ORVANTA_FIELD_ENCRYPTION_KEY must be "1::1::" + 64 + "::" + 32 upper-case hex digits');
  }
}

export default defineConfig(({ mode }) => {
  checkBuildSettings(mode);
  return {
    plugins: [preact()],
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      cssCodeSplit: false,
      sourcemap: false,
    },
    test: {
      environment: 'node',
      include: ['tests/**/*.test.js'],
      reporters: ['default', './tests/summary-reporter.js'],
      testTimeout: 20000,
    },
  };
});
