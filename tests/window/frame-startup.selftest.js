// Runs after selftest-checks.js.
const modal = $('startup-modal');
check('start-up dialog shown while waiting', !!modal);
const hidden = () => modal.classList.contains('hidden') || getComputedStyle(modal).display === 'none';
const t0 = Date.now();
while (!hidden() && Date.now() - t0 < 90000) await sleep(250);
check(
  'start-up dialog closed once ComfyUI answers',
  hidden(),
  `${Date.now() - t0} ms; last message: ${$('startup-modal-msg')?.textContent}`,
);
// ComfyUI runs without its CORS flag: the page reads its replies to GET and POST and
// its WebSocket all the same, as the same loopback host.
const comfy = 'http://127.0.0.1:8188';
const info = await fetch(`${comfy}/object_info`)
  .then((r) => r.json())
  .catch((e) => String(e));
check('GET of ComfyUI readable', typeof info === 'object' && 'KSampler' in info, typeof info === 'string' ? info : '');
const refused = await fetch(`${comfy}/prompt`, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ prompt: {} }),
})
  .then(async (r) => ({ status: r.status, body: await r.json() }))
  .catch((e) => String(e));
check(
  'POST to ComfyUI readable',
  refused?.status === 400 && refused.body?.error?.type === 'prompt_no_outputs',
  JSON.stringify(refused),
);
const wsFirst = await new Promise((resolve) => {
  const ws = new WebSocket(`ws://127.0.0.1:8188/ws?clientId=selftest`);
  const t = setTimeout(() => resolve('no message'), 10000);
  ws.onmessage = (ev) => {
    clearTimeout(t);
    ws.close();
    resolve(JSON.parse(ev.data).type);
  };
  ws.onerror = () => {
    clearTimeout(t);
    resolve('error');
  };
});
check('ComfyUI WebSocket open', wsFirst === 'status', wsFirst);
const status = $('statusbar-text')?.textContent || '';
check('status line shows the log', status.length > 0 && status !== 'アプリが起動しました。', status);
let win = await selftestWindow();
for (let i = 0; i < 50 && win.title !== 'Korvel Lumeria for ComfyUI'; i++) {
  await sleep(100);
  win = await selftestWindow();
}
check('window title', win.title === 'Korvel Lumeria for ComfyUI', win.title);
return { passed, failed, lines };
