const lines = [];
let passed = 0, failed = 0;
const check = (name, ok, detail = '') => {
  if (ok) passed++; else failed++;
  lines.push(`${ok ? 'ok' : 'FAIL'} ${name}${detail ? ' - ' + detail : ''}`);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const $ = (id) => document.getElementById(id);
const modal = $('startup-modal');
check('start-up dialog shown while waiting', !!modal);
const hidden = () => modal.classList.contains('hidden') || getComputedStyle(modal).display === 'none';
const t0 = Date.now();
while (!hidden() && Date.now() - t0 < 90000) await sleep(250);
check('start-up dialog closed once ComfyUI answers', hidden(), `${Date.now() - t0} ms; last message: ${$('startup-modal-msg')?.textContent}`);
const status = $('statusbar-text')?.textContent || '';
check('status line shows the log', status.length > 0 && status !== 'アプリが起動しました。', status);
let win = await selftestWindow();
for (let i = 0; i < 50 && win.title !== 'Korvel Lumeria for ComfyUI'; i++) { await sleep(100); win = await selftestWindow(); }
check('window title', win.title === 'Korvel Lumeria for ComfyUI', win.title);
return { passed, failed, lines };
