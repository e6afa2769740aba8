import { test, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse, textResponse } from '../support/fake-fetch.js';
import { installFakeTimers } from '../support/fake-timers.js';
import { registerHooks } from '../../public/js/core/hooks.js';
import { buildPart } from '../../public/js/core/dom.js';
import {
  isMemoryErrorText,
  isModelErrorText,
  screenErrorText,
  showComfyDependencyModal,
  autoFixDependencies,
  wireErrorDialogs,
  showModelErrorModal,
} from '../../public/js/env/errorDialogs.js';
import {
  formatCpuLoad,
  gpuDisplayName,
  startLoadDisplay,
  stopLoadDisplayForTests,
  runInstallRequirements,
} from '../../public/js/env/loadDisplay.js';

let env;
let clock = null;
let overlayHides;
beforeEach(() => {
  stopLoadDisplayForTests();
  if (clock) clock.uninstall();
  clock = installFakeTimers();
  env = setupDom();
  quietConsole();
  overlayHides = 0;
  registerHooks({ hideProgressOverlay: () => overlayHides++ });
});
after(() => {
  stopLoadDisplayForTests();
  clock.uninstall();
});

test('screening table: memory first, model only without a memory hit', () => {
  const cases = [
    ['torch.cuda.OutOfMemoryError: CUDA OUT OF MEMORY', 'memory'],
    ['RuntimeError: HostBuffer.read_file_slice failed', 'memory'],
    ['MemoryError', 'memory'],
    ['CUDA error: out of memory', 'memory'],
    ['The paging file is too small for this operation', 'memory'],
    ['xfer_file_read: worker failed', 'memory'],
    ['hostbuf_read_file_slice: file read failed', 'memory'],
    ['terminate called: std::bad_alloc', 'memory'],
    ['allocator ran out of memory', 'memory'],
    ['out of memory but not enough memory', null],
    ['out of memory and not enough memory; HeaderTooLarge', 'model'],
    ['safetensors_rust.SafetensorError: Error while deserializing header: HeaderTooLarge', 'model'],
    ['shape [1, 2] is invalid for input of size 3', 'model'],
    ['tensor shape is invalid here', 'model'],
    ['error in load_clip', 'model'],
    ['comfy.utils.load_safetensors', 'model'],
    ['InvalidHeader', 'model'],
    ['CUDA out of memory in load_safetensors', 'memory'],
    ['all fine', null],
    ['', null],
  ];
  for (const [text, kind] of cases) {
    const hit = isMemoryErrorText(text) ? 'memory' : isModelErrorText(text) ? 'model' : null;
    assert.equal(hit, kind, text);
  }
  assert.equal(isMemoryErrorText(42), false);
  assert.equal(isModelErrorText({}), false);
});

test('a hit opens its dialog with the raw text as plain text and hides the job progress', () => {
  const text = '<b>CUDA out of memory</b>';
  assert.equal(screenErrorText(text), true);
  assert.ok(!env.isHidden('memory-error-modal'));
  assert.ok(env.isHidden('model-error-modal'), 'a text matching both lists opens only the memory dialog');
  const detail = env.byId('memory-error-detail-text');
  assert.equal(detail.textContent, text);
  assert.equal(detail.querySelector('b'), null);
  assert.equal(overlayHides, 1);

  assert.equal(screenErrorText('HeaderTooLarge'), true);
  assert.ok(!env.isHidden('model-error-modal'));
  assert.equal(env.byId('model-error-detail-text').textContent, 'HeaderTooLarge');

  screenErrorText('second: memoryerror');
  assert.equal(detail.textContent, 'second: memoryerror', 'an open dialog takes the newest detail');
  assert.equal(screenErrorText('nothing here'), false);
});

test('an empty detail falls back to the default text', () => {
  showModelErrorModal('');
  assert.equal(
    env.byId('model-error-detail-text').textContent,
    'RuntimeError: shape invalid or load_safetensors failed.',
  );
});

test('close controls and the backdrop hide each dialog', () => {
  wireErrorDialogs();
  const cases = [
    ['memory-error-modal', 'btn-close-memory-error-modal'],
    ['memory-error-modal', 'btn-memory-error-modal-ok'],
    ['model-error-modal', 'btn-model-error-modal-ok'],
    ['comfy-dependency-modal', 'btn-comfy-dep-modal-ok'],
    ['cpu-mode-modal', 'btn-cpu-modal-ok'],
    ['cpu-mode-modal', null],
  ];
  for (const [modal, button] of cases) {
    buildPart(modal);
    env.byId(modal).classList.remove('hidden');
    (button ? env.byId(button) : env.byId(modal)).click();
    assert.ok(env.isHidden(modal), `${modal} via ${button ?? 'backdrop'}`);
  }
  env.byId('memory-error-modal').classList.remove('hidden');
  env.byId('memory-error-detail-text').click();
  assert.ok(!env.isHidden('memory-error-modal'), 'a click inside the card keeps it open');
});

test('dependency dialog: defaults, names list, any other value, path hint', () => {
  showComfyDependencyModal();
  assert.equal(env.byId('comfy-dep-missing-names').textContent, 'alembic, aiohttp');
  assert.equal(
    env.byId('comfy-dep-error-detail-text').textContent,
    "Error importing dependencies: No module named 'alembic'\nModuleNotFoundError: No module named 'aiohttp'",
  );
  assert.equal(
    env.byId('comfy-updater-bat-path-hint').textContent,
    '(自動検出されない場合は ComfyUI フォルダを開きます)',
  );
  showComfyDependencyModal({ missing_packages: 'x<y>', message: 'm', updater_bat: 'C:\\u.bat' });
  assert.equal(env.byId('comfy-dep-missing-names').textContent, 'x<y>');
  assert.equal(env.byId('comfy-updater-bat-path-hint').textContent, '検出先: C:\\u.bat');
  assert.ok(!env.isHidden('comfy-dependency-modal'));
});

test("dependency dialog on Linux: the commands for ComfyUI's interpreter, no Windows steps or buttons", () => {
  const windowsOnly = [
    'comfy-dep-windows-reason',
    'comfy-dep-vc-section',
    'comfy-dep-updater-section',
    'comfy-dep-autofix-section',
  ];
  const visibleText = () => {
    const card = env.byId('comfy-dependency-modal').cloneNode(true);
    card.classList.remove('hidden');
    for (const el of card.querySelectorAll('.hidden')) el.remove();
    return card.textContent;
  };
  const record = {
    missing_packages: ['safetensors'],
    message: "ModuleNotFoundError: No module named 'safetensors'",
    pip_command: '/home/u/ComfyUI/.venv/bin/python3 -m pip install safetensors',
    update_command:
      'git -C /home/u/ComfyUI pull && /home/u/ComfyUI/.venv/bin/python3 -m pip install -r /home/u/ComfyUI/requirements.txt',
  };
  showComfyDependencyModal(record);
  for (const id of windowsOnly) assert.ok(env.isHidden(id), id);
  assert.ok(!env.isHidden('comfy-dep-linux-section'));
  assert.equal(env.byId('comfy-dep-pip-command').textContent, record.pip_command);
  assert.equal(env.byId('comfy-dep-update-command').textContent, record.update_command);
  const text = visibleText();
  for (const word of ['vc_redist', '.bat', 'Windows', 'Visual C++']) assert.ok(!text.includes(word), word);
  assert.match(text, /コンポーネント（safetensors）が見つからないため起動できませんでした。/);
  // Without app.py's commands (a Windows record) the Windows form is back.
  showComfyDependencyModal({ missing_packages: ['x'] });
  for (const id of windowsOnly) assert.ok(!env.isHidden(id), id);
  assert.ok(env.isHidden('comfy-dep-linux-section'));
});

test('automatic repair: the button is usable again before the 1200 ms restart, which then hides and starts', async () => {
  const calls = installFetch((call) =>
    call.url.endsWith('/api/fix_comfyui_dependencies')
      ? jsonResponse({ message: 'ok' })
      : jsonResponse({ message: 'starting' }),
  );
  showComfyDependencyModal();
  await autoFixDependencies();
  const btn = env.byId('btn-auto-fix-dependencies');
  assert.equal(btn.disabled, false);
  assert.equal(btn.textContent, '⚡ 不足パッケージの自動インストールを実行');
  assert.equal(env.byId('auto-fix-status-label').textContent, '完了しました！ComfyUI を起動します...');
  assert.ok(!env.isHidden('comfy-dependency-modal'));
  await clock.advance(1199);
  assert.ok(!calls.some((c) => c.url.endsWith('/api/start_comfyui')));
  await clock.advance(1);
  assert.ok(env.isHidden('comfy-dependency-modal'));
  assert.ok(calls.some((c) => c.url.endsWith('/api/start_comfyui')));
});

test('automatic repair failure shows the error in the status label and keeps the dialog', async () => {
  installFetch(() => textResponse('pip failed', 500));
  showComfyDependencyModal();
  await autoFixDependencies();
  assert.equal(env.byId('auto-fix-status-label').textContent, 'エラー: pip failed');
  await clock.advance(5000);
  assert.ok(!env.isHidden('comfy-dependency-modal'));
});

test('load figures: CPU rounded halves up, adapter name without a leading NVIDIA', () => {
  assert.equal(formatCpuLoad(12.5), 'CPU: 13%');
  assert.equal(formatCpuLoad(12.49), 'CPU: 12%');
  const names = [
    ['NVIDIA GeForce RTX 4090', 'GeForce RTX 4090'],
    ['nvidia  RTX A6000', 'RTX A6000'],
    ['AMD Radeon', 'AMD Radeon'],
  ];
  for (const [raw, shown] of names) assert.equal(gpuDisplayName(raw), shown);
});

test('load display: shown only inside the shell; updates every 2000 ms; a failure keeps the last value', async () => {
  startLoadDisplay();
  assert.ok(env.isHidden('statusbar-cpu'), 'outside the shell the badges stay hidden');

  let cpu = 12.5;
  let cpuFails = false;
  const { shell } = fakeShell({
    get_gpu_name: 'NVIDIA GeForce RTX 3060',
    get_cpu_usage: () => (cpuFails ? Promise.reject(new Error('x')) : cpu),
    get_gpu_usage: 40,
  });
  window.__SHELL__ = shell;
  startLoadDisplay();
  await clock.advance(0);
  assert.ok(!env.isHidden('statusbar-cpu'));
  assert.equal(env.byId('statusbar-cpu').textContent, 'CPU: 13%');
  assert.equal(env.byId('statusbar-gpu').textContent, 'GPU: 40%');
  assert.equal(env.byId('statusbar-gpu-name').textContent, 'GeForce RTX 3060');
  assert.ok(!env.isHidden('statusbar-gpu-name'));
  cpu = 50;
  await clock.advance(2000);
  assert.equal(env.byId('statusbar-cpu').textContent, 'CPU: 50%');
  // The same reading again leaves both badges untouched (each write repaints the window).
  const writes = [];
  const watcher = new window.MutationObserver((records) => writes.push(...records));
  for (const id of ['statusbar-cpu', 'statusbar-gpu'])
    watcher.observe(env.byId(id), { childList: true, characterData: true, subtree: true });
  await clock.advance(2000);
  await Promise.resolve();
  assert.deepEqual(watcher.takeRecords().concat(writes), []);
  watcher.disconnect();
  cpuFails = true;
  await clock.advance(2000);
  assert.equal(env.byId('statusbar-cpu').textContent, 'CPU: 50%');
});

test('load display: the older top-level invoke does not count, and an empty adapter name stays hidden', async () => {
  window.__SHELL__ = fakeShell({}, { coreInvoke: false }).shell;
  startLoadDisplay();
  assert.ok(env.isHidden('statusbar-cpu'));
  stopLoadDisplayForTests();
  window.__SHELL__ = fakeShell({ get_gpu_name: '  ', get_cpu_usage: 1, get_gpu_usage: 2 }).shell;
  startLoadDisplay();
  await clock.advance(0);
  assert.ok(env.isHidden('statusbar-gpu-name'));
});

test('requirements installer: declined, outside the shell, inside the shell, failure', async (t) => {
  const cases = [
    ['declined', { confirm: false }, []],
    ['outside the shell', { confirm: true }, ['デスクトップシェル環境外では実行できません。']],
    [
      'inside the shell',
      { confirm: true, shell: { run_custom_nodes_install_requirements: '起動しました' } },
      ['起動しました'],
    ],
    [
      'failure',
      {
        confirm: true,
        shell: { run_custom_nodes_install_requirements: () => Promise.reject(new Error('no batch file')) },
      },
      ['実行に失敗しました:\nno batch file'],
    ],
  ];
  for (const [name, c, alerts] of cases) {
    await t.test(name, async () => {
      installFetch(() => jsonResponse({}));
      env.setConfirm(c.confirm);
      if (c.shell) window.__SHELL__ = fakeShell(c.shell).shell;
      // The button sits in the settings dialog, built at its first opening.
      const btn = buildPart('settings-modal') && env.byId('btn-run-install-requirements');
      await runInstallRequirements(btn);
      assert.deepEqual(env.alerts, alerts);
      assert.equal(env.confirms.length, 1);
      assert.equal(btn.disabled, false);
      assert.equal(btn.textContent, '▶ 依存パッケージをインストール');
    });
  }
});
