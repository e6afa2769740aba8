// Prompt assistant entry: registers the language-model, plan bridge and
// long-video planner functions the studio and the frame call.
import { registerHooks } from '../core/hooks.js';
import {
  DEFAULT_TRANSLATE_PROMPT,
  DEFAULT_ENHANCE_PROMPT,
  applyLLMSetting,
  wireAutoTranslateSwitch,
  setAutoTranslatePromptEnabled,
  getAutoTranslatePromptEnabled,
  autoTranslateAllPrompts,
  maskQuotedJapanese,
  translatePromptWithLLM,
  enhancePromptWithLLM,
  resetSyncPromptsStorage,
  installTagInsertionListeners,
  insertTagToActivePrompt,
  getSyncPromptsStorage,
} from './llm.js';
import { syncScenePromptsToWizardCuts, syncThemeToSharedPrompt, syncWizardCutsToScenePrompts } from './planBridge.js';
import { renderAiVideoPromptSection } from './videoPlanner.js';
import { EVENTS, on } from '../core/events.js';

on(EVENTS.formRebuilt, () => resetSyncPromptsStorage());
registerHooks({
  applyLLMSetting,
  wireAutoTranslateSwitch,
  setAutoTranslatePromptEnabled,
  getAutoTranslatePromptEnabled,
  defaultTranslatePromptText: () => DEFAULT_TRANSLATE_PROMPT,
  defaultEnhancePromptText: () => DEFAULT_ENHANCE_PROMPT,
  autoTranslateAllPrompts,
  maskQuotedJapanese,
  translatePromptWithLLM,
  enhancePromptWithLLM,
  installTagInsertionListeners,
  syncScenePromptsToWizardCuts,
  syncThemeToSharedPrompt,
  syncWizardCutsToScenePrompts,
  getSyncPromptsStorage,
});
on(EVENTS.longVideoPanelBuilt, ({ parent, panel }) => renderAiVideoPromptSection(parent, panel));

if (typeof window !== 'undefined') {
  Object.assign(window, { translatePromptWithLLM, enhancePromptWithLLM, insertTagToActivePrompt });
}
