// The prompt-assistant data the studio reads through the hooks.
import { hooks, emptyWizardData } from '../core/hooks.js';

export { emptyWizardData };

export function wizard() {
  return hooks.getPromptWizardData() || emptyWizardData();
}
