// Prompt-assistant functions the studio calls through the hooks. The assistant
// registers the real ones; these defaults keep the studio working without it.
import { hooks, registerHooks } from '../core/hooks.js';

export function emptyWizardData() {
  return { currentStep: 'step1', subject: '', scene: '', bgm: '', timestamps: [], refRoles: { images: {}, videos: {} } };
}

let wizardData = emptyWizardData();

const defaults = {
  translatePromptWithLLM: async (text) => text,
  enhancePromptWithLLM: async (text) => text,
  updateWizardApplyButtonState: () => {},
  renderAiVideoPromptSection: () => {},
  syncScenePromptsToWizardCuts: () => {},
  savePromptWizardData: () => {},
  getPromptWizardData: () => wizardData,
  setPromptWizardData: (data) => { wizardData = data; },
  resetSyncPromptsStorage: () => {},
  clearActivePresetSelection: () => {},
  getUseLLMSetting: () => true,
  applyLLMSetting: () => {},
  renderPresetUI: () => {},
  renderPromptWizardUI: () => {},
  applyAssistantClosedDefaultMode: () => {},
  updateImageSlotGuideLabels: () => {},
};

// Only names nobody registered yet: the assistant may load before or after us.
export function registerAssistantDefaults() {
  const missing = {};
  for (const [name, fn] of Object.entries(defaults)) if (typeof hooks[name] !== 'function') missing[name] = fn;
  registerHooks(missing);
}

export function wizard() {
  return hooks.getPromptWizardData() || emptyWizardData();
}
