// The start of self-test scripts that report named checks: a test script puts it
// before the script's own body (cat selftest-checks.js <name>.selftest.js).
const lines = [];
let passed = 0,
  failed = 0;
const check = (name, ok, detail = '') => {
  if (ok) passed++;
  else failed++;
  lines.push(`${ok ? 'ok' : 'FAIL'} ${name}${detail ? ' - ' + detail : ''}`);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const $ = (id) => document.getElementById(id);
const until = async (test, ms) => {
  const t0 = Date.now();
  while (!test() && Date.now() - t0 < ms) await sleep(200);
  return test();
};
