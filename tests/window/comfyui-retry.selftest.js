// ComfyUI failed for a missing package: the cause stays in the start-up dialog with
// the Linux repair command; retry (after the test put the package in place) connects.
// Runs after selftest-checks.js.
const shown = (id) => !$(id).classList.contains('hidden');
const problem = () => $('startup-modal-msg').classList.contains('problem');
const connected = () => !shown('startup-modal');
const msg = () => $('startup-modal-msg').textContent;

check('the cause is shown', await until(problem, 100000), msg().split('\n')[0]);
check('it names the missing package', msg().includes("No module named 'kl_retry_probe'"), msg().split('\n')[0]);
check('the dependency dialog is open', shown('comfy-dependency-modal'));
const pip = $('comfy-dep-pip-command').textContent;
check(
  "with the pip command of ComfyUI's own interpreter",
  /\/ComfyUI\/\.venv\/bin\/python3 -m pip install kl_retry_probe$/.test(pip),
  pip,
);
check(
  'and no Windows steps',
  !shown('comfy-dep-vc-section') && !shown('comfy-dep-updater-section') && !shown('comfy-dep-autofix-section'),
);
$('btn-comfy-dep-modal-ok').click();
const cause = msg();
await sleep(2500); // a few polls and log lines later
check('the cause stays in view', msg() === cause && problem());
check('retry and close are offered', shown('startup-modal-actions'));

// The test puts the package in place as soon as ComfyUI failed for it; a retry
// before that shows the cause again.
let tries = 0;
while (!connected() && tries < 10) {
  tries++;
  $('btn-startup-retry').click();
  await until(() => connected() || (problem() && msg().includes('kl_retry_probe')), 30000);
  if (!connected()) await sleep(1000);
}
check('retry connects without restarting the program', connected(), `${tries} tries; ${msg().slice(0, 200)}`);
check(
  'the studio is connected',
  await until(
    () => ($('console-output')?.textContent || '').includes('ComfyUI サーバーとの接続が確立しました。'),
    10000,
  ),
);
return { passed, failed, lines };
