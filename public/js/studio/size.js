// Output size of a workflow: resolution from aspect ratio and megapixels, and a
// trace of the image size back from the output nodes. Pure.
import { graphEntries, findPlanJsonNode } from './graph.js';
import { studioState } from './state.js';

export const ASPECT_RATIO_RATIOS = [
  ['1:1', 1, 1],
  ['2:3', 2, 3],
  ['3:2', 3, 2],
  ['3:4', 3, 4],
  ['4:3', 4, 3],
  ['9:16', 9, 16],
  ['16:9', 16, 9],
  ['21:9', 21, 9],
];

const MP = 1048576;
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const roundHalfUp = (x) => Math.floor(x + 0.5);

export function calculateResolutionFromMegapixels(aspectRatioStr, megapixels, multiple = 32) {
  if (!aspectRatioStr || typeof megapixels !== 'number' || !Number.isFinite(megapixels) || !(megapixels > 0))
    return null;
  const text = String(aspectRatioStr);
  const hit = ASPECT_RATIO_RATIOS.find(([k]) => text.includes(k)) || ['1:1', 1, 1];
  const [aspectKey, w, h] = hit;
  const m = multiple || 32;
  const scale = Math.sqrt((megapixels * MP) / (w * h));
  const width = roundHalfUp((w * scale) / m) * m;
  const height = roundHalfUp((h * scale) / m) * m;
  let tag = '高解像度';
  if (megapixels <= 0.35) tag = '高速テスト';
  else if (megapixels <= 0.75) tag = '標準';
  else if (megapixels <= 1.05) tag = '高品質 768p';
  return { width, height, aspectKey, tag, megapixels, actualMegapixels: ((width * height) / MP).toFixed(2) };
}

function formNumber(id, node, name, params) {
  const key = `${id}.${name}`;
  if (params && isNum(params[key])) return params[key];
  const v = node.inputs ? node.inputs[name] : undefined;
  return isNum(v) ? v : undefined;
}

const isLink = (v) => Array.isArray(v) && v.length >= 2;

function upscaleFactor(workflow, link) {
  if (!isLink(link)) return 2;
  const loader = workflow[String(link[0])];
  const name =
    loader && loader.inputs && typeof loader.inputs.model_name === 'string'
      ? loader.inputs.model_name.toLowerCase()
      : '';
  for (const [k, f] of [
    ['8x', 8],
    ['4x', 4],
    ['3x', 3],
    ['2x', 2],
    ['1x', 1],
  ])
    if (name.includes(k)) return f;
  return 2;
}

// params: the form's numeric values (syncNumericParams), read before the graph's.
export function traceNodeSize(nodeId, workflow, visited = new Set(), params = studioState.syncNumericParams) {
  const id = String(nodeId);
  if (visited.has(id) || !workflow || !workflow[id]) return null;
  visited.add(id);
  const node = workflow[id];
  const inputs = node.inputs && typeof node.inputs === 'object' ? node.inputs : {};
  const cls = node.class_type;
  const trace = (link) => (isLink(link) ? traceNodeSize(link[0], workflow, visited, params) : null);
  const ownSize = () => {
    if (!isNum(inputs.width) || !isNum(inputs.height)) return null;
    const w = formNumber(id, node, 'width', params);
    const h = formNumber(id, node, 'height', params);
    return w && h ? { width: w, height: h } : null;
  };
  const scaled = (size, f) => ({ width: Math.round(size.width * f), height: Math.round(size.height * f) });

  if (cls === 'LoadImage') return ownSize();
  if (['EmptyLatentImage', 'LatentUpscale', 'ImageScale', 'ImageResize'].includes(cls)) {
    const s = ownSize();
    if (s) return s;
  } else if (cls === 'LatentUpscaleBy' || cls === 'ImageScaleBy') {
    const f = isNum(inputs.scale_by) ? formNumber(id, node, 'scale_by', params) : 1.0;
    const srcName = ['samples', 'image', 'latent_image'].find((k) => inputs[k] !== undefined);
    const s = srcName ? trace(inputs[srcName]) : null;
    if (s) return scaled(s, f);
  } else if (cls === 'ImageUpscaleWithModel') {
    const f = upscaleFactor(workflow, inputs.upscale_model);
    const s = trace(inputs.image);
    if (s) return scaled(s, f);
  }
  for (const k of ['samples', 'image', 'images', 'latent_image', 'model', 'vae']) {
    if (!isLink(inputs[k])) continue;
    const s = trace(inputs[k]);
    if (s) return s;
  }
  return null;
}

const OUTPUT_CLASSES = ['SaveImage', 'PreviewImage', 'SaveAnimatedWEBP', 'VHS_VideoCombine', 'SaveImageWebp'];

export function detectWorkflowOutputSize(workflow, params = studioState.syncNumericParams) {
  if (!workflow) return null;
  const entries = graphEntries(workflow).filter(([, n]) => n && typeof n === 'object');
  let outputs = entries.filter(([, n]) => OUTPUT_CLASSES.includes(n.class_type));
  if (!outputs.length) {
    outputs = entries.filter(
      ([, n]) =>
        typeof n.class_type === 'string' && (n.class_type.includes('Save') || n.class_type.includes('Preview')),
    );
  }
  let best = null;
  for (const [, n] of outputs) {
    const inputs = n.inputs || {};
    const srcName = ['images', 'images_or_video', 'image', 'frames'].find((k) => inputs[k] !== undefined);
    if (!srcName || !isLink(inputs[srcName])) continue;
    const s = traceNodeSize(inputs[srcName][0], workflow, new Set(), params);
    if (s && (!best || s.width * s.height > best.width * best.height)) best = s;
  }
  if (best) return best;
  const src = entries.find(
    ([, n]) =>
      (n.class_type === 'EmptyLatentImage' || n.class_type === 'LoadImage') &&
      isNum(n.inputs && n.inputs.width) &&
      isNum(n.inputs && n.inputs.height),
  );
  return src ? { width: src[1].inputs.width, height: src[1].inputs.height } : null;
}

// Aspect ratio, megapixels and multiple as the form and the graph give them.
export function lookupResolutionInputs(workflow, numeric = {}, strings = {}) {
  const entries = graphEntries(workflow).filter(([, n]) => n && typeof n === 'object');
  let aspect = Object.entries(strings).find(([k, v]) => k.endsWith('.aspect_ratio') && typeof v === 'string');
  aspect = aspect ? aspect[1] : undefined;
  if (aspect === undefined) {
    const e = entries.find(([, n]) => n.inputs && typeof n.inputs.aspect_ratio === 'string');
    aspect = e ? e[1].inputs.aspect_ratio : undefined;
  }
  let mp = Object.entries(numeric).find(([k, v]) => k.endsWith('.megapixels') && isNum(v));
  mp = mp ? mp[1] : undefined;
  if (mp === undefined) {
    const e = entries.find(([, n]) => n.inputs && isNum(n.inputs.megapixels));
    mp = e ? e[1].inputs.megapixels : undefined;
  }
  const sel = entries.find(([, n]) => n.class_type === 'ResolutionSelector' && n.inputs && isNum(n.inputs.multiple));
  return { aspect, megapixels: mp, multiple: sel ? sel[1].inputs.multiple : 32 };
}

export function getResolvedVideoOutputWidth(
  workflow,
  numeric = studioState.syncNumericParams,
  strings = studioState.syncStringParams,
) {
  const g = workflow || studioState.loadedSyncWorkflow || {};
  const plan = findPlanJsonNode(g);
  if (plan) {
    const [pid, pnode] = plan;
    const typed = numeric[`${pid}.width`];
    const own = pnode.inputs && pnode.inputs.width;
    const w = isNum(typed) && typed > 0 ? typed : isNum(own) && own > 0 ? own : null;
    if (w !== null) return roundHalfUp(w / 32) * 32;
  }
  const { aspect, megapixels, multiple } = lookupResolutionInputs(g, numeric, strings);
  if (aspect) {
    const r = calculateResolutionFromMegapixels(
      aspect,
      isNum(megapixels) && megapixels > 0 ? megapixels : 0.72,
      multiple,
    );
    if (r && r.width) return r.width;
  }
  const out = detectWorkflowOutputSize(g, numeric);
  if (out && out.width > 0) return out.width;
  const typedWidth = Object.entries(numeric).find(([k, v]) => k.endsWith('.width') && isNum(v) && v > 0);
  if (typedWidth) return typedWidth[1];
  return 768;
}

// Text of the resolution hint, or '' when nothing can be said.
export function outputSizeHintText(workflow, numeric = {}, strings = {}) {
  if (!workflow && !Object.keys(numeric).length && !Object.keys(strings).length) return '';
  const { aspect, megapixels, multiple } = lookupResolutionInputs(workflow || {}, numeric, strings);
  if (aspect && megapixels !== undefined) {
    const r = calculateResolutionFromMegapixels(aspect, megapixels, multiple);
    if (r) return `${r.width}px × ${r.height}px`;
  }
  const out = detectWorkflowOutputSize(workflow, numeric);
  return out && out.width && out.height ? `${out.width}px × ${out.height}px` : '';
}
