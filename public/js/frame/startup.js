// Page start-up: what runs while the script loads, then the document-ready
// sequence up to the wait for ComfyUI.
import { refs, logToConsole, showStartupModal, DEFAULT_STARTUP_TITLE } from '../core/api.js';
import { hooks } from '../core/hooks.js';
import {
  applyProductBranding,
  setupSidebarResizer,
  setupPanelResizer,
  setupInspectorResizer,
  setupPromptPanelResizer,
  setupAssistantPanelToggle,
  setupPreviewZoomAndPan,
  restorePaneWidths,
} from '../core/layout.js';
import { initAppMenuBar, checkAppVersionStatus } from './dialogs.js';
import { wireFolderFields, initDefaultFolders } from '../core/folders.js';
import {
  waitForBackendReady,
  afterBackendWait,
  wireComfyButtons,
  initDetectedModels,
  checkApiServerHolder,
} from '../env/connection.js';
import { byId } from '../core/dom.js';

// A failing step of another subsystem never stops the start-up.
function step(name, fn) {
  try {
    const result = fn();
    if (result && typeof result.then === 'function') {
      return result.catch((err) => console.error(`[Startup] ${name} failed:`, err));
    }
    return result;
  } catch (err) {
    console.error(`[Startup] ${name} failed:`, err);
    return undefined;
  }
}

export function beforeDocumentReady() {
  step('loadWizardGenrePresets', () => hooks.loadWizardGenrePresets());
  step('loadPromptWizardData', () => hooks.loadPromptWizardData());
  step('installTagInsertionListeners', () => hooks.installTagInsertionListeners());
  window.checkAppVersionStatus = checkAppVersionStatus;
}

export async function onDocumentReady({ backendInterval = 1000, backendTries = 120 } = {}) {
  await step('loadModelsConfiguration', () => hooks.loadModelsConfiguration());
  await applyProductBranding();
  step('initAppMenuBar', () => initAppMenuBar());

  refs.statusDot = byId('status-dot');
  refs.statusText = byId('status-text');
  refs.consoleOutput = byId('console-output');
  if (refs.consoleOutput) {
    refs.consoleOutput.textContent = '';
    logToConsole('アプリが起動しました。ComfyUI を起動しています...');
  }

  refs.startupModal = byId('startup-modal');
  refs.startupModalTitle = byId('startup-modal-title');
  refs.startupModalMsg = byId('startup-modal-msg');
  showStartupModal(DEFAULT_STARTUP_TITLE);

  await step('checkAndDownloadQwenModelOnStartup', () => hooks.checkAndDownloadQwenModelOnStartup());

  refs.sidebarResizer = byId('sidebar-resizer');
  refs.panelResizer = byId('panel-resizer');
  refs.syncPanel = byId('sync-panel');
  if (refs.sidebarResizer) step('setupSidebarResizer', () => setupSidebarResizer(refs.sidebarResizer));
  if (refs.panelResizer) step('setupPanelResizer', () => setupPanelResizer(refs.panelResizer, refs.syncPanel));
  step('setupInspectorResizer', setupInspectorResizer);
  step('setupPromptPanelResizer', setupPromptPanelResizer);
  step('setupAssistantPanelToggle', setupAssistantPanelToggle);

  step('wireAutoTranslateSwitch', () => hooks.wireAutoTranslateSwitch());
  step('wireFolderFields', wireFolderFields);
  initDefaultFolders();
  initDetectedModels();
  step('wireComfyButtons', wireComfyButtons);
  step('setupPreviewZoomAndPan', setupPreviewZoomAndPan);
  // The studio takes its elements and wires its controls (batch switch and
  // target, history, reset, seed, generate, save, code copy, file loads).
  step('wireStudio', () => hooks.wireStudio());

  logToConsole('バックエンドサーバーの起動を確認しています...');
  const serverUp = await waitForBackendReady(backendInterval, backendTries);
  afterBackendWait(serverUp);

  step('restorePaneWidths', restorePaneWidths);
  step('renderWorkflowTabs', () => hooks.renderWorkflowTabs());
  step('initPresetModeTabs', () => hooks.initPresetModeTabs());
  step('initPresetManagerUI', () => hooks.initPresetManagerUI());
  checkAppVersionStatus();
}

export async function runStartup(options) {
  // The first requests below go to app.py's port: inside the program, learn first whether
  // it is ours.
  await checkApiServerHolder({ atLoad: true });
  beforeDocumentReady();
  const ready = () => onDocumentReady(options);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
}
