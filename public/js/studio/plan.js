// The long-video plan held as JSON text in a plan node's `plan_json`.

export const DEFAULT_SCENE_LENGTH = 243;
export const DEFAULT_SCENE_STEPS = 20;

export function defaultPlan() {
  return { defaults: { steps: DEFAULT_SCENE_STEPS }, shots: [] };
}

// Parses plan text; anything unreadable gives the default plan.
export function parsePlan(text) {
  if (typeof text !== 'string' || !text.trim()) return defaultPlan();
  try {
    const p = JSON.parse(text);
    return p && typeof p === 'object' && !Array.isArray(p) ? p : defaultPlan();
  } catch {
    return defaultPlan();
  }
}

export function stringifyPlan(plan) {
  return JSON.stringify(plan, null, 2);
}

// A list of lines: its non-blank text entries joined with line breaks.
export function linesToText(v) {
  if (Array.isArray(v)) return v.filter((x) => typeof x === 'string' && x.trim() !== '').join('\n');
  return typeof v === 'string' ? v : '';
}

export function textToLines(text) {
  return text === '' ? [] : String(text).split('\n');
}

function readTrimmed(v) {
  return typeof v === 'string' ? v.trim() : linesToText(v);
}

export function sharedPromptOf(plan) {
  if (plan.prompt_prefix !== undefined) return linesToText(plan.prompt_prefix);
  if (plan.global_prompt !== undefined) return linesToText(plan.global_prompt);
  return '';
}

export function extractPromptFromPlanJson(planJsonStr) {
  if (planJsonStr === undefined || planJsonStr === null || planJsonStr === '') return '';
  let plan = planJsonStr;
  if (typeof planJsonStr === 'string') {
    try {
      plan = JSON.parse(planJsonStr);
    } catch (e) {
      console.warn('plan_json is not valid JSON', e);
      return planJsonStr;
    }
  }
  const parts = [];
  if (plan && typeof plan === 'object') {
    const shared = readTrimmed(plan.prompt_prefix);
    if (shared) parts.push(shared);
    if (Array.isArray(plan.shots)) {
      const scenes = plan.shots.map((s) => (s && typeof s === 'object' ? readTrimmed(s.prompt) : '')).filter((t) => t);
      if (scenes.length) parts.push(scenes.join('\n\n'));
    }
  }
  if (parts.length) return parts.join('\n\n');
  return typeof planJsonStr === 'string' ? planJsonStr : '';
}

export function injectPromptToPlanJson(planJsonStr, promptText) {
  if (typeof promptText !== 'string' || promptText === '') return planJsonStr;
  const trimmed = promptText.trim();
  if (trimmed.startsWith('{') && trimmed.endsWith('}')) {
    try {
      JSON.parse(trimmed);
      return trimmed;
    } catch {
      /* not a plan: inject as text */
    }
  }
  let plan;
  if (typeof planJsonStr === 'string' && planJsonStr.trim()) {
    try {
      plan = JSON.parse(planJsonStr);
    } catch (e) {
      console.warn('plan_json is not valid JSON', e);
      return planJsonStr;
    }
    // JSON that is no plan object ("null", a list) reads as the default plan, as in the editor.
    if (!plan || typeof plan !== 'object' || Array.isArray(plan)) plan = defaultPlan();
  } else {
    plan = defaultPlan();
  }
  const lines = trimmed.split('\n');
  if (!Array.isArray(plan.shots) || plan.shots.length === 0) {
    plan.shots = [{ id: 'shot_1', prompt: lines, length: DEFAULT_SCENE_LENGTH, steps: DEFAULT_SCENE_STEPS, seed: '0' }];
  } else {
    plan.shots[0] = { ...plan.shots[0], prompt: lines };
  }
  return stringifyPlan(plan);
}

export function newScene(k) {
  return {
    id: `scene_${k + 1}`,
    prompt: [],
    length: DEFAULT_SCENE_LENGTH,
    steps: DEFAULT_SCENE_STEPS,
    seed: String(6101 + k),
  };
}

export function cutTime(k) {
  return `${4 * k}-${4 * (k + 1)}s`;
}
