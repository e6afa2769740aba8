// Runs after selftest-checks.js.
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

// Frames the page makes itself (about:blank written by script, blob:) see the channel,
// but what they post straight to it is refused: only the top frame's bridge is answered.
const shell = window.__SHELL__;
await shell.core.invoke('set_api_format_setting', { format: 'curl' });
const tryChannel = `
  (async () => {
    let r;
    try {
      const t = await window.webkit.messageHandlers.kl.postMessage(
        { kind: 'invoke', cmd: 'set_api_format_setting', args: { format: 'python' } });
      r = 'answered: ' + t;
    } catch (e) { r = 'refused: ' + (e && e.message || e); }
    parent.postMessage({ from: FRAME, r }, '*');
  })();`;
const answers = new Map();
window.addEventListener('message', (e) => {
  if (e.data && e.data.from) answers.set(e.data.from, e.data.r);
});
const blank = document.createElement('iframe');
document.body.appendChild(blank);
blank.contentDocument.open();
blank.contentDocument.write(`<script>const FRAME = 'about:blank';${tryChannel}<\/script>`);
blank.contentDocument.close();
const blobUrl = URL.createObjectURL(
  new Blob([`<script>const FRAME = 'blob';${tryChannel}<\/script>`], { type: 'text/html' }),
);
const blobFrame = document.createElement('iframe');
blobFrame.src = blobUrl;
document.body.appendChild(blobFrame);
for (let i = 0; i < 30 && answers.size < 2; i++) await new Promise((r) => setTimeout(r, 100));
// The page's policy keeps scripts out of such frames; so that the channel's own check is
// tried as well, the about:blank frame's channel is also called from here.
answers.set(
  'about:blank (called from the top)',
  await blank.contentWindow.webkit.messageHandlers.kl
    .postMessage({ kind: 'invoke', cmd: 'set_api_format_setting', args: { format: 'python' } })
    .then(
      (t) => 'answered: ' + t,
      (e) => 'refused: ' + ((e && e.message) || e),
    ),
);
for (const name of ['about:blank', 'blob', 'about:blank (called from the top)']) {
  const r = answers.get(name);
  const ok = name.endsWith('(called from the top)')
    ? typeof r === 'string' && r.startsWith('refused')
    : r === undefined || r.startsWith('refused');
  check(`a ${name} frame reaches no command`, ok, String(r));
}
check('the setting is unchanged', (await shell.core.invoke('get_api_format_setting')) === 'curl');
check('the top frame still reaches commands', (await shell.core.invoke('get_llm_enabled')) !== undefined);
blank.remove();
blobFrame.remove();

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
