// Small tests and walks over API-format graphs, shared by the studio modules.
// Graph order, the image slot order and the prompt keys are app.py's too:
// tests/cases/graph-rules.json holds both sides to the same cases.
import { studioState } from './state.js';

const CANONICAL_INT = /^(0|[1-9][0-9]*)$/;

function compareIntText(a, b) {
  if (a.length !== b.length) return a.length - b.length;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Graph order: canonical integer ids ascending by value, then every other id in
// the object's own order. Computed, because ids above 2^32 are not array indices
// and JavaScript keeps them in insertion order.
export function graphEntries(graph) {
  if (!graph || typeof graph !== 'object') return [];
  const ints = [];
  const others = [];
  for (const key of Object.keys(graph)) (CANONICAL_INT.test(key) ? ints : others).push(key);
  ints.sort(compareIntText);
  return ints.concat(others).map((k) => [k, graph[k]]);
}

// Digit runs compare by numeric value ("9" before "10").
export function naturalCompare(a, b) {
  const ra = String(a).match(/\d+|\D+/g) || [];
  const rb = String(b).match(/\d+|\D+/g) || [];
  for (let i = 0; i < Math.min(ra.length, rb.length); i++) {
    const x = ra[i];
    const y = rb[i];
    if (x === y) continue;
    const dx = /^\d/.test(x);
    const dy = /^\d/.test(y);
    if (dx && dy) {
      const nx = x.replace(/^0+(?=\d)/, '');
      const ny = y.replace(/^0+(?=\d)/, '');
      const c = compareIntText(nx, ny);
      if (c !== 0) return c;
      continue;
    }
    return x < y ? -1 : 1;
  }
  return ra.length - rb.length;
}

export function normalizeTitle(s) {
  return String(s ?? '')
    .replace(/[０-９Ａ-Ｚａ-ｚ]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xfee0))
    .replace(/[\s_-]+/g, '')
    .toLowerCase();
}

// The inputs that carry a node's prompt text, in the order they are looked for.
// app.py's runs use the same keys and the same order (server/app_runs.py).
const PROMPT_KEYS = Object.freeze(['text', 'prompt', 'value', 'string']);

export function promptKeyOf(inputs) {
  return PROMPT_KEYS.find((k) => typeof inputs[k] === 'string');
}

export function nodeTitle(node) {
  return node && node._meta && typeof node._meta.title === 'string' ? node._meta.title : '';
}

export function getLoadImageNodePriority(_id, node) {
  if (!node) return 99;
  const raw =
    (node._meta && node._meta.title) || node.title || (node.properties && node.properties['Node name for S&R']) || '';
  const t = normalizeTitle(raw);
  for (const d of ['1', '2', '3', '4']) if (t.includes(d)) return Number(d);
  return 99;
}

// Slot order: priority ascending, ties by node id in numeric-aware order.
export function compareImageSlots(a, b) {
  return a.priority - b.priority || naturalCompare(a.id, b.id);
}

export function loadImageSlots(graph) {
  return graphEntries(graph)
    .filter(([, n]) => n && n.class_type === 'LoadImage')
    .map(([id, node]) => ({ id, node, priority: getLoadImageNodePriority(id, node) }))
    .sort(compareImageSlots);
}

const nodesOf = (graph) => graphEntries(graph).filter(([, n]) => n && typeof n === 'object');

export function isMinimaxH3Workflow(graph) {
  if (!graph || typeof graph !== 'object') return false;
  for (const [, n] of nodesOf(graph)) {
    if (typeof n.class_type === 'string' && n.class_type.toLowerCase().includes('minimax')) return true;
    const inputs = n.inputs && typeof n.inputs === 'object' ? n.inputs : {};
    for (const v of Object.values(inputs)) {
      if (typeof v === 'string' && v.toLowerCase().includes('minimax_h3')) return true;
    }
  }
  return false;
}

const LONG_VIDEO_CLASSES = [
  'MiniMaxH3ChainScenePromptEditor',
  'MiniMaxH3ChainRichScenePromptEditor',
  'MiniMaxH3ChainPlanModern',
  'MiniMaxH3ChainPlan',
];

export function isLongVideoWorkflow(graph, filename = studioState.activeWorkflowFilename) {
  if (!graph || typeof graph !== 'object') return false;
  const f = String(filename || '').toLowerCase();
  if (f && (f.includes('長尺') || f.includes('long_video') || f.includes('15_'))) return true;
  for (const [, n] of nodesOf(graph)) {
    if (LONG_VIDEO_CLASSES.includes(n.class_type)) return true;
    if (n.inputs && typeof n.inputs.plan_json === 'string') return true;
    const t = nodeTitle(n).toLowerCase();
    if (t.includes('scene prompts') || t.includes('production plan')) return true;
  }
  return false;
}

function findFirst(graph, test) {
  if (!graph || typeof graph !== 'object') return undefined;
  return nodesOf(graph).find(([id, n]) => test(n, id));
}

export function findScenePromptEditorNode(graph) {
  return findFirst(
    graph,
    (n) =>
      n.class_type === 'MiniMaxH3ChainScenePromptEditor' ||
      n.class_type === 'MiniMaxH3ChainRichScenePromptEditor' ||
      nodeTitle(n).toLowerCase().includes('scene prompt'),
  );
}

export function findPlanJsonNode(graph) {
  return findFirst(graph, (n) => n.inputs && typeof n.inputs.plan_json === 'string');
}

export function findReferenceConditioningNode(graph) {
  return findFirst(
    graph,
    (n) =>
      n.class_type === 'MiniMaxH3ReferenceToVideo' || nodeTitle(n).toLowerCase().includes('reference conditioning'),
  );
}

export const OUTPUT_TYPES = [
  'SaveImage',
  'PreviewImage',
  'VHS_VideoCombine',
  'SaveAnimatedWEBP',
  'SaveAnimatedPNG',
  'SaveVideo',
  'VideoOutput',
  'MiniMaxH3ChainAssemble',
  'MiniMaxH3ChainLoopEnd',
  'MiniMaxH3ChainSegmentSave',
  'PlayAudio',
  'SaveAudio',
];

// Breadth-first walk upward from every output node; the first candidate met wins.
export function findNearestTextNodeFromOutputs(graph, candidates) {
  if (!graph || !Array.isArray(candidates) || candidates.length === 0) return null;
  const wanted = new Set(candidates.map((c) => String(c.id)));
  const queue = [];
  const visited = new Set();
  for (const [id, n] of nodesOf(graph)) {
    if (OUTPUT_TYPES.includes(n.class_type)) {
      queue.push(id);
      visited.add(id);
    }
  }
  for (let head = 0; head < queue.length; head++) {
    const id = queue[head];
    if (wanted.has(id)) return id;
    const node = graph[id];
    const inputs = node && node.inputs && typeof node.inputs === 'object' ? node.inputs : {};
    for (const v of Object.values(inputs)) {
      if (!Array.isArray(v) || v.length < 2) continue;
      if (typeof v[0] !== 'number' && typeof v[0] !== 'string') continue;
      const src = String(v[0]);
      if (visited.has(src)) continue;
      visited.add(src);
      queue.push(src);
    }
  }
  return null;
}
