// Model downloads and the model catalogue: their hooks for the frame and the studio.
import { registerHooks } from '../core/hooks.js';
import { loadModelsConfiguration } from './catalogue.js';
import { handleValidationErrors, validateWorkflowModelsBeforeBatch } from './analysis.js';
import { saveModelUrlSettings, wireModelUrlSettings } from './modelList.js';
import { checkAndDownloadQwenModelOnStartup } from './startupDownload.js';

registerHooks({
  loadModelsConfiguration,
  checkAndDownloadQwenModelOnStartup,
  wireModelUrlSettings,
  saveModelUrlSettings,
  handleValidationErrors,
  validateWorkflowModelsBeforeBatch,
});
