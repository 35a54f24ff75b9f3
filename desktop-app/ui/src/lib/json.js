// Helpers of the JSON sheets: search reduction and masking of secret environment values.

const MASK = '••••••••';

const isSecretName = (name) => name === 'SYNC_KEY' || name.startsWith('ENC_');

/** A copy in which the values of environment entries holding secrets are masked. */
export function maskSecrets(value) {
  if (Array.isArray(value)) return value.map(maskSecrets);
  if (!value || typeof value !== 'object') return value;
  const out = {};
  for (const [key, member] of Object.entries(value)) {
    if (key === 'env' && member && typeof member === 'object' && !Array.isArray(member)) {
      const env = {};
      for (const [name, v] of Object.entries(member)) env[name] = isSecretName(name) ? MASK : maskSecrets(v);
      out[key] = env;
    } else {
      out[key] = maskSecrets(member);
    }
  }
  return out;
}

/** Keeps the members whose key, or whose JSON text, contains the search text (ignoring case). */
export function filterJson(data, search) {
  if (!search) return data;
  const needle = search.toLowerCase();
  const reduce = (value) => {
    if (Array.isArray(value)) {
      return value.filter((item) => JSON.stringify(item).toLowerCase().includes(needle)).map(reduceMember);
    }
    if (value && typeof value === 'object') {
      const out = {};
      for (const [key, member] of Object.entries(value)) {
        if (key.toLowerCase().includes(needle)) out[key] = member;
        else if (JSON.stringify(member).toLowerCase().includes(needle)) out[key] = reduceMember(member);
      }
      return out;
    }
    return value;
  };
  const reduceMember = (member) => (member && typeof member === 'object' ? reduce(member) : member);
  if (data && typeof data === 'object') return reduce(data);
  return String(JSON.stringify(data)).toLowerCase().includes(needle) ? data : {};
}
