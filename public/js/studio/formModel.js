// Classification of a graph's nodes into the form's item lists. Pure.
import {
  graphEntries,
  nodeTitle,
  promptKeyOf,
  getLoadImageNodePriority,
  compareImageSlots,
  isMinimaxH3Workflow,
  isLongVideoWorkflow,
  findReferenceConditioningNode,
  findNearestTextNodeFromOutputs,
} from './graph.js';
import {
  NUMERIC_PARAM_TARGETS,
  STRING_PARAM_TARGETS,
  VIDEO_DURATION_TARGETS,
  SONG_LENGTH_TARGETS,
  getParamNodeTitle,
} from './state.js';
import { extractPromptFromPlanJson } from './plan.js';

const GENERIC_SLOT_WORDS = ['画像を読み込む', '画像入力', '画像選択', '入力画像'];
const SLOT_TAIL = '（クリック：ファイル読込、マウスホイール：サイズ変更）';

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

export function slotTitle(node, priority, mode) {
  const t = nodeTitle(node);
  if (t && !GENERIC_SLOT_WORDS.some((w) => t.includes(w))) return t;
  if (mode === 'multi' && priority >= 1 && priority <= 4) return `画像${priority}${SLOT_TAIL}`;
  return `画像${SLOT_TAIL}`;
}

export function classifyWorkflow(workflow, { mode = 'single', filename } = {}) {
  const result = {
    slots: [],
    prompts: [],
    numeric: [],
    choices: [],
    durations: [],
    fixedNumeric: {},
    refNode: null,
    isMinimax: isMinimaxH3Workflow(workflow),
    isLongVideo: isLongVideoWorkflow(workflow, filename),
  };
  let hasMegapixels = false;
  for (const [id, node] of graphEntries(workflow)) {
    if (!node || typeof node !== 'object') continue;
    const cls = typeof node.class_type === 'string' ? node.class_type : '';
    if (cls === 'LoadImage') {
      const priority = getLoadImageNodePriority(id, node);
      result.slots.push({ id, node, priority, title: slotTitle(node, priority, mode) });
      continue;
    }
    const inputs = node.inputs && typeof node.inputs === 'object' ? node.inputs : null;
    if (!inputs) continue;
    const named = nodeTitle(node) || `${cls} (ID: ${id})`;

    // A long-video plan's text stands in for the prompt when no prompt key holds one.
    const key = promptKeyOf(inputs) ?? (typeof inputs.plan_json === 'string' ? 'plan_json' : undefined);
    if (key) {
      const text = key === 'plan_json' ? extractPromptFromPlanJson(inputs[key]) : inputs[key];
      result.prompts.push({ id, title: named, defaultText: text, node, key });
    }

    for (const row of NUMERIC_PARAM_TARGETS) {
      if (!row.match(node)) continue;
      for (const name of row.inputs) {
        if (!isNum(inputs[name])) continue;
        if (result.isMinimax && (name === 'frame_rate' || name === 'fps')) {
          result.fixedNumeric[`${id}.${name}`] = 24;
          continue;
        }
        if (name === 'megapixels') {
          if (hasMegapixels) continue;
          hasMegapixels = true;
        }
        result.numeric.push({
          id,
          groupTitle: getParamNodeTitle(node, id),
          name,
          label: row.label,
          unit: row.unit,
          defaultValue: inputs[name],
          node,
        });
      }
    }

    for (const row of STRING_PARAM_TARGETS) {
      if (!row.match(node)) continue;
      result.choices.push({
        id,
        title: named,
        name: row.input,
        label: row.label,
        defaultValue: inputs[row.input],
        options: row.options,
        placed: false,
      });
    }

    if (!result.isLongVideo) {
      for (const row of [...VIDEO_DURATION_TARGETS, ...SONG_LENGTH_TARGETS]) {
        if (!row.match(node)) continue;
        result.durations.push({
          id,
          title: named,
          name: row.input,
          group: row.group,
          label: row.label,
          noun: row.noun,
          defaultValue: inputs[row.input],
          min: row.min,
          max: row.max,
          step: row.step,
          placed: false,
        });
      }
    }
  }
  result.slots.sort(compareImageSlots);
  const ref = findReferenceConditioningNode(workflow);
  result.refNode = ref || null;
  return result;
}

// The one prompt node whose box is shown.
export function shownPromptNode(workflow, prompts) {
  if (!prompts.length) return null;
  if (prompts.length === 1) return prompts[0];
  const id = findNearestTextNodeFromOutputs(workflow, prompts);
  return prompts.find((p) => p.id === id) || prompts[prompts.length - 1];
}

export function formHasContent(c) {
  return (
    c.slots.length > 0 ||
    c.prompts.length > 0 ||
    c.numeric.length > 0 ||
    c.choices.length > 0 ||
    c.durations.length > 0 ||
    !!c.refNode
  );
}

// Width and height snap to the nearest multiple of 32 (half up), at least 64.
export function snapSize(v) {
  return Math.max(64, Math.floor(v / 32 + 0.5) * 32);
}
