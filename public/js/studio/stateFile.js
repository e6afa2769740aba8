// The UI state file: its record, its download name, where saved images go back,
// and which import format a JSON value is. Pure.
import { graphEntries, loadImageSlots } from './graph.js';
import { STATE_FILE_TYPE } from './catalogue.js';

export { STATE_FILE_TYPE };

export function buildStateRecord(s, seedText) {
  return {
    type: STATE_FILE_TYPE,
    workflow: s.loadedSyncWorkflow,
    filename: 'workflow',
    prompts: s.syncPromptsData,
    images: s.serializedImagesCache,
    seed: seedText === undefined || seedText === null ? '-1' : String(seedText),
    numericParams: s.syncNumericParams,
    stringParams: s.syncStringParams,
  };
}

const pad = (v) => String(v).padStart(2, '0');
export function stateDownloadName(filename, date = new Date()) {
  let hint = String(filename || '');
  if (hint.startsWith('ファイル読込: ')) hint = hint.slice('ファイル読込: '.length).replace(/\.json$/i, '');
  else if (hint.startsWith('ComfyUI同期')) hint = hint.replace(/\s+/g, '_').replace(/[:()]/g, '');
  if (!hint) hint = 'workflow';
  const stamp = `${date.getFullYear()}${pad(date.getMonth() + 1)}${pad(date.getDate())}_${pad(date.getHours())}${pad(date.getMinutes())}${pad(date.getSeconds())}`;
  return `${hint}_state_${stamp}.json`;
}

// Where each saved image entry goes: [target key, record], later entries winning.
// hasBox(key) tells whether the page has an upload box for that key.
export function mapStateImages(images, workflow, hasBox = () => false) {
  const slots = loadImageSlots(workflow).map((s) => s.id);
  const out = new Map();
  graphEntries(images).forEach(([key, rec], i) => {
    if (!rec || !rec.dataUrl) return;
    let target = key;
    if (!(slots.includes(key) || hasBox(key)) && slots.length) {
      const k = /^\d+$/.test(key) ? Number(key) : NaN;
      if (k >= 1 && k <= slots.length) target = slots[k - 1];
      else if (i < slots.length) target = slots[i];
    }
    out.delete(target);
    out.set(target, rec);
  });
  return [...out.entries()];
}

export const NOT_APP_JSON_MESSAGE = '読み込んだJSONは本アプリが保存したJSONではありません。';
export const NOT_COMFY_JSON_MESSAGE = '読み込んだJSONは有効なComfyUIのワークフローデータではありません。';

// 'api', 'ui' or null.
export function detectImportFormat(value) {
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    if (Object.values(value).some((m) => m && typeof m === 'object' && typeof m.class_type === 'string')) return 'api';
    if (Array.isArray(value.nodes)) return 'ui';
  }
  return null;
}

// The last entry of ComfyUI's history and its API graph, or an error message.
export const HISTORY_EXTRACT_ERROR = '履歴データからワークフロー構造を抽出できませんでした。';
export function lastHistoryWorkflow(history) {
  const keys = history && typeof history === 'object' ? Object.keys(history) : [];
  if (!keys.length) return null;
  const id = keys[keys.length - 1];
  const entry = history[id];
  if (!entry || !Array.isArray(entry.prompt) || entry.prompt.length < 3) throw new Error(HISTORY_EXTRACT_ERROR);
  const graph = entry.prompt[2];
  // An entry without a graph is a failed sync, not an empty form.
  if (!graph || typeof graph !== 'object' || Array.isArray(graph) || Object.keys(graph).length === 0)
    throw new Error(HISTORY_EXTRACT_ERROR);
  return { id, workflow: graph };
}

export function resizeTarget(width, height, maxDimension = 1024) {
  if (width <= maxDimension && height <= maxDimension) return null;
  if (width > height) return { width: maxDimension, height: Math.round((height * maxDimension) / width) };
  return { width: Math.round((width * maxDimension) / height), height: maxDimension };
}

const VIDEO_EXT = /\.(mp4|webm|mov|mkv|avi|flv|wmv)$/i;
const AUDIO_EXT = /\.(mp3|wav|ogg|flac|m4a|aac)$/i;
export function uploadKind(file) {
  const type = (file && file.type) || '';
  const name = (file && file.name) || '';
  if (type.startsWith('video/') || VIDEO_EXT.test(name)) return '動画';
  if (type.startsWith('audio/') || AUDIO_EXT.test(name)) return '音声';
  return '画像';
}
