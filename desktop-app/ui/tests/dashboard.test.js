import { describe, expect, it } from 'vitest';
import { matchesFilter, matchesSearch, sortServices } from '../src/pages/Dashboard.jsx';
import { sampleService } from './stubServer.js';

const svc = (name, type, state, extra = {}) => ({ ...sampleService(name, state), type, ...extra });

describe('dashboard rules', () => {
  const running = svc('a', 'binary', 'Running');
  const healthy = svc('h', 'binary', 'Running', {
    status: { ...sampleService('h').status, health: { status: 'healthy', consecutive_failures: 0 } },
  });
  const site = svc('s', 'static', 'Stopped');

  it.each([
    ['all', running, true],
    ['running', running, true],
    ['stopped', running, false],
    ['stopped', site, true],
    ['healthy', running, false],
    ['healthy', healthy, true],
    ['unhealthy', healthy, false],
    ['binary', site, false],
    ['static', site, true],
  ])('filter %s on %s keeps: %s', (filter, service, kept) => expect(matchesFilter(service, filter)).toBe(kept));

  it('searches name, label and description ignoring case', () => {
    const s = svc('api', 'binary', 'Running', { label: 'Backend API', description: 'Talks JSON' });
    expect(['API', 'backend', 'json', ''].map((t) => matchesSearch(s, t))).toEqual([true, true, true, true]);
    expect(matchesSearch(s, 'nothing')).toBe(false);
    expect(matchesSearch({ name: 'x' }, 'x')).toBe(true); // no label or description
  });

  it('puts static services first, then binary ones, by name', () => {
    const list = [svc('zeta', 'binary'), svc('beta', 'static'), svc('alpha', 'binary'), svc('gamma', 'static')];
    expect(sortServices(list).map((s) => s.name)).toEqual(['beta', 'gamma', 'alpha', 'zeta']);
  });
});
