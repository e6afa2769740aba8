// Runs after selftest-checks.js. Another user's server holds app.py's port.
const title = () => $('startup-modal-title')?.textContent || '';
const t0 = Date.now();
while (title() !== 'バックエンドサーバーに接続できません' && Date.now() - t0 < 60000) await sleep(250);
check('start-up dialog names the problem', title() === 'バックエンドサーバーに接続できません', title());
const msg = $('startup-modal-msg')?.textContent || '';
check('and says why', msg.startsWith('ポート 8388 は別のユーザーのプログラムが使用しています。'), msg);
const modal = $('startup-modal');
check('and stays in view', !modal.classList.contains('hidden'));
// What the page would send on its own later (log lines, polls) has time to go out.
await sleep(3000);
check('the reason is still shown', ($('startup-modal-msg')?.textContent || '') === msg);
return { passed, failed, lines };
