import { test, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse, refused } from '../support/fake-fetch.js';
import { installFakeTimers, settle } from '../support/fake-timers.js';
import { registerHooks, hooks } from '../../public/js/core/hooks.js';
import { refs, addLogListener } from '../../public/js/core/api.js';
import { buildPart } from '../../public/js/core/dom.js';
import { beforeDocumentReady, onDocumentReady } from '../../public/js/frame/startup.js';
import { stopPolling, comfyState } from '../../public/js/env/connection.js';

const defaults = { ...hooks };
const events = [];
addLogListener((_l, msg) => events.push(`log:${msg}`));
let env;
let clock = null;

const RECORDED = [
  'loadWizardGenrePresets',
  'loadPromptWizardData',
  'installTagInsertionListeners',
  'loadModelsConfiguration',
  'applyLLMSetting',
  'wireModelUrlSettings',
  'wireAutoTranslateSwitch',
  'wireStudio',
  'renderWorkflowTabs',
  'initPresetModeTabs',
  'initPresetManagerUI',
  'initializeWorkflowOnConnect',
  'connectWebSocket',
  'fetchPresets',
];

beforeEach(() => {
  stopPolling();
  if (clock) clock.uninstall();
  clock = installFakeTimers();
  env = setupDom();
  quietConsole();
  for (const k of Object.keys(refs)) refs[k] = null;
  comfyState.isComfyConnected = false;
  events.length = 0;
  registerHooks({ ...defaults });
  for (const name of RECORDED) registerHooks({ [name]: () => events.push(name) });
});
after(() => {
  stopPolling();
  clock.uninstall();
});

const hookOrder = () => events.filter((e) => !e.startsWith('log:'));

test('while the script loads: genre presets, wizard data, tag listeners and the published version check', () => {
  beforeDocumentReady();
  assert.deepEqual(hookOrder(), ['loadWizardGenrePresets', 'loadPromptWizardData', 'installTagInsertionListeners']);
  assert.equal(typeof window.checkAppVersionStatus, 'function');
});

test('the start-up waits for the model check before wiring, and holds the late steps until the server answered', async () => {
  let finishModelCheck;
  registerHooks({
    checkAndDownloadQwenModelOnStartup: () => {
      events.push('checkAndDownloadQwenModelOnStartup');
      return new Promise((r) => (finishModelCheck = r));
    },
  });
  let serverUp = false;
  installFetch((call) => {
    if (call.url.split('?')[0].endsWith('/api/check_comfyui_status')) return serverUp ? jsonResponse(false) : refused();
    return jsonResponse({});
  });
  const waitingParts = () => [...document.querySelectorAll('template[data-part]')].map((t) => t.dataset.part);
  const hiddenAtStart = waitingParts();
  assert.ok(hiddenAtStart.includes('settings-modal') && hiddenAtStart.includes('about-modal'));
  const console = env.byId('console-output');
  console.textContent = 'stale';
  const done = onDocumentReady();
  await clock.advance(0);
  assert.equal(
    console.textContent,
    '\n' + env.byId('statusbar-text').textContent,
    'the panel is emptied, then the first line',
  );
  assert.ok(events.includes('log:アプリが起動しました。ComfyUI を起動しています...'));
  assert.ok(!env.isHidden('startup-modal'));
  assert.equal(env.byId('startup-modal-title').textContent, '起動処理中です。しばらくお待ちください。');
  assert.equal(hookOrder().at(-1), 'checkAndDownloadQwenModelOnStartup');
  assert.ok(!hookOrder().includes('wireStudio'), 'nothing is wired while the model check runs');

  finishModelCheck(true);
  await clock.advance(0);
  assert.ok(hookOrder().includes('wireStudio'));
  assert.ok(events.includes('log:バックエンドサーバーの起動を確認しています...'));
  assert.ok(!hookOrder().includes('renderWorkflowTabs'), 'the tab bar waits for the server');

  serverUp = true;
  await clock.advance(1000);
  await done;
  await settle();
  assert.deepEqual(hookOrder(), [
    'loadModelsConfiguration',
    'applyLLMSetting',
    'checkAndDownloadQwenModelOnStartup',
    'wireAutoTranslateSwitch',
    'wireStudio',
    'renderWorkflowTabs',
    'initPresetModeTabs',
    'initPresetManagerUI',
  ]);
  const i = events.indexOf('renderWorkflowTabs');
  const j = events.indexOf('log:ComfyUI サーバーへの接続を待機しています (http://127.0.0.1:8188)...');
  assert.ok(i >= 0 && j > i, 'the status answer is logged after the late steps ran');
  // The dialogs and editors hidden at start stay unbuilt; the settings dialog's sections
  // are wired when it is built.
  assert.deepEqual(waitingParts(), hiddenAtStart);
  buildPart('settings-modal');
  assert.equal(hookOrder().at(-1), 'wireModelUrlSettings');
});

test('server never answers: the dialog stays with the give-up line, the late steps still run, nothing polls', async () => {
  localStorage.setItem('sync_panel_width', '650px');
  const calls = installFetch(refused);
  const done = onDocumentReady({ backendInterval: 1000, backendTries: 3 });
  await clock.advance(3000);
  await done;
  await settle();
  assert.ok(!env.isHidden('startup-modal'));
  assert.equal(
    events.filter((e) => e.startsWith('log:')).at(-1),
    'log:バックエンドサーバーが起動しませんでした。アプリを再起動してください。',
  );
  assert.match(
    env.byId('startup-modal-msg').textContent,
    /バックエンドサーバーが起動しませんでした。アプリを再起動してください。$/,
  );
  assert.equal(env.byId('sync-panel').style.width, '650px');
  assert.ok(hookOrder().includes('initPresetManagerUI'));
  const probes = calls.filter((c) => c.url.endsWith('/api/check_comfyui_status')).length;
  await clock.advance(60000);
  assert.equal(calls.filter((c) => c.url.endsWith('/api/check_comfyui_status')).length, probes, 'nothing retries');
  assert.equal(clock.intervals(), 0);
});

test('server and ComfyUI up: the dialog closes on the first successful poll and the studio starts its first load', async () => {
  installFetch(() => jsonResponse(true));
  const done = onDocumentReady();
  await clock.advance(0);
  await done;
  assert.ok(!env.isHidden('startup-modal'), 'the dialog stays until the polling confirms');
  await clock.advance(2000);
  assert.ok(env.isHidden('startup-modal'));
  assert.equal(comfyState.isComfyConnected, true);
  assert.deepEqual(hookOrder().slice(-3), ['initializeWorkflowOnConnect', 'connectWebSocket', 'fetchPresets']);
  assert.equal(env.byId('status-text').textContent, 'ComfyUI: 稼働中');
  assert.equal(clock.intervals(), 0);
});

test('a throwing hook of another subsystem does not stop the start-up', async () => {
  registerHooks({
    loadModelsConfiguration: () => Promise.reject(new Error('catalogue broken')),
    wireStudio: () => {
      throw new Error('studio broken');
    },
  });
  installFetch(() => jsonResponse(true));
  await onDocumentReady();
  assert.ok(hookOrder().includes('initPresetManagerUI'));
  assert.equal(document.title, 'Korvel Lumeria Stills for ComfyUI');
});

test('the wizard loader and the preset redraw each answer to one name', () => {
  registerHooks({ ...defaults });
  const seen = [];
  registerHooks({
    loadPromptWizardData: () => seen.push('loadWizardData'),
    renderPresetUI: () => seen.push('renderPresetDock'),
  });
  beforeDocumentReady();
  hooks.renderPresetUI();
  assert.deepEqual(seen, ['loadWizardData', 'renderPresetDock']);
});
