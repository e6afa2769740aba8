// ComfyUI's WebSocket and the progress overlay over the preview.
import { studioState } from './state.js';
import { handleJobMessage, hasUpstreamReferenceImage2, historyMessages, parseSocketFrame } from './monitor.js';
import { displayGeneratedImage, clearGeneratedResult } from './resultsUi.js';
import { byId } from './dom.js';
import { invoke, logToConsole } from '../core/api.js';
import { comfyState, updateUIState, startPolling } from '../env/connection.js';
import { screenErrorText } from '../env/errorDialogs.js';

export function showProgressOverlay(status) {
  byId('progress-overlay')?.classList.remove('hidden');
  updateProgressStatus(status);
  updateProgressBar(0);
}

export function updateProgressStatus(status) {
  const line = byId('progress-status');
  if (line) line.textContent = String(status);
}

export function updateProgressBar(percent) {
  const bar = byId('progress-bar');
  if (bar) bar.style.width = `${percent}%`;
  const text = byId('progress-percent');
  if (text) text.textContent = `${percent}%`;
}

export function hideProgressOverlay() {
  byId('progress-overlay')?.classList.add('hidden');
}

function applyEffects(effects) {
  for (const e of effects) {
    if (e.log !== undefined) logToConsole(e.log);
    else if (e.overlay === 'show') showProgressOverlay(e.status);
    else if (e.overlay === 'hide') hideProgressOverlay();
    else if (e.status !== undefined) updateProgressStatus(e.status);
    else if (e.bar !== undefined) updateProgressBar(e.bar);
    else if (e.display) displayGeneratedImage(e.display.filename, e.display.subfolder, e.display.type);
    else if (e.clearResult) clearGeneratedResult();
    else if (e.error !== undefined) {
      // The memory and model dialogs say more; any other error is shown as it is.
      if (!screenErrorText(e.error)) alert(`画像生成中にエラーが発生しました:\n${e.error}`);
    }
  }
}

const monitorCtx = {
  hasRefImg2: (nodeId) =>
    hasUpstreamReferenceImage2(studioState.loadedSyncWorkflow, studioState.loadedUiWorkflow, nodeId),
};

// While a prompt is being posted its job may already run and send messages
// before the reply names its id; those are held and replayed once it is known.
const held = [];
const HELD_LIMIT = 1000;
let openSubmits = 0;

export function handleWebSocketMessage(msg) {
  const id = msg && msg.data && typeof msg.data === 'object' ? msg.data.prompt_id : null;
  if (openSubmits > 0 && id != null && id !== studioState.currentPromptId) {
    if (held.length < HELD_LIMIT) held.push(msg);
    return;
  }
  applyEffects(handleJobMessage(studioState, msg, monitorCtx));
}

// Called before a prompt is posted; accept(id) makes that job the watched one.
export function beginSubmit() {
  openSubmits++;
  let done = false;
  const finish = () => {
    if (done) return false;
    done = true;
    openSubmits--;
    return true;
  };
  return {
    accept(promptId) {
      if (!finish()) return;
      studioState.currentPromptId = promptId;
      studioState.currentExecutionOutputs = [];
      studioState.selectedOutputIndex = -1;
      studioState.jobOpen = true;
      studioState.jobFailure = null;
      const mine = held.filter((m) => m.data.prompt_id === promptId);
      if (openSubmits === 0) held.length = 0;
      for (const m of mine) handleWebSocketMessage(m);
    },
    end() {
      if (finish() && openSubmits === 0) held.length = 0;
    },
  };
}

// A job whose end passed while the socket was down: its record in ComfyUI's
// history carries the outputs and how it ended.
export async function catchUpFromHistory() {
  const promptId = studioState.currentPromptId;
  if (!studioState.jobOpen || !promptId) return false;
  let history;
  try {
    history = await invoke('get_comfyui_history', { port: comfyState.comfyPort });
  } catch {
    return false;
  }
  if (!studioState.jobOpen || studioState.currentPromptId !== promptId) return false;
  const messages = historyMessages(promptId, history && typeof history === 'object' ? history[promptId] : null);
  if (!messages) return false;
  logToConsole('接続が切れている間に終了したジョブの結果を履歴から取得しました。');
  for (const m of messages) handleWebSocketMessage(m);
  return true;
}

export const HISTORY_POLL_MS = 2000;
let historyTimer = null;

// After a reconnect during a job: ComfyUI may send the new socket nothing of
// that job (it drops a client id whose old socket closes late), so its history
// is asked until the job has ended, for as long as this socket is the page's.
function followJobThroughHistory(socket) {
  clearTimeout(historyTimer);
  const promptId = studioState.currentPromptId;
  const watching = () =>
    studioState.socket === socket && studioState.jobOpen && studioState.currentPromptId === promptId;
  const step = async () => {
    if (!watching()) return;
    await catchUpFromHistory();
    if (watching()) historyTimer = setTimeout(step, HISTORY_POLL_MS);
  };
  step();
}

export function closeWebSocket() {
  const socket = studioState.socket;
  if (!socket) return;
  socket.closedByPage = true;
  studioState.socket = null;
  try {
    socket.close();
  } catch {
    /* already closed */
  }
}

export function connectWebSocket() {
  closeWebSocket();
  const address = `ws://127.0.0.1:${comfyState.comfyPort}/ws?clientId=${encodeURIComponent(studioState.clientId)}`;
  logToConsole(`WebSocket 接続を開始: ${address}`);
  const socket = new WebSocket(address);
  socket.opened = false;
  socket.closedByPage = false;
  studioState.socket = socket;
  socket.addEventListener('open', () => {
    socket.opened = true;
    logToConsole('WebSocket 接続がオープンしました。');
    if (studioState.jobOpen) followJobThroughHistory(socket);
  });
  socket.addEventListener('message', (ev) => {
    const msg = parseSocketFrame(ev.data);
    if (msg) handleWebSocketMessage(msg);
  });
  socket.addEventListener('error', () => {
    if (socket.opened) logToConsole('WebSocket エラーが発生しました。');
  });
  socket.addEventListener('close', () => {
    if (studioState.socket === socket) studioState.socket = null;
    if (!socket.opened || socket.closedByPage) return;
    logToConsole('WebSocket 接続がクローズしました。再接続を試みます...');
    updateUIState('starting');
    startPolling();
  });
}
