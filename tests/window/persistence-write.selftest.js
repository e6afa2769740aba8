localStorage.setItem('kl_persistence_probe', 'kept');
const ok = localStorage.getItem('kl_persistence_probe') === 'kept';
// Give the storage process a moment to flush before the program exits.
await new Promise((r) => setTimeout(r, 1500));
return { passed: ok ? 1 : 0, failed: ok ? 0 : 1, lines: [`${ok ? 'ok' : 'FAIL'} local storage written`] };
