// The generate, one-frame and stop buttons: one ComfyUI job from the form, or a
// batch over a folder through the application API server.
import { studioState } from './state.js';
import { graphEntries } from './graph.js';
import {
  cloneGraph,
  resolveSeed,
  bypassUnusedImageNodes,
  picturesStillNeeded,
  fillPromptGraph,
  attachReferenceMedia,
  applySnapshotRule,
} from './filling.js';
import { chooseBatchTarget, prepareBatchGraph, originImageNames, batchProgressView, batchOutcome } from './batch.js';
import { getResolvedVideoOutputWidth } from './size.js';
import { uploadImageToComfy } from './stateFileUi.js';
import { showProgressOverlay, updateProgressStatus, hideProgressOverlay, beginSubmit } from './monitorUi.js';
import { refusalText } from './monitor.js';
import { nodeTitle } from './graph.js';
import { hasJapanese } from '../core/japanese.js';
import { byId, show, hide, errorMessage } from './dom.js';
import { invoke, getApiUrl, logToConsole } from '../core/api.js';
import { hooks } from '../core/hooks.js';
import { comfyState } from '../env/connection.js';
import { dict } from '../core/dict.js';

export const BATCH_POLL_MS = 1000;

const logError = (text) => logToConsole(text, { error: true });

function setResultButtons(enabled) {
  for (const id of ['btn-save-image', 'btn-copy-powershell']) {
    const b = byId(id);
    if (b) b.disabled = !enabled;
  }
}

function checkedBatchRadio() {
  const radio =
    typeof document !== 'undefined' ? document.querySelector('input[name="batch-target-image"]:checked') : null;
  return radio ? { slotIndex: radio.dataset.slotIndex, value: radio.getAttribute('value') || '' } : null;
}

const H3_SCENE_CLASSES = ['MiniMaxH3ReferenceToVideo', 'MiniMaxH3'];

function h3SceneTextIsJapanese(graph) {
  if (!graphEntries(graph).some(([, n]) => n && H3_SCENE_CLASSES.includes(n.class_type))) return false;
  return Object.values(studioState.syncPromptsData).some((text) => {
    if (typeof text !== 'string') return false;
    const masked = hooks.maskQuotedJapanese(text);
    return hasJapanese(masked && typeof masked.maskedText === 'string' ? masked.maskedText : text);
  });
}

// The model analysis belongs to the downloads; its failure must not end a run
// that ComfyUI has accepted, nor the batch polling. True when the refusal was
// about models, which the analysis has then told the user about.
async function handToModelAnalysis(reply, graph) {
  try {
    return (await hooks.handleValidationErrors(reply, graph)) === true;
  } catch (err) {
    console.warn('handleValidationErrors failed:', err);
    return false;
  }
}

const refusedMessage = (reply) => `ComfyUI がワークフローを受け付けませんでした:\n${refusalText(reply)}`;

const nonEmptyErrors = (v) => !!v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length > 0;

export async function generateSyncImage({ isSnapshot = false } = {}) {
  if (!comfyState.isComfyConnected) {
    alert('ComfyUI サーバーに接続されていません。ComfyUI を起動してください。');
    return;
  }
  const loaded = studioState.loadedSyncWorkflow;
  if (!loaded) {
    alert('同期されたワークフローがありません。最初に「ComfyUIから同期」を実行してください。');
    return;
  }
  const preview = byId('generated-video');
  if (preview && typeof preview.pause === 'function') {
    try {
      preview.pause();
    } catch {
      /* not playing */
    }
  }
  if (hooks.getAutoTranslatePromptEnabled()) {
    logToConsole('「自動英訳」が有効なため、プロンプトの英訳処理を行っています...');
    try {
      await hooks.autoTranslateAllPrompts();
    } catch (err) {
      const m = errorMessage(err);
      logToConsole(`[自動英訳警告] ${m}`);
      alert(
        `⚠️ プロンプトの英訳に失敗したため、動画/画像生成を中断しました。\n\n詳細: ${m}\n\n※日本語プロンプトのまま動画生成を行うと、情景説明文がキャラクターのセリフとして誤読され、動画の音声に意味不明な言葉が混入する原因となります。\nLLMサーバー（Qwen3-4B）が起動中（数十秒程度）の可能性がありますので、少し待ってから再度お試しください。`,
      );
      return;
    }
  }
  if (h3SceneTextIsJapanese(loaded)) {
    alert(
      '⚠️ MiniMax H3 のプロンプトに日本語の情景描写が含まれています。\n\nMiniMax H3 では、シーン説明文を日本語のまま送信すると、情景説明やタイムコードがキャラクターのセリフとして誤認され、音声に意味不明な言葉が混入する原因となります。\n\n「自動英訳」を有効にするか、シーン説明文を英語（セリフのみ "[ja] ..." 形式）にしてから再度生成を行ってください。',
    );
    return;
  }

  const batch = studioState.activeMode !== 'text_to_image' && !!byId('input-batch-enable')?.checked;
  let target = '';
  if (batch) {
    target = chooseBatchTarget(studioState.activeMode, loaded, checkedBatchRadio());
    const inDir = (byId('input-batch-input-folder')?.value || '').trim();
    const outDir = (byId('input-batch-output-folder')?.value || '').trim();
    if (!inDir || !outDir) {
      alert('バッチ処理が有効です。入力フォルダパスと出力フォルダパスを入力してください。');
      return;
    }
  }
  const imageIds = graphEntries(loaded)
    .filter(([, n]) => n && n.class_type === 'LoadImage')
    .map(([id]) => id);
  const available = imageIds.filter((id) => (batch && id === target) || studioState.syncImagesData[id]);
  const missing = imageIds.filter((id) => !available.includes(id));
  // A picture the graph cannot run without is asked for before anything is sent.
  const needed = picturesStillNeeded(loaded, missing);
  if (needed.length > 0) {
    const names = needed.map((id) => `「${nodeTitle(loaded[id]) || `ノード ${id}`}」`).join('');
    logError(`画像が不足しているため生成を中止しました: ${names}`);
    alert(`このワークフローには画像 ${names} が必要です。\n画像を指定してから、もう一度実行してください。`);
    return;
  }
  if (imageIds.length > 0 && available.length === 0 && !batch) {
    logToConsole(
      'ℹ️ 画像が指定されていないため、参照画像なしの「テキストto画像生成（Text to Image）」として処理を継続します。',
    );
  }

  const seedField = byId('input-sync-seed');
  const { seed, drawn } = resolveSeed(seedField ? seedField.value : '-1');
  if (drawn) {
    logToConsole(`同期生成ランダムシードを設定しました: ${seed}`);
    if (seedField) seedField.value = String(seed);
  }
  studioState.lastExecutedSeed = seed;
  setResultButtons(false);

  if (batch) {
    await runBatch({ target, available, missing, seed });
    return;
  }
  await runSingle({ available, missing, seed, isSnapshot });
}

async function runSingle({ available, missing, seed, isSnapshot }) {
  logToConsole('画像のアップロードを開始します...');
  showProgressOverlay('画像をアップロード中...');
  let submit = null;
  try {
    const uploads = available.map((id) => {
      const p = uploadImageToComfy(studioState.syncImagesData[id]);
      p.catch(() => {});
      return [id, p];
    });
    const names = dict();
    for (const [id, p] of uploads) names[id] = await p;

    const graph = cloneGraph(studioState.loadedSyncWorkflow);
    for (const [id, name] of Object.entries(names)) if (graph[id] && graph[id].inputs) graph[id].inputs.image = name;
    bypassUnusedImageNodes(graph, missing, logToConsole);
    fillPromptGraph(
      graph,
      {
        loaded: studioState.loadedSyncWorkflow,
        prompts: studioState.syncPromptsData,
        numeric: studioState.syncNumericParams,
        strings: studioState.syncStringParams,
        mode: studioState.activeMode,
        sizeMode: studioState.sizeMode,
        seed,
        filename: studioState.activeWorkflowFilename,
      },
      logToConsole,
    );
    await attachReferenceMedia(graph, studioState.syncRefMedia, {
      upload: uploadImageToComfy,
      width: getResolvedVideoOutputWidth(graph),
      log: logToConsole,
    });

    logToConsole('同期生成リクエストを送信しています...');
    logToConsole(`送信データ: ${JSON.stringify(graph)}`);
    updateProgressStatus('サーバーへリクエスト送信中...');
    if (isSnapshot) applySnapshotRule(graph, studioState.syncStringParams, logToConsole);

    submit = beginSubmit();
    const res = await fetch(`${comfyState.comfyUrl}/prompt`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ prompt: graph, client_id: studioState.clientId }),
    });
    const text = await res.text();
    let reply = null;
    try {
      reply = JSON.parse(text);
    } catch {
      reply = null;
    }
    const promptId = reply && typeof reply === 'object' && reply.prompt_id ? String(reply.prompt_id) : null;
    const nodeErrors = reply && typeof reply === 'object' ? reply.node_errors : null;
    if (nonEmptyErrors(nodeErrors)) {
      logToConsole('⚠️ バリデーションエラーが検出されました。不足モデルを解析しています...');
      if (res.ok && promptId) {
        // ComfyUI dropped only the failing outputs and runs the rest: follow it too.
        submit.accept(promptId);
        submit = null;
        logToConsole(`プロンプトID（同期）を受け取りました: ${promptId}`);
        await handToModelAnalysis(reply, graph);
        return;
      }
      submit.end();
      submit = null;
      const aboutModels = await handToModelAnalysis(reply, graph);
      hideProgressOverlay();
      if (aboutModels) return;
      throw new Error(refusedMessage(reply));
    }
    if (!res.ok) throw new Error(`HTTPエラー: ${res.status}\n詳細: ${reply !== null ? JSON.stringify(reply) : text}`);
    if (!promptId) throw new Error(`prompt_id がありません\n詳細: ${reply !== null ? JSON.stringify(reply) : text}`);
    submit.accept(promptId);
    submit = null;
    logToConsole(`プロンプトID（同期）を受け取りました: ${promptId}`);
  } catch (err) {
    if (submit) submit.end();
    const m = errorMessage(err);
    logError(`同期生成エラー: ${m}`);
    hideProgressOverlay();
    alert(`同期生成の送信に失敗しました:\n${m}`);
  }
}

// ------------------------------------------------------------ batch ---

let batchInterval = null;
let batchRun = 0;

function setBatchOverlay(status, detail, percent) {
  const s = byId('batch-progress-status');
  if (s) s.textContent = status;
  const d = byId('batch-progress-info');
  if (d) d.textContent = detail;
  const bar = byId('batch-progress-bar');
  if (bar) bar.style.width = `${percent}%`;
  const p = byId('batch-progress-percent');
  if (p) p.textContent = `${percent}%`;
}

async function runBatch({ target, available, missing, seed }) {
  logToConsole('バッチ処理の開始準備中...');
  show(byId('batch-progress-overlay'));
  setBatchOverlay('バッチ処理準備中...', '固定画像のアップロード中...', 0);
  try {
    const loaded = studioState.loadedSyncWorkflow;
    const mediaSlot = byId('select-batch-media-slot')?.value || 'image_0';
    const prepared = await prepareBatchGraph({
      loaded,
      target,
      available,
      missing,
      imagesData: studioState.syncImagesData,
      refMedia: studioState.syncRefMedia,
      strings: studioState.syncStringParams,
      numeric: studioState.syncNumericParams,
      mediaSlot,
      width: (g) => getResolvedVideoOutputWidth(g),
      upload: uploadImageToComfy,
      log: logToConsole,
    });
    const origin = originImageNames(studioState.syncImagesData);
    studioState.currentBatchWorkflow = prepared.graph;
    const ok = await hooks.validateWorkflowModelsBeforeBatch(prepared.graph);
    if (!ok) {
      hide(byId('batch-progress-overlay'));
      setResultButtons(true);
      return;
    }
    const res = await invoke('start_batch', {
      workflow: prepared.graph,
      inputFolder: (byId('input-batch-input-folder')?.value || '').trim(),
      outputFolder: (byId('input-batch-output-folder')?.value || '').trim(),
      targetNodeId: prepared.target,
      prompts: studioState.syncPromptsData,
      numericParams: studioState.syncNumericParams,
      sizeMode: studioState.sizeMode,
      seed,
      port: comfyState.comfyPort,
      mode: studioState.activeMode,
      originImageNames: origin,
      mediaSlot,
    });
    logToConsole(res && res.message !== undefined ? res.message : 'バッチ処理を開始しました。');
    startBatchPolling();
  } catch (err) {
    const m = errorMessage(err);
    logError(`バッチ処理起動エラー: ${m}`);
    hide(byId('batch-progress-overlay'));
    alert(`バッチ処理の開始に失敗しました:\n${m}`);
    setResultButtons(true);
  }
}

export function stopBatchPolling() {
  batchRun++;
  if (batchInterval !== null) {
    clearInterval(batchInterval);
    batchInterval = null;
  }
}

export function isBatchPolling() {
  return batchInterval !== null;
}

async function batchTick(run) {
  let status;
  try {
    const res = await fetch(getApiUrl('/api/batch_status'));
    if (!res.ok) return;
    status = await res.json();
  } catch {
    return;
  }
  // Ticks overlap when the server is slow: only a tick of the current polling
  // acts, and the first one that sees the end stops it, so the end is told once.
  if (run !== batchRun || !status || typeof status !== 'object') return;
  if (status.active) {
    const view = batchProgressView(status);
    setBatchOverlay(view.status, view.detail, view.percent);
    return;
  }
  stopBatchPolling();
  hide(byId('batch-progress-overlay'));
  const save = byId('btn-save-image');
  if (save) save.disabled = false;
  const outcome = batchOutcome(status);
  if (outcome === 'validation' || outcome === 'error') {
    logError(`⚠️ バッチ処理エラー: ${status.error}`);
    if (outcome === 'validation') {
      logToConsole('⚠️ バッチ処理で不足モデルが検出されました。不足モデルのダウンロードを確認します...');
      const aboutModels = await handToModelAnalysis(
        status.validation_error,
        studioState.currentBatchWorkflow || studioState.loadedSyncWorkflow,
      );
      if (!aboutModels) alert(`バッチ処理中にエラーが発生しました:\n${refusedMessage(status.validation_error)}`);
    } else {
      alert(`バッチ処理中にエラーが発生しました:\n${status.error}`);
    }
  } else if (outcome === 'interrupted') {
    logToConsole(`バッチ処理がユーザーによって中断されました。 (${status.current} 枚完了)`);
    alert(`バッチ処理が中断されました。(${status.current} 枚の画像を処理しました)`);
  } else {
    logToConsole(`🎉 バッチ処理が完了しました！総数: ${status.total} 枚`);
    alert(`バッチ処理が正常に完了しました！\n総数 ${status.total} 枚の画像を出力フォルダに保存しました。`);
  }
}

export function startBatchPolling() {
  stopBatchPolling();
  const run = batchRun;
  batchInterval = setInterval(() => {
    batchTick(run);
  }, BATCH_POLL_MS);
}

// ------------------------------------------------------------- stop ---

export async function interruptSyncGeneration() {
  if (!comfyState.isComfyConnected) {
    alert('ComfyUI サーバーに接続されていません。');
    return;
  }
  if (byId('input-batch-enable')?.checked) {
    logToConsole('バッチ処理の中止を要求しています...');
    try {
      const res = await fetch(getApiUrl('/api/stop_batch'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
      });
      if (res.ok) logToConsole('バッチ処理中止リクエストを送信しました。');
    } catch (err) {
      logError(`バッチ処理中止エラー: ${errorMessage(err)}`);
    }
  }
  logToConsole('生成処理の中止を要求しています...');
  try {
    const res = await fetch(`${comfyState.comfyUrl}/interrupt`, { method: 'POST' });
    if (res.ok) logToConsole('生成の中断リクエストを送信しました。');
    else logError(`中断リクエストのエラー: ${res.status} - ${await res.text().catch(() => '')}`);
  } catch (err) {
    logError(`中断エラー: ${errorMessage(err)}`);
  }
}
