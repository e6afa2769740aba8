// Studio page state and the recognition tables that pick form fields out of a graph.

import { dict } from '../core/dict.js';

export function emptyRefMedia() {
  return {
    images: new Array(9).fill(null),
    videos: new Array(4).fill(null),
    videoAudios: new Array(4).fill(null),
    audios: new Array(4).fill(null),
  };
}

// One object, so other modules can read and replace its members.
export const studioState = {
  clientId: null,
  socket: null,
  currentPromptId: null,
  currentExecutionOutputs: [],
  selectedOutputIndex: -1,
  jobOpen: false, // the watched job has not ended yet
  jobFailure: null, // 'error' or 'stopped' once the watched job failed or was stopped
  currentBatchWorkflow: null,
  loadedUiWorkflow: null,
  activeMode: 'single',
  loadedSyncWorkflow: null,
  // Keyed by node ids and input names from the workflow file: maps without prototypes.
  syncImagesData: dict(),
  syncPromptsData: dict(),
  serializedImagesCache: dict(),
  syncNumericParams: dict(),
  syncStringParams: dict(),
  sizeMode: 'custom',
  syncRefMedia: emptyRefMedia(),
  lastExecutedSeed: null,
  // catalogue
  availableWorkflows: [],
  activeWorkflowFilename: null,
  isWorkflowInitialized: false,
  defaultSampleImagesCache: null,
  hasAppliedDefaultSampleImagesOnStartup: false,
};

export function splitParamKey(key) {
  const s = String(key);
  const i = s.indexOf('.');
  return i < 0 ? [s, ''] : [s.slice(0, i), s.slice(i + 1)];
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const titleOf = (node) => (node && node._meta && typeof node._meta.title === 'string' ? node._meta.title : '');
const lowTitle = (node) => titleOf(node).toLowerCase();
const cls = (node) => (node && typeof node.class_type === 'string' ? node.class_type : '');
const inp = (node) => (node && node.inputs && typeof node.inputs === 'object' ? node.inputs : {});

export const NUMERIC_PARAM_TARGETS = [
  {
    name: 'size',
    match: (n) => {
      const c = cls(n);
      const i = inp(n);
      const wh = isNum(i.width) && isNum(i.height);
      return (
        ['LatentUpscale', 'ImageScale', 'ImageResize', 'ImageScaleBy'].includes(c) ||
        (c.includes('LatentImage') && wh) ||
        (wh && (c.includes('Video') || c.includes('ChainPlan') || lowTitle(n).includes('production plan')))
      );
    },
    inputs: ['width', 'height'],
    label: '画像サイズ',
    unit: '',
  },
  {
    name: 'videoLength',
    match: (n) =>
      cls(n).includes('Video') && ['length', 'frames', 'num_frames', 'frame_count'].some((k) => isNum(inp(n)[k])),
    inputs: ['length', 'frames', 'num_frames', 'frame_count'],
    label: '動画長',
    unit: '',
  },
  {
    name: 'frameRate',
    match: (n) => isNum(inp(n).frame_rate) || isNum(inp(n).fps),
    inputs: ['frame_rate', 'fps'],
    label: 'フレームレート',
    unit: '',
  },
  {
    name: 'megapixels',
    match: (n) => isNum(inp(n).megapixels),
    inputs: ['megapixels'],
    label: '総画素数',
    unit: 'M',
  },
  {
    name: 'steps',
    match: (n) =>
      cls(n) === 'PrimitiveInt' &&
      isNum(inp(n).value) &&
      ['lightning', 'lora', 'step'].some((w) => lowTitle(n).includes(w)),
    inputs: ['value'],
    label: '生成ステップ数',
    unit: '',
  },
];

export const STRING_PARAM_TARGETS = [
  {
    match: (n) => cls(n) === 'ResolutionSelector' && typeof inp(n).aspect_ratio === 'string',
    input: 'aspect_ratio',
    label: 'アスペクト比 (Aspect Ratio)',
    options: [
      ['1:1 (Square)', '1:1（正方形）'],
      ['16:9 (Widescreen)', '16:9（横長）'],
      ['9:16 (Portrait Widescreen)', '9:16（縦長）'],
      ['4:3 (Standard)', '4:3（横長）'],
      ['3:4 (Portrait Standard)', '3:4（縦長）'],
      ['21:9 (Ultrawide)', '21:9（超横長）'],
      ['3:2 (Photo)', '3:2（写真横）'],
      ['2:3 (Portrait Photo)', '2:3（写真縦）'],
    ],
  },
  {
    match: (n) => cls(n) === 'MiniMaxH3GenerationProfile' && typeof inp(n).scene_continuity === 'string',
    input: 'scene_continuity',
    label: 'シーン連続性 (Continuity)',
    options: [
      ['Visual continuity', 'ビジュアル連続性 (Visual continuity)'],
      ['Independent scenes', '独立ショット (Independent scenes)'],
      ['Hard picture + smooth audio', '完全映像固定＋自然音声 (Hard picture + smooth audio)'],
      ['Hard picture + protected audio', '完全映像固定＋保護音声 (Hard picture + protected audio)'],
    ],
  },
  {
    match: (n) => cls(n) === 'MiniMaxH3GenerationProfile' && typeof inp(n).audio_profile === 'string',
    input: 'audio_profile',
    label: '音声生成モード (Audio Profile)',
    options: [
      ['Generate audio', '音声・SEを連続生成 (Generate audio)'],
      ['Generate fresh audio per scene', 'カット毎に新規音声生成 (Generate fresh audio)'],
      ['No final audio', 'ミュート・無音 (No final audio)'],
    ],
  },
];

export const VIDEO_DURATION_TARGETS = [
  {
    match: (n) =>
      cls(n) === 'PrimitiveFloat' &&
      isNum(inp(n).value) &&
      ['duration', '秒', '時間'].some((w) => lowTitle(n).includes(w)),
    input: 'value',
    group: '動画長設定',
    label: '動画長 (秒)',
    noun: '動画長',
    min: 1,
    max: 30,
    step: 0.5,
  },
];

// A song's length in seconds: a field like the video length, with a song's own
// bounds (the delivered music workflow titles its node so, without "秒").
export const SONG_LENGTH_TARGETS = [
  {
    match: (n) =>
      cls(n) === 'PrimitiveFloat' &&
      isNum(inp(n).value) &&
      ['曲の長さ', 'song length'].some((w) => lowTitle(n).includes(w)),
    input: 'value',
    group: '曲の長さ設定',
    label: '曲の長さ (秒)',
    noun: '曲の長さ',
    min: 1,
    max: 240,
    step: 1,
  },
];

export function getParamNodeTitle(node, id) {
  const c = cls(node);
  const t = lowTitle(node);
  if (c === 'ImageScaleToTotalPixels') return '最大画素数';
  if (c === 'Flux2Scheduler' || c === 'EmptyFlux2LatentImage') return '画像サイズ設定';
  if (c === 'MiniMaxH3ChainPlanModern' || c === 'MiniMaxH3ChainPlan') return '画像サイズ設定 (Production Plan)';
  if (t.includes('production plan')) return '画像サイズ設定 (Production Plan)';
  if (c === 'PrimitiveInt' && t.includes('lightning')) return '生成ステップ数';
  if (titleOf(node)) return titleOf(node);
  return `${c} (ID: ${id})`;
}

export function parseBatchMediaSlot(value) {
  const m = /^(image|video|audio)_(\d+)$/.exec(String(value ?? ''));
  return m ? { type: m[1], index: Number(m[2]) } : { type: 'image', index: 0 };
}

export function batchMediaSlotOptions() {
  const out = [];
  for (let i = 0; i < 9; i++) out.push([`image_${i}`, `Picture ${i + 1}（参照画像 ${i + 1}）`]);
  for (let i = 0; i < 4; i++) out.push([`video_${i}`, `Video ${i + 1}（参照動画 ${i + 1}）`]);
  for (let i = 0; i < 4; i++) out.push([`audio_${i}`, `Audio ${i + 1}（参照音声 ${i + 1}）`]);
  return out;
}
