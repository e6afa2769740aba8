// The calls that go up the page's layers (a lower module asking one above it) and the
// frame's start-up steps, declared here once with the default that keeps the page
// running without their owner. Each subsystem registers its own at import time; a name
// not declared here, or a value that is no function, is refused. A call down the
// layers is an import; a notification up is an event of events.js.
import { saveSetting } from './settings.js';

const noop = () => {};
const resolved = async () => {};

export function emptyWizardData() {
  return {
    currentStep: 'step1',
    subject: '',
    scene: '',
    bgm: '',
    timestamps: [],
    refRoles: { images: {}, videos: {} },
  };
}
let wizardData = emptyWizardData();

export const hooks = {
  // Model downloads and catalogue
  loadModelsConfiguration: resolved,
  checkAndDownloadQwenModelOnStartup: async () => false,
  wireModelUrlSettings: noop, // model URL section of the Settings dialog (set-up)
  saveModelUrlSettings: noop, // parse and store the section when the dialog saves
  // ComfyUI's node errors and the graph that was sent: offers missing models;
  // true when the refusal was about models.
  handleValidationErrors: async () => false,
  // false when models are missing (already handed to handleValidationErrors).
  validateWorkflowModelsBeforeBatch: async () => true,

  // Prompt assistant
  loadWizardGenrePresets: resolved,
  loadPromptWizardData: noop,
  installTagInsertionListeners: noop,
  fetchPresets: resolved,
  initPresetModeTabs: noop,
  initPresetManagerUI: noop,
  // Stores the switch, applies it, tells the native side (which keeps the
  // master copy) and reloads both preset sets for the new language.
  setUseLLMSetting: (enabled) => {
    const on = !!enabled;
    saveSetting('useLlm', on);
    try {
      hooks.applyLLMSetting(on);
    } catch (err) {
      console.warn('applyLLMSetting failed:', err);
    }
    Promise.resolve()
      .then(() => hooks.fetchPresets())
      .catch(() => {});
    Promise.resolve()
      .then(() => hooks.loadWizardGenrePresets())
      .catch(() => {});
  },
  applyLLMSetting: noop,
  wireAutoTranslateSwitch: noop,
  setAutoTranslatePromptEnabled: noop,
  defaultTranslatePromptText: () => '',
  defaultEnhancePromptText: () => '',
  renderPresetUI: noop,
  renderPromptWizardUI: noop,
  applyAssistantClosedDefaultMode: noop,
  getAutoTranslatePromptEnabled: () => false,
  autoTranslateAllPrompts: resolved,
  // {maskedText, preservedMap}: quoted spans holding Japanese become placeholders.
  maskQuotedJapanese: (text) => ({ maskedText: text, preservedMap: [] }),
  // Per prompt node, the automatic translation's memory {ja, en, lang, lastTranslatedJa}.
  getSyncPromptsStorage: () => ({}),
  // Wizard to long-video plan: the theme into the shared prompt, the cuts into the shots.
  syncThemeToSharedPrompt: noop,
  syncWizardCutsToScenePrompts: () => false,
  translatePromptWithLLM: async (text) => text,
  enhancePromptWithLLM: async (text) => text,
  syncScenePromptsToWizardCuts: noop,
  getPromptWizardData: () => wizardData,
  setPromptWizardData: (data) => {
    wizardData = data;
  },

  // ComfyUI environment: the missing-packages dialog ({missing_packages, message, ...}).
  showComfyDependencyModal: noop,
  hideComfyDependencyModal: noop,

  // Workflow studio
  wireStudio: noop,
  initializeWorkflowOnConnect: resolved,
  updateSyncButtonState: noop,
  renderWorkflowTabs: noop,
  saveWorkflowToLocal: noop,
  getLoadedWorkflow: () => null,
  isCurrentMovieStudio: () => false,
  hideProgressOverlay: noop,
  onComfyConnected: noop,
  // Screen capture into an image slot: (node id, preview image id).
  startScreenCapture: noop,

  // Job monitor
  connectWebSocket: noop,
  closeWebSocket: noop,
};

// No hook can be added by assigning to it, only replaced.
Object.seal(hooks);

export function registerHooks(obj) {
  for (const [name, fn] of Object.entries(obj)) {
    if (!Object.hasOwn(hooks, name)) throw new Error(`unknown page hook "${name}": declare it in js/core/hooks.js`);
    if (typeof fn !== 'function') throw new TypeError(`page hook "${name}" must be a function`);
  }
  Object.assign(hooks, obj);
}
