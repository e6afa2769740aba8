// Batch runs: the target slot, the graph handed to the server, and what a
// status reply shows. No DOM here; uploads and the log come in as functions.
import { parseBatchMediaSlot } from './state.js';
import { plainFileName } from './results.js';
import { loadImageSlots, findReferenceConditioningNode, nodeTitle } from './graph.js';
import {
  cloneGraph,
  bypassUnusedImageNodes,
  writeChoices,
  writePlanSize,
  REF_KINDS,
  refSlots,
  widthNote,
  addReferenceNode,
} from './filling.js';

// radio: the checked radio of the target group as { slotIndex, value }, or null.
export function chooseBatchTarget(mode, graph, radio) {
  const slots = loadImageSlots(graph);
  const fallback = slots.length ? slots[0].id : '';
  if (mode !== 'multi' || !radio) return fallback;
  const n = Number.parseInt(radio.slotIndex, 10);
  if (Number.isInteger(n) && n >= 0 && n < slots.length) return slots[n].id;
  return radio.value ? String(radio.value) : fallback;
}

export const stripExtension = (name) => String(name ?? '').replace(/\.[^/.]+$/, '');

export function originImageNames(imagesData) {
  const out = {};
  for (const [id, file] of Object.entries(imagesData || {}))
    if (file && file.name) out[id] = stripExtension(plainFileName(file.name));
  return out;
}

// Status line, detail line and percent of a running batch.
export function batchProgressView(status) {
  const current = Number(status.current) || 0;
  const total = Number(status.total) || 0;
  return {
    status: `バッチ処理中: ${current + 1} / ${total} 枚目`,
    detail: `処理中の画像: ${status.current_filename ?? ''}`,
    percent: total > 0 ? Math.floor((100 * current) / total + 0.5) : 0,
  };
}

// How an ended batch is reported: 'validation', 'error', 'interrupted' or 'done'.
export function batchOutcome(status) {
  if (status.error) {
    const ne = status.validation_error && status.validation_error.node_errors;
    return ne && typeof ne === 'object' && !Array.isArray(ne) && Object.keys(ne).length > 0 ? 'validation' : 'error';
  }
  return status.interrupted ? 'interrupted' : 'done';
}

// Builds the batch graph. opts: loaded, target, available (ids), missing (ids),
// imagesData, refMedia, strings, numeric, mediaSlot, width() -> W (computed on
// the batch graph), upload(file) -> name, now() -> ms, log. Answers { graph, target }.
export async function prepareBatchGraph(opts) {
  const { loaded, available = [], missing = [], imagesData = {}, refMedia = {}, strings = {}, numeric = {} } = opts;
  const { mediaSlot, width, upload, now = Date.now, log = () => {} } = opts;
  let target = opts.target;
  const uploaded = {};
  for (const id of available) {
    if (id === target || !imagesData[id]) continue;
    uploaded[id] = await upload(imagesData[id]);
  }
  const graph = cloneGraph(loaded);
  for (const [id, name] of Object.entries(uploaded)) if (graph[id] && graph[id].inputs) graph[id].inputs.image = name;
  bypassUnusedImageNodes(graph, missing, log);

  const found = findReferenceConditioningNode(graph);
  if (found) {
    const [refId, refNode] = found;
    log(
      `バッチ生成: Reference Conditioning ノード ${refId} (${nodeTitle(refNode) || refNode.class_type}) にリファレンス素材を接続します。`,
    );
    const slot = parseBatchMediaSlot(mediaSlot);
    let w = null;
    for (const kind of REF_KINDS) {
      if (kind.list === 'videos') w = width(graph);
      for (const [i, file] of refSlots(refMedia, kind).entries()) {
        const label = `<${kind.tag} ${i + 1}>`;
        if (slot.type === kind.slot && slot.index === i) {
          target = addReferenceNode(graph, refNode, kind, i, {
            id: `${kind.batchId}_${i}`,
            name: '',
            width: w,
            title: kind.batchTitle,
          });
          const note = kind.list === 'videos' ? ` (出力幅 ${w}px)` : '';
          log(`動画バッチ対象スロット ${label} をノード ${target} に設定しました${note}。`);
        } else if (file) {
          log(`固定リファレンス${kind.word} ${label} をアップロード中: ${file.name}${widthNote(kind, w)}`);
          const name = await upload(file);
          addReferenceNode(graph, refNode, kind, i, {
            id: `${kind.loader}_${i}_${now()}`,
            name,
            width: w,
            title: kind.title,
          });
        }
      }
    }
  }
  writeChoices(graph, strings);
  writePlanSize(graph, numeric);
  return { graph, target };
}
