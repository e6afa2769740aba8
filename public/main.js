// Page entry: the download client first, then every module that registers
// hooks, then the start-up.
import './downloader.js';
import './js/studio/index.js';
import './js/assistant/index.js';
import './js/assistant/imagePresets.js';
import './js/assistant/wizard.js';
import './js/assistant/presetManager.js';
import './js/downloads/index.js';
import { runStartup } from './js/frame/startup.js';

runStartup();
