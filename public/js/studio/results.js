// Names around a shown result: its media kind, its extension, and the name it
// is saved under. No DOM here.
import { getLoadImageNodePriority } from './graph.js';

const VIDEO_EXT = ['.mp4', '.webm', '.mov'];
const AUDIO_EXT = ['.wav', '.mp3', '.flac', '.ogg', '.m4a'];

export function mediaKind(filename) {
  const n = String(filename ?? '').toLowerCase();
  if (VIDEO_EXT.some((e) => n.endsWith(e))) return 'video';
  if (AUDIO_EXT.some((e) => n.endsWith(e))) return 'audio';
  return 'image';
}

export function getMediaExtension(name, fallback) {
  if (typeof name === 'string' && name.includes('.')) {
    const ext = name
      .slice(name.lastIndexOf('.') + 1)
      .toLowerCase()
      .trim();
    if (/^[a-z0-9]{1,5}$/.test(ext)) return ext;
  }
  return fallback;
}

// The last component of a path written with either separator; a name from a
// restored state file may carry folders, which must never reach the saved name.
export function plainFileName(name) {
  const parts = String(name ?? '').split(/[\\/]/);
  const last = parts[parts.length - 1];
  return last === '.' || last === '..' ? '' : last;
}

const MADE_UP = [
  /^preview_input(_\d+)?$/i,
  /^ComfyUI_\d+_*$/i,
  /^batch_\d+(_.*)?$/i,
  /^input_\d+$/i,
  /^blob$/i,
  /^generated_file$/i,
];

// Base name of an input file, or null when the program, ComfyUI or the browser made the name up.
export function sanitizeImageBaseName(name) {
  if (typeof name !== 'string' || name === '') return null;
  let base = plainFileName(name)
    .replace(/\.[^/.]+$/, '')
    .trim();
  if (MADE_UP.some((re) => re.test(base))) return null;
  base = base.replace(/^(preview_input_\d+_|ComfyUI_\d+_)/i, '');
  base = base.replace(/^[-_\s]+|[-_\s]+$/g, '');
  if (base === '' || /^blob$/i.test(base) || /^preview_input/i.test(base) || /^ComfyUI_/i.test(base)) return null;
  return base;
}

const two = (n) => String(n).padStart(2, '0');

export function timeStamp(d = new Date()) {
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}_${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

const PRIMARY_WORDS = ['person', 'human', 'model', 'body', 'face', 'character', 'man', 'woman'];
const leadingNumber = (id) => {
  const m = /^\d+/.exec(String(id));
  return m ? Number(m[0]) : null;
};

// The name a result is saved under: "{primary}_{D}.{X}" or "{D}.{X}".
// imagesData: node id -> File (or anything with a name); graph: the loaded graph.
export function savedMediaName({ mode, imagesData, graph, ext, date = new Date() }) {
  const stamp = timeStamp(date);
  if (mode === 'text_to_image') return `${stamp}.${ext}`;
  const ids = Object.keys(imagesData || {}).map((id, order) => ({
    id,
    order,
    priority: getLoadImageNodePriority(id, graph ? graph[id] : null),
    num: leadingNumber(id),
  }));
  ids.sort((a, b) => {
    if (a.priority !== b.priority) return a.priority - b.priority;
    if (a.num !== null && b.num !== null && a.num !== b.num) return a.num - b.num;
    return a.order - b.order;
  });
  const names = [];
  for (const { id } of ids) {
    const file = imagesData[id];
    if (!file) continue;
    const base = sanitizeImageBaseName(file.name);
    if (base !== null && !names.includes(base)) names.push(base);
  }
  if (names.length === 0) return `${stamp}.${ext}`;
  const primary = names.find((n) => PRIMARY_WORDS.some((w) => n.toLowerCase().includes(w))) || names[0];
  return `${primary}_${stamp}.${ext}`;
}

export function viewQuery(filename, subfolder, type, now = Date.now()) {
  return new URLSearchParams({
    filename: String(filename ?? ''),
    subfolder: subfolder ? String(subfolder) : '',
    type: type ? String(type) : 'output',
    t: String(now),
  }).toString();
}

// What the save reads back from a shown element's address.
export function fileFromViewAddress(src, fallbackExt) {
  const url = new URL(src, 'http://127.0.0.1/');
  const raw = url.searchParams.get('filename') || '';
  const ext = getMediaExtension(raw, fallbackExt);
  return {
    filename: raw || `generated_file.${ext}`,
    ext,
    subfolder: url.searchParams.get('subfolder') || '',
    type: url.searchParams.get('type') || 'output',
  };
}
