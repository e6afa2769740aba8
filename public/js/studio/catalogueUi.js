// Workflow catalogue on the page: tabs, the remembered studio, loading a file,
// the sample pictures and the mode-dependent controls.
import { studioState, emptyRefMedia } from './state.js';
import { isLongVideoWorkflow, loadImageSlots } from './graph.js';
import { convertUiWorkflowToApiFormat } from './conversion.js';
import {
  STATE_FILE_TYPE,
  isMovieWorkflowFile,
  isAudioWorkflowFile,
  getWorkflowDisplayName,
  tabLabel,
  studioForFile,
  pickRememberedWorkflow,
  detectModeFromWorkflow,
  detectModelFromWorkflow,
} from './catalogue.js';
import { renderDynamicUI, updateSyncButtonState, fileToDataUrl } from './formBuilder.js';
import { updateSizeInputsState } from './fields.js';
import { objectInfoIfAvailable } from './objectInfo.js';
import { emptyWizardData } from './assistantBridge.js';
import { byId, el, show, hide, errorMessage } from './dom.js';
import { apiUrlOrNull, getApiUrl, logToConsole } from '../core/api.js';
import { loadSelectedStudio, saveSetting } from '../core/settings.js';
import { hooks } from '../core/hooks.js';
import { initDefaultFolders } from '../core/folders.js';
import { dict } from '../core/dict.js';
import { EVENTS, emit } from '../core/events.js';

// Set by the state file module (it imports us; this avoids a cycle).
let restoreStateFn = async () => {};
export function setRestoreState(fn) {
  restoreStateFn = fn;
}

export function isCurrentMovieStudio() {
  return (
    studioState.activeMode === 'movie' ||
    isMovieWorkflowFile(studioState.activeWorkflowFilename) ||
    isLongVideoWorkflow(studioState.loadedSyncWorkflow)
  );
}

export function applyWorkflowModelDisplay(data) {
  const found = detectModelFromWorkflow(data);
  const model = found || (isCurrentMovieStudio() ? 'MiniMax H3' : 'Flux.2 Klein');
  const badge = byId('panel-model-badge');
  if (badge) {
    const minimax = model === 'MiniMax H3';
    badge.textContent = minimax ? 'MiniMax H3' : 'Flux.2 Klein';
    badge.className = `panel-model-badge ${minimax ? 'model-minimax' : 'model-flux2'}`;
  }
  return model;
}

export function updateSendButtonsVisibility() {
  const movie = studioState.activeMode === 'movie';
  show(byId('btn-snapshot-generate'), movie);
  const container = byId('mode-tab-container');
  if (container && studioState.activeWorkflowFilename) {
    for (const tab of container.querySelectorAll('.tab-btn')) {
      if (tab.dataset.filename !== studioState.activeWorkflowFilename) continue;
      const t = tab.textContent;
      if (movie && !t.includes('🎬')) tab.textContent = `🎬 ${t}`;
      else if (studioState.activeMode === 'audio' && !t.includes('🎵') && !t.includes('🎬'))
        tab.textContent = `🎵 ${t}`;
    }
  }
  if (studioState.loadedSyncWorkflow) applyWorkflowModelDisplay(studioState.loadedSyncWorkflow);
}

export function renderWorkflowTabs() {
  const container = byId('mode-tab-container');
  if (!container) return;
  container.replaceChildren();
  for (const file of studioState.availableWorkflows) {
    const btn = el('button', { type: 'button', className: 'tab-btn', text: tabLabel(file) });
    btn.dataset.filename = file;
    if (file === studioState.activeWorkflowFilename) btn.classList.add('active');
    btn.addEventListener('click', () => onTabClick(file));
    container.append(btn);
  }
}

async function onTabClick(file) {
  if (file === studioState.activeWorkflowFilename) return;
  studioState.activeWorkflowFilename = file;
  emit(EVENTS.workflowSelected);
  for (const tab of byId('mode-tab-container')?.querySelectorAll('.tab-btn') || []) {
    tab.classList.toggle('active', tab.dataset.filename === file);
  }
  saveSetting('selectedStudio', studioForFile(file), { workflow: file ?? null });
  logToConsole(`ワークフロー ${getWorkflowDisplayName(file)} に切り替えました。`);
  await loadFluxWorkflowForFilename(file);
  hooks.renderPresetUI();
  updateSendButtonsVisibility();
}

export async function fetchWorkflowsAndRenderTabs() {
  try {
    const res = await fetch(getApiUrl('/api/list_workflows'));
    const data = res.ok ? await res.json() : null;
    if (data && data.success === true && Array.isArray(data.workflows) && data.workflows.length > 0) {
      studioState.availableWorkflows = data.workflows.filter((f) => typeof f === 'string');
      const remembered = await loadSelectedStudio();
      if (remembered) {
        const fit = pickRememberedWorkflow(remembered, studioState.availableWorkflows);
        if (fit) {
          studioState.activeWorkflowFilename = fit;
          logToConsole(`config.json からスタジオ選択 (${remembered} -> ${fit}) を復元しました。`);
        }
      }
      if (!studioState.availableWorkflows.includes(studioState.activeWorkflowFilename)) {
        studioState.activeWorkflowFilename = studioState.availableWorkflows[0];
      }
    }
  } catch (err) {
    console.warn('Failed to list workflows', err);
  }
  renderWorkflowTabs();
}

export async function initializeWorkflowOnConnect() {
  if (studioState.isWorkflowInitialized) return;
  studioState.isWorkflowInitialized = true;
  try {
    logToConsole('バックエンド接続を確認しました。ワークフロー一覧を取得中...');
    await fetchWorkflowsAndRenderTabs();
    updateSendButtonsVisibility();
    if (studioState.activeWorkflowFilename) await loadFluxWorkflowForFilename(studioState.activeWorkflowFilename);
    Promise.resolve(initDefaultFolders()).catch(() => {});
    logToConsole('準備完了。');
  } catch (err) {
    console.error('workflow start-up failed', err);
  }
}

export function resetWorkflowStateForNewSelection() {
  hooks.setPromptWizardData(emptyWizardData());
  emit(EVENTS.wizardDataChanged);
  studioState.syncPromptsData = dict();
  studioState.syncImagesData = dict();
  studioState.serializedImagesCache = dict();
  studioState.syncNumericParams = dict();
  studioState.syncStringParams = dict();
  studioState.syncRefMedia = emptyRefMedia();
  const seed = byId('input-sync-seed');
  if (seed) seed.value = '-1';
  for (const img of document.querySelectorAll('[id^="sync-preview-img-"]')) {
    img.removeAttribute('src');
    hide(img);
  }
  for (const ph of document.querySelectorAll('.upload-placeholder')) show(ph);
  const ai = byId('ai-video-user-prompt');
  if (ai) ai.value = '';
}

let loadSerial = 0;

// Loads one catalogue file. The file is fetched and converted before anything
// of the previous workflow is touched; a load overtaken by a newer one stops.
export async function loadFluxWorkflowForFilename(name) {
  if (!name) return;
  studioState.activeWorkflowFilename = name;
  const serial = ++loadSerial;
  const pageTitle = typeof document !== 'undefined' ? document.title : '';
  const title = `${pageTitle && !pageTitle.includes('(') ? pageTitle : 'Korvel Lumeria Stills for ComfyUI'} (${getWorkflowDisplayName(name)})`;
  try {
    logToConsole(`ワークフロー ${name} をロード中...`);
    const res = await fetch(getApiUrl(`/workflows/${encodeURIComponent(name)}`));
    if (!res.ok) throw new Error(`ファイル取得失敗: HTTP ${res.status} ${res.statusText}`);
    const data = await res.json();
    if (serial !== loadSerial) return;
    if (data && data.type === STATE_FILE_TYPE) {
      resetWorkflowStateForNewSelection();
      await restoreStateFn(data, title);
    } else {
      logToConsole('通常形式のワークフローファイルを検出しました。');
      let api;
      let uiCopy = null;
      if (data && Array.isArray(data.nodes)) {
        logToConsole('UI形式ワークフローをAPI形式へ変換しています...');
        const objectInfo = await objectInfoIfAvailable();
        if (serial !== loadSerial) return;
        uiCopy = structuredClone(data);
        api = convertUiWorkflowToApiFormat(data, objectInfo);
      } else {
        api = data;
      }
      resetWorkflowStateForNewSelection();
      studioState.loadedUiWorkflow = uiCopy;
      studioState.activeMode = detectModeFromWorkflow(data);
      studioState.loadedSyncWorkflow = api;
      renderDynamicUI(api);
      applyWorkflowModelDisplay(api);
      updateSendButtonsVisibility();
      hooks.renderPresetUI();
      updateSyncButtonState();
      hooks.applyAssistantClosedDefaultMode();
    }
    if (serial !== loadSerial) return;
    await applyDefaultSampleImages();
    logToConsole(`ワークフロー ${name} のロードと復元が完了しました。`);
  } catch (err) {
    if (serial === loadSerial) logToConsole(`ワークフローロードエラー (${name}): ${errorMessage(err)}`);
  }
}

const SAMPLE_FILES = ['person_1.png', 'person_2.png'];

async function fetchSample(file) {
  for (const url of [`/samples/${file}`, `samples/${file}`, apiUrlOrNull(`/samples/${file}`)].filter(Boolean)) {
    try {
      const res = await fetch(url);
      const type = (res.headers.get('content-type') || '').split(';')[0].trim();
      // A missing asset may be answered with the page itself: pictures only.
      if (!res.ok || !type.startsWith('image/')) continue;
      const blob = await res.blob();
      const f = new File([blob], file, { type: type || 'image/png' });
      return { file: f, dataUrl: await fileToDataUrl(f) };
    } catch {
      /* next address */
    }
  }
  return null;
}

export async function applyDefaultSampleImages() {
  if (studioState.hasAppliedDefaultSampleImagesOnStartup) return;
  studioState.hasAppliedDefaultSampleImagesOnStartup = true;
  await new Promise((r) => setTimeout(r, 60));
  if (!studioState.defaultSampleImagesCache) {
    const [p1, p2] = await Promise.all(SAMPLE_FILES.map(fetchSample));
    if (!p1 || !p2) return;
    studioState.defaultSampleImagesCache = { person1: p1, person2: p2 };
  }
  const { person1, person2 } = studioState.defaultSampleImagesCache;
  if (isCurrentMovieStudio() || studioState.activeMode === 'movie') {
    const imgs = studioState.syncRefMedia.images;
    [person1, person2].forEach((p, i) => {
      if (imgs[i]) return;
      imgs[i] = p.file;
      const preview = byId(`preview-ref-img-${i}`);
      if (preview) {
        preview.src = p.dataUrl;
        show(preview);
      }
      hide(byId(`placeholder-ref-img-${i}`));
      show(byId(`btn-clear-ref-img-${i}`));
    });
    const badge = byId('badge-ref-images');
    if (badge) badge.textContent = `${imgs.filter(Boolean).length}/9`;
    hooks.renderPromptWizardUI();
    return;
  }
  const slots = loadImageSlots(studioState.loadedSyncWorkflow);
  [person1, person2].forEach((p, i) => {
    const slot = slots[i];
    if (!slot || studioState.syncImagesData[slot.id]) return;
    studioState.syncImagesData[slot.id] = p.file;
    studioState.serializedImagesCache[slot.id] = { name: p.file.name, type: p.file.type, dataUrl: p.dataUrl };
    const preview = byId(`sync-preview-img-${slot.id}`);
    if (preview) {
      preview.src = p.dataUrl;
      show(preview);
    }
    const ph = byId(`sync-upload-box-${slot.id}`)?.querySelector('.upload-placeholder');
    if (ph) hide(ph);
    show(byId(`btn-clear-sync-img-${slot.id}`));
  });
}

export { isAudioWorkflowFile, isMovieWorkflowFile, updateSizeInputsState };
