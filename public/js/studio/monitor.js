// Following a ComfyUI job: what each WebSocket message means for the page.
// handleJobMessage works on the job state and answers a list of effects that the
// page then carries out (log lines, overlay, bar, the file to show, the error
// text to screen); it touches no DOM.
import { normalizeTitle } from './graph.js';

const OUTPUT_LISTS = ['images', 'gifs', 'videos', 'audio'];

export function progressPercent(value, max) {
  const v = Number(value);
  const m = Number(max);
  if (!Number.isFinite(v) || !Number.isFinite(m) || m <= 0) return 0;
  return Math.min(100, Math.max(0, Math.floor((100 * v) / m + 0.5)));
}

export function executionErrorText(data) {
  const d = data && typeof data === 'object' ? data : {};
  const type = d.exception_type == null ? '' : String(d.exception_type);
  const message = d.exception_message == null ? '' : String(d.exception_message);
  const trace = Array.isArray(d.traceback) ? d.traceback.join('\n') : '';
  return `${type}: ${message}\n${trace}`.trim();
}

// What ComfyUI refused in a graph it did not accept: one line per node error,
// with the node and input, else its overall error. Empty when neither is told.
export function refusalText(reply) {
  const r = reply && typeof reply === 'object' ? reply : {};
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const lines = [];
  const nodeErrors = r.node_errors && typeof r.node_errors === 'object' ? r.node_errors : {};
  for (const [id, entry] of Object.entries(nodeErrors)) {
    const node = `ノード ${id} (${text(entry && entry.class_type)})`;
    for (const e of Array.isArray(entry && entry.errors) ? entry.errors : []) {
      if (!e || typeof e !== 'object') continue;
      const input = e.extra_info && e.extra_info.input_name;
      const where = input === undefined || input === null || input === '' ? node : `${node} の入力 '${text(input)}'`;
      const details = text(e.details);
      lines.push(`${where}: ${text(e.message)}${details ? ` (${details})` : ''}`);
    }
  }
  if (lines.length === 0 && r.error && typeof r.error === 'object') {
    const details = text(r.error.details);
    if (r.error.message || details) lines.push(`${text(r.error.message)}${details ? ` (${details})` : ''}`);
  }
  return lines.join('\n');
}

export function pickOutputFile(output) {
  if (!output || typeof output !== 'object') return null;
  for (const key of OUTPUT_LISTS) {
    const list = output[key];
    if (Array.isArray(list) && list.length > 0 && list[0] && typeof list[0] === 'object') return list[0];
  }
  return null;
}

// True when a node titled with a "2" lies upstream of the given node, in the API
// graph or, for nodes it does not hold, in the UI graph.
export function hasUpstreamReferenceImage2(apiGraph, uiGraph, nodeId) {
  const visited = new Set();
  const uiNodes = uiGraph && Array.isArray(uiGraph.nodes) ? uiGraph.nodes : null;
  const uiLinks = uiGraph && Array.isArray(uiGraph.links) ? uiGraph.links : [];
  const walk = (rawId) => {
    const id = rawId == null ? '' : String(rawId);
    if (id === '' || visited.has(id)) return false;
    visited.add(id);
    const node = apiGraph && typeof apiGraph === 'object' ? apiGraph[id] : undefined;
    if (node && typeof node === 'object') {
      const title = node.title || (node._meta && node._meta.title) || '';
      if (normalizeTitle(title).includes('2')) return true;
      for (const v of Object.values(node.inputs && typeof node.inputs === 'object' ? node.inputs : {})) {
        if (Array.isArray(v) && v.length > 0 && walk(v[0])) return true;
      }
      return false;
    }
    const ui = uiNodes ? uiNodes.find((n) => n && String(n.id) === id) : null;
    if (ui) {
      if (normalizeTitle(ui.title || ui.type || '').includes('2')) return true;
      for (const input of Array.isArray(ui.inputs) ? ui.inputs : []) {
        if (!input || input.link == null) continue;
        const link = uiLinks.find((l) => Array.isArray(l) && l[0] === input.link);
        if (link && walk(link[1])) return true;
      }
    }
    return false;
  };
  return walk(nodeId);
}

// A message of another job (it names a different prompt id) is never ours. A
// message without a prompt id (ComfyUI's repeat of the running node after a
// reconnect) counts, except where the id must match.
const otherJob = (state, data) => data.prompt_id != null && data.prompt_id !== state.currentPromptId;
const sameJob = (state, data) => state.currentPromptId != null && data.prompt_id === state.currentPromptId;

// How the watched job ended, when not done: told at its end instead of completion.
const JOB_ENDS = {
  error: '画像生成の実行がエラーで失敗しました。',
  stopped: '画像生成の実行が停止されました。',
};

// state: { currentPromptId, currentExecutionOutputs, selectedOutputIndex,
// jobOpen, jobFailure }. jobFailure ('error' or 'stopped') marks the watched job
// from its error or interruption until its end. ctx.hasRefImg2(nodeId) answers
// the upstream "2" test.
export function handleJobMessage(state, msg, ctx = {}) {
  const effects = [];
  if (!msg || typeof msg !== 'object') return effects;
  const data = msg.data && typeof msg.data === 'object' ? msg.data : null;
  switch (msg.type) {
    case 'execution_start':
      if (!data || !sameJob(state, data)) break;
      effects.push({ log: '画像生成ジョブが開始されました。' }, { overlay: 'show', status: 'ジョブ開始...' });
      break;
    case 'executing':
      if (!data || otherJob(state, data)) break;
      if (data.node != null) {
        effects.push({ log: `ノード実行中: ID ${data.node}` }, { status: `ノード ${data.node} を実行中...` });
      } else {
        if (data.prompt_id != null) state.jobOpen = false;
        // After a failure or a stop ComfyUI still ends the job this way.
        const end = state.jobFailure ? JOB_ENDS[state.jobFailure] : null;
        state.jobFailure = null;
        if (!end) {
          effects.push({ log: '画像生成の実行が完了しました。' }, { overlay: 'hide' });
          break;
        }
        effects.push({ log: end }, { overlay: 'hide' }, { status: end });
        // The preview holds only an earlier job's result: it is not this job's.
        if (state.currentExecutionOutputs.length === 0) effects.push({ clearResult: true });
      }
      break;
    case 'progress': {
      if (!data || otherJob(state, data)) break;
      effects.push(
        { bar: progressPercent(data.value, data.max) },
        { status: `画像を生成中... (${data.value}/${data.max} ステップ)` },
      );
      break;
    }
    case 'executed': {
      if (!data || !sameJob(state, data) || !data.output) break;
      const fileInfo = pickOutputFile(data.output);
      if (!fileInfo) break;
      const entry = { nodeId: data.node, fileInfo, hasRefImg2: !!(ctx.hasRefImg2 && ctx.hasRefImg2(data.node)) };
      const list = state.currentExecutionOutputs;
      const at = list.findIndex((e) => String(e.nodeId) === String(data.node));
      if (at >= 0) list[at] = entry;
      else list.push(entry);
      const withRef = list.findIndex((e) => e.hasRefImg2);
      state.selectedOutputIndex = withRef >= 0 ? withRef : list.length - 1;
      effects.push({ display: list[state.selectedOutputIndex].fileInfo });
      break;
    }
    case 'execution_error': {
      if (!data || otherJob(state, data)) break;
      if (data.prompt_id != null) state.jobOpen = false;
      if (sameJob(state, data)) state.jobFailure = 'error';
      const text = executionErrorText(data);
      effects.push({ log: `ノード実行エラー: ${text}` }, { overlay: 'hide' }, { error: text });
      break;
    }
    case 'execution_interrupted':
      if (data && otherJob(state, data)) break;
      if (data && data.prompt_id != null) state.jobOpen = false;
      if (data && sameJob(state, data) && !state.jobFailure) state.jobFailure = 'stopped';
      effects.push({ log: 'ジョブが中断されました。' }, { overlay: 'hide' });
      break;
    default:
      break;
  }
  return effects;
}

// The messages a finished job would have sent, rebuilt from its /history
// entry; null while the job has no entry (it has not ended yet).
export function historyMessages(promptId, entry) {
  if (!entry || typeof entry !== 'object') return null;
  const out = [];
  const outputs = entry.outputs && typeof entry.outputs === 'object' ? entry.outputs : {};
  for (const [node, output] of Object.entries(outputs)) {
    out.push({ type: 'executed', data: { node, output, prompt_id: promptId } });
  }
  const events = entry.status && Array.isArray(entry.status.messages) ? entry.status.messages : [];
  const find = (type) => events.find((e) => Array.isArray(e) && e[0] === type);
  const error = find('execution_error');
  const interrupted = find('execution_interrupted');
  if (error) out.push({ type: 'execution_error', data: { ...(error[1] || {}), prompt_id: promptId } });
  else if (interrupted)
    out.push({ type: 'execution_interrupted', data: { ...(interrupted[1] || {}), prompt_id: promptId } });
  out.push({ type: 'executing', data: { node: null, prompt_id: promptId } });
  return out;
}

// Parsing a WebSocket frame: only JSON texts of the form {type, data}.
export function parseSocketFrame(data) {
  if (typeof data !== 'string') return null;
  try {
    const msg = JSON.parse(data);
    return msg && typeof msg === 'object' && typeof msg.type === 'string' ? msg : null;
  } catch {
    return null;
  }
}
