// Runs inside the page of the real program: the page's Content-Security-Policy is in
// force, and the window says whether its Web Inspector is on ("inspector=" line).
// Runs after selftest-checks.js.
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
const settle = () => new Promise((r) => setTimeout(r, 300));
// Violation reports come in a later task: wait for the one named, up to 5 s.
const reported = async (directive) => {
  for (let i = 0; i < 50 && !violations.some((v) => v.startsWith(directive)); i++) await settle();
  return violations.some((v) => v.startsWith(directive));
};

const inline = document.createElement('script');
inline.textContent = 'window.__inlineRan = true;';
document.head.append(inline);
await settle();
check('an inline script does not run', window.__inlineRan === undefined);
check('it is reported as refused', await reported('script-src'), violations.join(','));

violations.length = 0;
let outside = 'answered';
try {
  await fetch('http://192.0.2.1/', { signal: AbortSignal.timeout(5000) });
} catch (e) {
  outside = e.name;
}
check('a request to another host is refused', await reported('connect-src'), `${outside} ${violations}`);

violations.length = 0;
try {
  await fetch('http://127.0.0.1:9/', { signal: AbortSignal.timeout(5000) });
} catch {
  // nothing listens there; only the policy's verdict matters
}
const own = await fetch('/main.js').then(
  (r) => r.ok,
  () => false,
);
await settle();
await settle();
check('the loopback servers and our own origin are allowed', own && violations.length === 0, violations.join(','));
check(
  'the page itself runs',
  typeof window.__SHELL__?.core?.invoke === 'function' && !!document.getElementById('sidebar'),
);

const win = await selftestWindow();
lines.push(`inspector=${win.inspector}`);
return { passed, failed, lines };
