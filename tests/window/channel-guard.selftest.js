const lines = [];
let passed = 0, failed = 0;
const check = (name, ok, detail = '') => {
  if (ok) passed++; else failed++;
  lines.push(`${ok ? 'ok' : 'FAIL'} ${name}${detail ? ' - ' + detail : ''}`);
};
// A frame of another origin would try the channel and report back.
const got = [];
window.addEventListener('message', (e) => got.push(e.data));
const probe = `<script>
  let r = 'no-channel';
  try { if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kl) r = 'channel-visible'; } catch (e) {}
  parent.postMessage(r, '*');
</script>`;
const frame = document.createElement('iframe');
frame.src = 'data:text/html,' + encodeURIComponent(probe);
document.body.appendChild(frame);
await new Promise((r) => setTimeout(r, 1500));
check('a data: frame is never loaded', got.length === 0, JSON.stringify(got));
frame.remove();

// Top-level navigation away from our origin is refused; the page stays.
const before = location.href;
const a = document.createElement('a');
a.href = 'https://example.invalid/';
document.body.appendChild(a);
a.click();
await new Promise((r) => setTimeout(r, 800));
check('navigation to another origin refused', location.href === before, location.href);
a.remove();
return { passed, failed, lines };
