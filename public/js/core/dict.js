// Maps for keys that come from outside (node ids, input names, file contents). Without a
// prototype, "__proto__", "constructor" or "toString" are keys like any other: they
// neither reach Object.prototype nor read as its members.
export function dict(entries) {
  const out = Object.create(null);
  if (entries && typeof entries === 'object') for (const [k, v] of Object.entries(entries)) out[k] = v;
  return out;
}
