// The reproduction payload and the three script forms that post it to the
// application API server. Pure: the page gathers its inputs (reproUi.js).
import { graphEntries, loadImageSlots, isLongVideoWorkflow, findPlanJsonNode } from './graph.js';
import { extractPromptFromPlanJson } from './plan.js';
import { resolveSeed } from './filling.js';

export const REPRO_URL = 'http://127.0.0.1:8388/api/';
export const REPRO_CONTENT_TYPE = 'application/json; charset=utf-8';
const DEFAULT_COMFY_PORT = 8188;
const SEED_LIMIT = 1000000000000; // seeds are drawn from 0 to 999,999,999,999

const DEFAULT_WORKFLOWS = {
  single: '11_画像編集.json',
  multi: '12_ミックス画像編集.json',
  movie: '14_Quorvik.json',
};
const FALLBACK_WORKFLOW = '13_画像生成.json';

const FORMAT_LABELS = { powershell: 'PowerShell', curl: 'cURL', python: 'Python' };

export function reproFormat(value) {
  return Object.hasOwn(FORMAT_LABELS, value) ? value : 'powershell';
}

export function reproFormatLabel(value) {
  return FORMAT_LABELS[reproFormat(value)];
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const inputsOf = (n) => (n && n.inputs && typeof n.inputs === 'object' ? n.inputs : {});
const lowTitle = (n) => (n && n._meta && typeof n._meta.title === 'string' ? n._meta.title.toLowerCase() : '');
const inputName = (key) => {
  const s = String(key);
  const i = s.indexOf('.');
  return i < 0 ? '' : s.slice(i + 1);
};
const nodeIdOf = (key) => {
  const s = String(key);
  const i = s.indexOf('.');
  return i < 0 ? s : s.slice(0, i);
};

const STEP_WORDS = ['lightning', 'lora', 'ステップ'];
const DURATION_WORDS = ['duration', '秒', '時間'];
const isStepNode = (n) => !!n && n.class_type === 'PrimitiveInt' && STEP_WORDS.some((w) => lowTitle(n).includes(w));
const isDurationNode = (n) =>
  !!n && n.class_type === 'PrimitiveFloat' && DURATION_WORDS.some((w) => lowTitle(n).includes(w));

// Form numbers as [key, value] in graph order of their nodes (stable within a node).
function formNumbersInGraphOrder(graph, numeric) {
  const rank = new Map(graphEntries(graph).map(([id], i) => [id, i]));
  const rows = Object.entries(numeric || {}).filter(([, v]) => isNum(v));
  const at = (k) => (rank.has(nodeIdOf(k)) ? rank.get(nodeIdOf(k)) : Number.MAX_SAFE_INTEGER);
  return rows
    .map((r, i) => [r, i])
    .sort((a, b) => at(a[0][0]) - at(b[0][0]) || a[1] - b[1])
    .map(([r]) => r);
}

function lastFormNumber(numeric, suffix) {
  let found;
  for (const [k, v] of Object.entries(numeric || {})) if (String(k).endsWith(suffix) && isNum(v)) found = v;
  return found;
}

function firstFormValue(values, suffix, test) {
  for (const [k, v] of Object.entries(values || {})) if (String(k).endsWith(suffix) && test(v)) return v;
  return undefined;
}

function firstGraphInput(graph, name, test) {
  for (const [, n] of graphEntries(graph)) if (test(inputsOf(n)[name])) return inputsOf(n)[name];
  return undefined;
}

export function firstPromptText(graph, prompts) {
  const p = prompts || {};
  for (const [id] of graphEntries(graph)) if (typeof p[id] === 'string') return p[id];
  for (const v of Object.values(p)) if (typeof v === 'string') return v;
  return '';
}

export function reproSteps(graph, numeric) {
  for (const [k, v] of formNumbersInGraphOrder(graph, numeric)) {
    if (inputName(k) === 'steps' || isStepNode(graph && graph[nodeIdOf(k)])) return v;
  }
  for (const [, n] of graphEntries(graph)) {
    if (isStepNode(n) && isNum(inputsOf(n).value)) return inputsOf(n).value;
    if (isNum(inputsOf(n).steps)) return inputsOf(n).steps;
  }
  return undefined;
}

export function reproDuration(graph, numeric) {
  for (const [k, v] of formNumbersInGraphOrder(graph, numeric)) {
    if (inputName(k) === 'duration' || isDurationNode(graph && graph[nodeIdOf(k)])) return v;
  }
  for (const [, n] of graphEntries(graph)) if (isDurationNode(n) && isNum(inputsOf(n).value)) return inputsOf(n).value;
  return undefined;
}

// scene: {shared, scenes} as read from the Scene Prompts editor (untrimmed).
export function moviePrompt(graph, { filename, scene, prompts } = {}) {
  let text = '';
  const plan = isLongVideoWorkflow(graph, filename) ? findPlanJsonNode(graph) : undefined;
  if (plan) {
    const shared = String(scene?.shared ?? '').trim();
    const scenes = (scene?.scenes || [])
      .map((s) => String(s ?? '').trim())
      .filter((s) => s !== '')
      .join('\n\n');
    text = [shared, scenes].filter((s) => s !== '').join('\n\n');
    if (!text) text = extractPromptFromPlanJson(plan[1].inputs.plan_json) || '';
  }
  return text || firstPromptText(graph, prompts);
}

export function reproSeed({ seedField, lastExecutedSeed, graph, random = Math.random }) {
  const field = resolveSeed(seedField ?? '-1', () => 0);
  if (!field.drawn) return field.seed;
  if (Number.isSafeInteger(lastExecutedSeed)) return lastExecutedSeed;
  for (const [, n] of graphEntries(graph)) {
    const i = inputsOf(n);
    if (isNum(i.noise_seed) && i.noise_seed > 0) return i.noise_seed;
    if (isNum(i.seed) && i.seed > 0) return i.seed;
  }
  return Math.floor(random() * SEED_LIMIT);
}

const fileNameOf = (f) => (f && typeof f.name === 'string' ? f.name : '');

export function outputFolder(text) {
  return String(text ?? '')
    .trim()
    .replace(/\\/g, '/')
    .replace(/\/$/, '');
}

// shownFilename: the `filename` of the shown result's address, if any.
export function outputFileName({ mode, shownFilename, slotFiles }) {
  const ext = mode === 'movie' ? '.mp4' : '.png';
  let name = `output${ext}`;
  if (shownFilename) name = shownFilename;
  const first = (slotFiles || []).find((f) => fileNameOf(f));
  if (first) {
    const base = fileNameOf(first)
      .replace(/^.*[/\\]/, '')
      .replace(/\.[^.]+$/, '');
    if (base) name = base + ext;
  }
  return name;
}

// The `filename` query parameter of a result address, or ''.
export function shownResultFilename(src) {
  if (!src) return '';
  try {
    return new URL(src, 'http://127.0.0.1/').searchParams.get('filename') || '';
  } catch {
    return '';
  }
}

/**
 * state: {mode, workflowFilename, graph, images (node id -> File), prompts,
 *   numeric, strings, seedField, lastExecutedSeed, comfyPort, outputFolderText,
 *   shownResultSrc, scene, random}
 */
export function buildReproPayload(state) {
  const { mode, graph } = state;
  const slotFiles = loadImageSlots(graph).map((s) => (state.images || {})[s.id] || null);
  const payload = { workflow: state.workflowFilename || DEFAULT_WORKFLOWS[mode] || FALLBACK_WORKFLOW };
  const numeric = state.numeric || {};
  if (mode === 'text_to_image') {
    payload.prompt = firstPromptText(graph, state.prompts);
    payload.width = lastFormNumber(numeric, '.width') ?? 1024;
    payload.height = lastFormNumber(numeric, '.height') ?? 1024;
  } else if (mode === 'movie') {
    payload.prompt = moviePrompt(graph, {
      filename: state.workflowFilename,
      scene: state.scene,
      prompts: state.prompts,
    });
    if (fileNameOf(slotFiles[0])) payload.image1_path = fileNameOf(slotFiles[0]);
    const mp = firstFormValue(numeric, '.megapixels', isNum) ?? firstGraphInput(graph, 'megapixels', isNum);
    if (mp !== undefined) payload.megapixels = mp;
    const steps = reproSteps(graph, numeric);
    if (steps !== undefined) payload.steps = steps;
    const duration = reproDuration(graph, numeric);
    if (duration !== undefined) payload.duration = duration;
    const isText = (v) => typeof v === 'string';
    const ar = firstFormValue(state.strings, '.aspect_ratio', isText) ?? firstGraphInput(graph, 'aspect_ratio', isText);
    if (ar) payload.aspect_ratio = ar;
  } else {
    slotFiles.slice(0, 4).forEach((f, i) => {
      if (fileNameOf(f)) payload[`image${i + 1}_path`] = fileNameOf(f);
    });
    payload.prompt = firstPromptText(graph, state.prompts);
  }
  const name = outputFileName({ mode, shownFilename: shownResultFilename(state.shownResultSrc), slotFiles });
  payload.output_path = `${outputFolder(state.outputFolderText)}/${name}`;
  payload.seed = reproSeed(state);
  const port = Number(state.comfyPort);
  if (Number.isFinite(port) && port !== DEFAULT_COMFY_PORT) payload.port = port;
  return payload;
}

// ------------------------------------------------------------- scripts ---

// Quote marks that end a single-quoted string in PowerShell: the ASCII one and
// the typographic U+2018-U+201B. Doubling any of them keeps it literal.
const PS_QUOTES = /['\u2018-\u201b]/g;

export function powershellScript(payload) {
  const body = JSON.stringify(payload).replace(PS_QUOTES, (q) => q + q);
  return `Invoke-RestMethod -Uri "${REPRO_URL}" -Method Post -ContentType "${REPRO_CONTENT_TYPE}" -Body '${body}'`;
}

const u = (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`;

// Compact JSON whose text holds no quote mark of any kind inside its strings:
// ', " and U+2018-U+201B become \u escapes (same value for any JSON reader), so
// the single-quoted body cannot be ended from a prompt in bash, PowerShell or
// cmd.exe. Outside strings JSON has no backslash, so escapes pair up exactly.
export function quoteFreeJson(value) {
  return JSON.stringify(value).replace(/\\.|['\u2018-\u201b]/g, (m) => {
    if (m === '\\"') return '\\u0022';
    return m.length === 1 ? u(m) : m;
  });
}

export function curlScript(payload) {
  return `curl -X POST "${REPRO_URL}" -H "Content-Type: ${REPRO_CONTENT_TYPE}" -d '${quoteFreeJson(payload)}'`;
}

// A Python literal laid out like JSON indented by 4; null, true and false
// become None, True and False so the script runs for every value.
export function pythonLiteral(value, indent = '') {
  if (value === null || value === undefined || (typeof value === 'number' && !Number.isFinite(value))) return 'None';
  if (value === true) return 'True';
  if (value === false) return 'False';
  if (typeof value === 'number' || typeof value === 'string') return JSON.stringify(value);
  const inner = `${indent}    `;
  if (Array.isArray(value)) {
    if (value.length === 0) return '[]';
    return `[\n${value.map((v) => inner + pythonLiteral(v, inner)).join(',\n')}\n${indent}]`;
  }
  const entries = Object.entries(value).filter(([, v]) => v !== undefined && typeof v !== 'function');
  if (entries.length === 0) return '{}';
  return `{\n${entries.map(([k, v]) => `${inner}${JSON.stringify(k)}: ${pythonLiteral(v, inner)}`).join(',\n')}\n${indent}}`;
}

export function pythonScript(payload) {
  return [
    '# -*- coding: utf-8 -*-',
    'import requests',
    '',
    `url = "${REPRO_URL}"`,
    `headers = {"Content-Type": "${REPRO_CONTENT_TYPE}"}`,
    `payload = ${pythonLiteral(payload)}`,
    '',
    'response = requests.post(url, json=payload, headers=headers)',
    'print(response.json())',
  ].join('\n');
}

export function reproScript(format, payload) {
  const f = reproFormat(format);
  if (f === 'curl') return curlScript(payload);
  if (f === 'python') return pythonScript(payload);
  return powershellScript(payload);
}

export const PATH_NOTICE =
  '\n\n【ご注意】\n下記 image1_path(またはimage2_path)のファイル名を絶対パス名に書き換えてから実行してください（絶対パスで指定する必要があります）。';

export function copiedMessage(format) {
  return `再現用${reproFormatLabel(format)}コードをクリップボードにコピーしました！`;
}

export function reproAlertText(format, payload, script) {
  const notice = 'image1_path' in payload || 'image2_path' in payload ? PATH_NOTICE : '';
  return `${copiedMessage(format)}${notice}\n\n${script}`;
}
