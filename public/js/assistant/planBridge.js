// Keeps the scenario wizard's record and a long-video graph's plan in step:
// the wizard's theme and reference roles become the plan's shared prompt, its
// cuts become the plan's scenes, and a loaded plan gives the wizard its cuts.
import { studioState } from '../studio/state.js';
import { hasJapaneseOrExtensionA } from '../core/japanese.js';
import { isLongVideoWorkflow, findPlanJsonNode, findScenePromptEditorNode } from '../studio/graph.js';
import {
  defaultPlan,
  parsePlan,
  stringifyPlan,
  textToLines,
  linesToText,
  extractPromptFromPlanJson,
  cutTime,
  DEFAULT_SCENE_LENGTH,
  DEFAULT_SCENE_STEPS,
} from '../studio/plan.js';
import { renderScenePromptsEditorUI } from '../studio/scenePrompts.js';
import { wizard } from '../studio/assistantBridge.js';
import { logToConsole } from '../core/api.js';
import { hooks } from '../core/hooks.js';

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const dropFinalStop = (s) => (s.endsWith('。') || s.endsWith('.') ? s.slice(0, -1) : s);

// The theme part of a composed wizard prompt: "<subject>、<scene>にて。" or
// "<subject> at <scene>.", then "<bgm>."; empty when all three are.
export function wizardThemePart(record) {
  const r = record || {};
  const subject = dropFinalStop(trimmed(r.subject));
  const scene = dropFinalStop(trimmed(r.scene));
  const bgm = dropFinalStop(trimmed(r.bgm));
  let part = '';
  if (subject && scene)
    part = hasJapaneseOrExtensionA(subject + scene) ? `${subject}、${scene}にて。` : `${subject} at ${scene}.`;
  else if (subject || scene) part = `${subject || scene}.`;
  if (bgm) part += (part ? ' ' : '') + `${bgm}.`;
  return part;
}

const REF_KINDS = [
  { list: 'images', roles: 'images', head: 'Image', tag: 'Picture', slots: 9 },
  { list: 'videos', roles: 'videos', head: 'Video', tag: 'Video', slots: 4 },
  { list: 'audios', roles: 'audios', head: 'Audio', tag: 'Audio', slots: 4 },
];

// One "@Image n (<Picture n>) defines <role>." line per reference slot that
// holds a file (or, with withRoleOnly, has a role text), pictures first.
// defaults gives the role of a slot without one: [picture, video, sound].
export function referenceRoleParts(record, refMedia, { defaults, withRoleOnly = false }) {
  const roles = (record && record.refRoles) || {};
  const media = refMedia || {};
  const parts = [];
  REF_KINDS.forEach((kind, k) => {
    const files = Array.isArray(media[kind.list]) ? media[kind.list] : [];
    const kindRoles = roles[kind.roles] && typeof roles[kind.roles] === 'object' ? roles[kind.roles] : {};
    for (let i = 0; i < kind.slots; i++) {
      const entry = kindRoles[i] ?? kindRoles[String(i)];
      const role = entry && typeof entry.role === 'string' ? entry.role.trim() : '';
      if (!files[i] && !(withRoleOnly && role)) continue;
      const n = i + 1;
      parts.push(`@${kind.head} ${n} (<${kind.tag} ${n}>) defines ${role || defaults[k]}.`);
    }
  });
  return parts;
}

const SHARED_ROLE_DEFAULTS = [
  'appearance and features',
  'motion pacing and camera movement',
  'background music, dialogue voice, and atmospheric sound',
];

export function buildWizardSharedPromptText(record = wizard(), refMedia = studioState.syncRefMedia) {
  const parts = [];
  const theme = wizardThemePart(record);
  if (theme) parts.push(theme);
  parts.push(...referenceRoleParts(record, refMedia, { defaults: SHARED_ROLE_DEFAULTS }));
  return parts.join('\n\n');
}

const promptArea = () => (typeof document !== 'undefined' ? document.getElementById('sync-prompts-container') : null);

// The plan as an object, or null when the text is not a readable plan.
function readPlanStrict(text) {
  if (typeof text !== 'string' || !text.trim()) return defaultPlan();
  try {
    const plan = JSON.parse(text);
    return plan && typeof plan === 'object' && !Array.isArray(plan) ? plan : null;
  } catch {
    return null;
  }
}

export function syncThemeToSharedPrompt() {
  const graph = studioState.loadedSyncWorkflow;
  if (!graph || !isLongVideoWorkflow(graph)) return;
  const found = findPlanJsonNode(graph);
  if (!found) return;
  const [planId, planNode] = found;
  const plan = readPlanStrict(planNode.inputs.plan_json);
  if (!plan) return;
  const shared = buildWizardSharedPromptText();
  if (shared) plan.prompt_prefix = textToLines(shared);
  else delete plan.prompt_prefix;
  planNode.inputs.plan_json = stringifyPlan(plan);
  const box = document.getElementById(`scene-shared-prompt-textarea-${planId}`);
  if (box && box.value !== shared) box.value = shared;
  hooks.saveWorkflowToLocal();
}

const hasValue = (v) => v !== undefined && v !== null && v !== '';

// The plan's shots rewritten from the wizard's cuts: one shot per cut (at
// least one), each keeping what the existing shot of that place holds.
export function cutsToShots(plan, cuts, shared) {
  const out = { ...plan };
  if (shared) out.prompt_prefix = textToLines(shared);
  const list = Array.isArray(cuts) ? cuts : [];
  const old = Array.isArray(plan.shots) ? plan.shots : [];
  const n = Math.max(1, list.length);
  const shots = [];
  for (let i = 0; i < n; i++) {
    const cut = list[i] && typeof list[i] === 'object' ? list[i] : {};
    const action = trimmed(cut.action);
    const prev = old[i] && typeof old[i] === 'object' && !Array.isArray(old[i]) ? old[i] : {};
    const shot = { ...prev };
    shot.id = hasValue(prev.id) ? prev.id : `scene_${i + 1}`;
    shot.prompt = action ? action.split('\n') : [];
    if (!Object.hasOwn(prev, 'length')) shot.length = DEFAULT_SCENE_LENGTH;
    if (!Object.hasOwn(prev, 'steps')) shot.steps = DEFAULT_SCENE_STEPS;
    if (!Object.hasOwn(prev, 'seed')) shot.seed = String(6101 + i);
    shots.push(shot);
  }
  out.shots = shots;
  return out;
}

export function syncWizardCutsToScenePrompts() {
  const graph = studioState.loadedSyncWorkflow;
  const found = findPlanJsonNode(graph);
  if (!found) {
    logToConsole('⚠️ 長尺動画の plan_json ノードが見つかりませんでした。');
    return false;
  }
  const [planId, planNode] = found;
  const w = wizard();
  const plan = cutsToShots(parsePlan(planNode.inputs.plan_json), w.timestamps, buildWizardSharedPromptText(w));
  planNode.inputs.plan_json = stringifyPlan(plan);
  studioState.syncPromptsData[planId] = extractPromptFromPlanJson(planNode.inputs.plan_json);
  renderScenePromptsEditorUI(planId, planNode, promptArea(), findScenePromptEditorNode(graph));
  hooks.saveWorkflowToLocal();
  hooks.updateWizardApplyButtonState();
  logToConsole(
    `🎬 シナリオ制作ツールのテーマ（Shared Prompt）およびカット割り（${plan.shots.length}カット）を Production Plan ノードに反映しました。`,
  );
  return true;
}

// The wizard's cuts made from a plan's shots: null when the plan gives none.
export function shotsToCuts(planText) {
  const plan = JSON.parse(planText);
  const shots = plan && Array.isArray(plan.shots) ? plan.shots : [];
  if (shots.length === 0) return null;
  return shots.map((shot, i) => ({
    time: cutTime(i),
    action: linesToText(shot && typeof shot === 'object' ? shot.prompt : undefined),
    camera: '',
    sound: '',
  }));
}

export function syncScenePromptsToWizardCuts(planNode) {
  const text = planNode && planNode.inputs ? planNode.inputs.plan_json : undefined;
  if (typeof text !== 'string') return;
  let cuts;
  try {
    cuts = shotsToCuts(text);
  } catch (err) {
    console.warn('Failed to sync scene prompts to wizard cuts:', err);
    return;
  }
  if (cuts) wizard().timestamps = cuts;
}
