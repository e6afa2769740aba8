const v = localStorage.getItem('kl_persistence_probe');
const ok = v === 'kept';
return {
  passed: ok ? 1 : 0,
  failed: ok ? 0 : 1,
  lines: [`${ok ? 'ok' : 'FAIL'} local storage survives a restart (${v})`],
};
