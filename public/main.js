// Page entry: the download client first, then every module that registers
// hooks, then the start-up. The build bundles it with all it imports into /app.js,
// the one script the page loads.
import './downloader.js';
import './js/studio/index.js';
import './js/assistant/index.js';
import './js/assistant/imagePresets.js';
import './js/assistant/wizard.js';
import './js/assistant/presetManager.js';
import './js/downloads/index.js';
import { runStartup } from './js/frame/startup.js';

// The page's own live modules, for the end-to-end and window tests to look into (a fresh
// import of a module file would be another copy, not the one the page runs).
export * as hooks from './js/core/hooks.js';
export * as state from './js/studio/state.js';
export * as stateFileUi from './js/studio/stateFileUi.js';
export * as generation from './js/studio/generation.js';
export * as llm from './js/assistant/llm.js';
export * as errorDialogs from './js/env/errorDialogs.js';
export * as folders from './js/core/folders.js';
export * as studio from './js/studio/index.js';

runStartup();
