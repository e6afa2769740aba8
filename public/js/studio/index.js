// Studio entry: registers the studio's hooks and wires its fixed controls.
import { registerHooks } from '../core/hooks.js';
import { logToConsole } from '../core/api.js';
import { setConversionLogger } from './conversion.js';
import { studioState } from './state.js';
import { clearObjectInfo } from './objectInfo.js';
import { updateSyncButtonState } from './formBuilder.js';
import { byId, show } from './dom.js';
import { generateSyncImage, interruptSyncGeneration } from './generation.js';
import { connectWebSocket, closeWebSocket, hideProgressOverlay } from './monitorUi.js';
import { saveGeneratedImage } from './resultsUi.js';
import { copyPowershellCommand } from './reproUi.js';
import { startScreenCapture } from './capture.js';
// No control opens the editors yet; they load with the studio and work when called.
export { openPoseEditor } from './poseEditor.js';
export { openSketchEditor } from './sketchEditor.js';
import { comfyState } from '../env/connection.js';
import { initializeWorkflowOnConnect, renderWorkflowTabs, isCurrentMovieStudio } from './catalogueUi.js';
import {
  saveWorkflowStateToFile,
  loadWorkflowStateFromFile,
  loadWorkflowFromFile,
  fetchWorkflowForSync,
  resetSyncWorkflow,
  saveWorkflowToLocal,
} from './stateFileUi.js';

setConversionLogger(logToConsole);
studioState.clientId = comfyState.clientId;

let wired = false;
export function wireStudio() {
  if (wired) return;
  wired = true;
  const on = (id, ev, fn) => byId(id)?.addEventListener(ev, fn);
  on('btn-sync-fetch', 'click', () => fetchWorkflowForSync());
  on('btn-save-current-workflow', 'click', () => saveWorkflowStateToFile());
  on('btn-load-saved-workflow', 'click', () => byId('input-saved-workflow-file')?.click());
  on('input-saved-workflow-file', 'change', (ev) => loadWorkflowStateFromFile(ev));
  on('btn-load-workflow', 'click', () => byId('input-workflow-file')?.click());
  on('input-workflow-file', 'change', (ev) => loadWorkflowFromFile(ev));
  on('btn-sync-reset', 'click', () => resetSyncWorkflow());
  on('btn-sync-generate', 'click', () => generateSyncImage({ isSnapshot: false }));
  on('btn-snapshot-generate', 'click', () => generateSyncImage({ isSnapshot: true }));
  on('btn-sync-interrupt', 'click', () => interruptSyncGeneration());
  on('btn-save-image', 'click', () => saveGeneratedImage());
  on('btn-copy-powershell', 'click', () => copyPowershellCommand());
  on('btn-sync-random-seed', 'click', () => {
    const seed = byId('input-sync-seed');
    if (seed) seed.value = '-1';
    logToConsole('同期シード値をランダム (-1) に設定しました。');
  });
  const batch = byId('input-batch-enable');
  const syncBatch = () => show(byId('batch-fields-wrapper'), !!(batch && batch.checked));
  batch?.addEventListener('change', syncBatch);
  syncBatch();
  updateSyncButtonState();
}

const own = {
  wireStudio,
  initializeWorkflowOnConnect,
  updateSyncButtonState,
  renderWorkflowTabs,
  saveWorkflowToLocal,
  getLoadedWorkflow: () => studioState.loadedSyncWorkflow,
  isCurrentMovieStudio,
  onComfyConnected: () => clearObjectInfo(),
  connectWebSocket,
  closeWebSocket,
  hideProgressOverlay,
  startScreenCapture,
};
registerHooks(own);
