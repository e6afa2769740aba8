// CPU and GPU load badges of the status bar, and the Settings dialog's
// custom-node requirements installer button.
import { getShellCoreInvoke, logToConsole, errorMessage } from '../core/api.js';
import { byId } from '../core/dom.js';

export const LOAD_INTERVAL_MS = 2000;

export function formatCpuLoad(value) {
  return `CPU: ${Math.round(Number(value))}%`;
}

// Drops a leading "NVIDIA" (any case) and the white space after it.
export function gpuDisplayName(answer) {
  return String(answer)
    .trim()
    .replace(/^nvidia\s*/i, '');
}

let loadTimer = null;

// A badge is written only when its text changes: each write repaints the window,
// which is most of what an idle studio costs.
function showText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// Updates are not chained: a slow answer may overlap the next tick, and each
// badge shows whichever answer arrived last.
async function updateLoad(coreInvoke, cpuEl, gpuEl) {
  try {
    showText(cpuEl, formatCpuLoad(await coreInvoke('get_cpu_usage', {})));
  } catch (err) {
    console.warn('Failed to get CPU usage:', err);
  }
  try {
    showText(gpuEl, `GPU: ${await coreInvoke('get_gpu_usage', {})}%`);
  } catch (err) {
    console.warn('Failed to get GPU usage:', err);
  }
}

export function startLoadDisplay() {
  const coreInvoke = getShellCoreInvoke();
  const cpuEl = byId('statusbar-cpu');
  const gpuEl = byId('statusbar-gpu');
  if (!coreInvoke || !cpuEl || !gpuEl || loadTimer !== null) return;
  cpuEl.classList.remove('hidden');
  gpuEl.classList.remove('hidden');

  const nameEl = byId('statusbar-gpu-name');
  if (nameEl) {
    Promise.resolve()
      .then(() => coreInvoke('get_gpu_name', {}))
      .then((answer) => {
        if (typeof answer !== 'string' || answer.trim() === '') return;
        nameEl.textContent = gpuDisplayName(answer);
        nameEl.classList.remove('hidden');
      })
      .catch((err) => console.warn('Failed to get GPU name:', err));
  }

  updateLoad(coreInvoke, cpuEl, gpuEl);
  loadTimer = setInterval(() => updateLoad(coreInvoke, cpuEl, gpuEl), LOAD_INTERVAL_MS);
}

export function stopLoadDisplayForTests() {
  if (loadTimer !== null) clearInterval(loadTimer);
  loadTimer = null;
}

export async function runInstallRequirements(btn) {
  const ok = confirm(
    'ComfyUIカスタムノードの依存パッケージ（requirements.txt）の一括インストールを開始しますか？\n\n・別ウィンドウで端末が開きます（開けないときは出力をログファイルに書き込みます）。\n・ダウンロードやビルドのため完了まで数分かかることがあります。',
  );
  if (!ok) return;
  const label = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    btn.textContent = '⏳ 起動中...';
  }
  try {
    const coreInvoke = getShellCoreInvoke();
    if (coreInvoke) {
      const answer = await coreInvoke('run_custom_nodes_install_requirements', {});
      logToConsole(answer);
      alert(answer);
    } else {
      alert('デスクトップシェル環境外では実行できません。');
    }
  } catch (err) {
    console.error('Failed to run install requirements:', err);
    logToConsole(`依存パッケージインストール実行エラー: ${errorMessage(err)}`, { error: true });
    alert(`実行に失敗しました:\n${errorMessage(err)}`);
  } finally {
    if (btn) {
      btn.disabled = false;
      btn.textContent = label;
    }
  }
}

export function wireRequirementsButton() {
  const btn = byId('btn-run-install-requirements');
  btn?.addEventListener('click', () => runInstallRequirements(btn));
}
