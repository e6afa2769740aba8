// The "API" button: copies a script that repeats the current generation.
import { studioState } from './state.js';
import { findPlanJsonNode } from './graph.js';
import { buildReproPayload, reproScript, reproFormat, copiedMessage, reproAlertText } from './repro.js';
import { byId, errorMessage } from './dom.js';
import { logToConsole } from '../core/api.js';
import { fetchNativeSetting, getApiFormatSetting } from '../core/settings.js';
import { getActiveMediaElement } from '../core/layout.js';
import { comfyState } from '../env/connection.js';

async function chosenFormat() {
  let format = getApiFormatSetting();
  const pending = fetchNativeSetting('apiFormat');
  if (pending) {
    try {
      const native = await pending;
      if (typeof native === 'string' && native) format = native;
    } catch (err) {
      console.warn('get_api_format_setting failed:', err);
    }
  }
  return reproFormat(format);
}

function sceneEditorTexts(graph) {
  const plan = findPlanJsonNode(graph);
  if (!plan) return { shared: '', scenes: [] };
  const planId = plan[0];
  const shared = byId(`scene-shared-prompt-textarea-${planId}`);
  const list = byId(`scene-prompts-list-${planId}`);
  const scenes = list ? [...list.querySelectorAll('.scene-prompt-textarea')].map((t) => t.value) : [];
  return { shared: shared ? shared.value : '', scenes };
}

export function gatherReproState() {
  const graph = studioState.loadedSyncWorkflow;
  const media = getActiveMediaElement();
  return {
    mode: studioState.activeMode,
    workflowFilename: studioState.activeWorkflowFilename,
    graph,
    images: studioState.syncImagesData,
    prompts: studioState.syncPromptsData,
    numeric: studioState.syncNumericParams,
    strings: studioState.syncStringParams,
    seedField: byId('input-sync-seed')?.value ?? '-1',
    lastExecutedSeed: studioState.lastExecutedSeed,
    comfyPort: comfyState.comfyPort,
    outputFolderText: byId('input-batch-output-folder')?.value ?? '',
    shownResultSrc: media ? media.getAttribute('src') || '' : '',
    scene: studioState.activeMode === 'movie' && graph ? sceneEditorTexts(graph) : undefined,
  };
}

export async function copyPowershellCommand() {
  try {
    const format = await chosenFormat();
    const payload = buildReproPayload(gatherReproState());
    const script = reproScript(format, payload);
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
      throw new Error('クリップボードを利用できません。');
    }
    await navigator.clipboard.writeText(script);
    logToConsole(copiedMessage(format));
    alert(reproAlertText(format, payload, script));
  } catch (err) {
    const m = errorMessage(err);
    logToConsole(`コマンドのコピーに失敗しました: ${m}`);
    alert(`コピーに失敗しました: ${m}`);
  }
}
