import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse, bodyOf } from '../support/fake-fetch.js';
import { settle } from '../support/fake-timers.js';
import { registerHooks, hooks } from '../../public/js/core/hooks.js';
import { buildPart } from '../../public/js/core/dom.js';
import {
  wheelZoom,
  previewZoom,
  setupPreviewZoomAndPan,
  setupPanelResizer,
  setupSidebarResizer,
  setupInspectorResizer,
  setupPromptPanelResizer,
  setupAssistantPanelToggle,
  restorePaneWidths,
  dockWidthFromStored,
  applyProductBranding,
  brandingFor,
} from '../../public/js/core/layout.js';

const defaults = { ...hooks };
let env;
let fetchCalls;
let redraws;
beforeEach(() => {
  env = setupDom();
  quietConsole();
  fetchCalls = installFetch(() => jsonResponse({}));
  Object.assign(previewZoom, { scale: 1, x: 0, y: 0, dragging: false });
  redraws = [];
  registerHooks({
    ...defaults,
    applyAssistantClosedDefaultMode: () => redraws.push('closed'),
    renderPresetUI: () => redraws.push('presets'),
    renderPromptWizardUI: () => redraws.push('wizard'),
  });
});

const mouse = (target, type, init = {}) =>
  target.dispatchEvent(new window.MouseEvent(type, { bubbles: true, cancelable: true, ...init }));
const rect = (el, r) => {
  el.getBoundingClientRect = () => ({ left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0, ...r });
};

test('wheel zoom: steps up and down, the snap at 1.0 and the 8.0 cap', () => {
  let s = wheelZoom(1.0, -100);
  assert.equal(s.scale, 1.15);
  s = wheelZoom(s.scale, -1);
  assert.ok(Math.abs(s.scale - 1.3225) < 1e-12);
  assert.deepEqual(wheelZoom(1.15, 100), { scale: 1.0, reset: true }, '0.9775 snaps to 1.0');
  assert.deepEqual(wheelZoom(1.0, 0), { scale: 1.0, reset: true }, 'no vertical movement zooms out');
  let scale = 1.0;
  for (let i = 0; i < 15; i++) scale = wheelZoom(scale, -1).scale;
  assert.equal(scale, 8.0);
});

test('preview: no zoom without visible media; drag only above 1.0 and not with the right button', () => {
  setupPreviewZoomAndPan();
  const viewport = env.byId('preview-viewport');
  const img = env.byId('generated-image');
  viewport.dispatchEvent(new window.WheelEvent('wheel', { deltaY: -1, bubbles: true, cancelable: true }));
  assert.equal(previewZoom.scale, 1.0, 'no media, no zoom');

  img.classList.remove('hidden');
  mouse(viewport, 'mousedown', { button: 0, clientX: 10, clientY: 10 });
  mouse(window, 'mousemove', { clientX: 40, clientY: 10 });
  mouse(window, 'mouseup');
  assert.equal(previewZoom.x, 0, 'a drag at scale 1.0 does nothing');

  viewport.dispatchEvent(new window.WheelEvent('wheel', { deltaY: -1, bubbles: true, cancelable: true }));
  viewport.dispatchEvent(new window.WheelEvent('wheel', { deltaY: -1, bubbles: true, cancelable: true }));
  assert.ok(previewZoom.scale > 1.3);
  assert.match(img.style.transform, /^translate\(0px, 0px\) scale\(1\.32/);
  assert.equal(img.style.cursor, 'grab');

  mouse(viewport, 'mousedown', { button: 2, clientX: 10, clientY: 10 });
  mouse(window, 'mousemove', { clientX: 40, clientY: 10 });
  assert.equal(previewZoom.x, 0, 'the right button never drags');
  mouse(window, 'mouseup');

  mouse(viewport, 'mousedown', { button: 0, clientX: 10, clientY: 10 });
  assert.equal(img.style.cursor, 'grabbing');
  mouse(window, 'mousemove', { clientX: 40, clientY: 15 });
  mouse(window, 'mouseup');
  assert.deepEqual([previewZoom.x, previewZoom.y], [30, 5], 'media moves with the mouse whatever the scale');

  mouse(viewport, 'dblclick');
  assert.deepEqual([previewZoom.scale, previewZoom.x, previewZoom.y], [1, 0, 0]);
  assert.equal(img.style.transition, 'transform 0.15s ease-out');
  assert.equal(img.style.cursor, 'default');
});

test('dock resizer: far left stores 650px, far right 220px', () => {
  setupPanelResizer();
  const dock = env.byId('sync-panel');
  rect(dock, { right: 1200 });
  const handle = env.byId('panel-resizer');
  mouse(handle, 'mousedown', { clientX: 900 });
  assert.equal(document.body.style.cursor, 'col-resize');
  mouse(document, 'mousemove', { clientX: 10 });
  assert.equal(localStorage.getItem('sync_panel_width'), '650px');
  assert.equal(dock.style.width, '650px');
  assert.equal(dock.style.flexBasis, '650px');
  mouse(document, 'mousemove', { clientX: 1190 });
  assert.equal(localStorage.getItem('sync_panel_width'), '220px');
  mouse(document, 'mouseup');
  assert.equal(document.body.style.cursor, '');
  mouse(document, 'mousemove', { clientX: 900 });
  assert.equal(localStorage.getItem('sync_panel_width'), '220px', 'no change after release');
});

test('side panel and inspector resizers clamp to 280..600', () => {
  setupSidebarResizer();
  const handle = env.byId('sidebar-resizer');
  mouse(handle, 'mousedown', { clientX: 300 });
  mouse(document, 'mousemove', { clientX: 900 });
  assert.equal(localStorage.getItem('sidebar_width'), '600px');
  mouse(document, 'mousemove', { clientX: 312.5 });
  assert.equal(localStorage.getItem('sidebar_width'), '312.5px', 'sizes are not rounded');
  mouse(document, 'mouseup');

  setupInspectorResizer();
  const inspector = env.byId('inspector-panel');
  rect(inspector, { left: 100 });
  mouse(env.byId('inspector-resizer'), 'mousedown', { clientX: 480 });
  mouse(document, 'mousemove', { clientX: 150 });
  assert.equal(localStorage.getItem('tessel_inspector_width'), '280px');
  mouse(document, 'mouseup');
});

test('inspector width at set-up: 250px is ignored, 300px applied', () => {
  localStorage.setItem('tessel_inspector_width', '250px');
  setupInspectorResizer();
  assert.equal(env.byId('inspector-panel').style.width, '');
  env = setupDom();
  localStorage.setItem('tessel_inspector_width', '300px');
  setupInspectorResizer();
  assert.equal(env.byId('inspector-panel').style.width, '300px');
});

test('prompt section resizer: restored height and the drag bounds', () => {
  localStorage.setItem('tessel_prompt_section_height', '90px');
  setupPromptPanelResizer();
  const section = env.byId('sync-prompts-section');
  assert.equal(section.style.height, '90px');
  assert.equal(section.style.getPropertyValue('--prompt-section-height'), '90px');
  rect(document.querySelector('.viewport-scroll-area'), { bottom: 600, height: 500 });
  mouse(env.byId('prompt-panel-resizer'), 'mousedown', { clientY: 500 });
  assert.equal(document.body.style.cursor, 'row-resize');
  mouse(document, 'mousemove', { clientY: 0 });
  assert.equal(localStorage.getItem('tessel_prompt_section_height'), '400px');
  mouse(document, 'mousemove', { clientY: 590 });
  assert.equal(localStorage.getItem('tessel_prompt_section_height'), '70px');
});

test('stored pane widths: side panel unchecked, dock 220..650 else 280', () => {
  for (const [stored, width] of [
    ['700px', 280],
    ['abc', 280],
    ['650px', 650],
    ['220px', 220],
    ['219px', 280],
  ]) {
    assert.equal(dockWidthFromStored(stored), width, stored);
  }
  localStorage.setItem('sidebar_width', '999px');
  localStorage.setItem('sync_panel_width', '700px');
  restorePaneWidths();
  assert.equal(document.querySelector('aside.sidebar').style.width, '999px');
  assert.equal(env.byId('sync-panel').style.width, '280px');
  assert.equal(env.byId('sync-panel').style.flexBasis, '280px');
});

test('dock toggle: closing stores the state everywhere and redraws; opening in the movie studio redraws the wizard', async () => {
  const { shell, calls } = fakeShell({ get_prompt_assistant_visible: true, set_prompt_assistant_visible: null });
  window.__SHELL__ = shell;
  setupAssistantPanelToggle();
  await settle();
  redraws.length = 0;
  env.byId('btn-toggle-assistant').click();
  await settle();
  assert.ok(env.byId('sync-panel').classList.contains('collapsed'));
  assert.ok(document.querySelector('.workspace-grid').classList.contains('assistant-collapsed'));
  assert.equal(env.byId('btn-toggle-assistant').getAttribute('aria-expanded'), 'false');
  assert.equal(env.byId('assistant-edge-tab').getAttribute('aria-expanded'), 'false');
  assert.equal(localStorage.getItem('tessel_assistant_collapsed'), '1');
  assert.deepEqual(calls.at(-1), { cmd: 'set_prompt_assistant_visible', args: { visible: false } });
  const post = fetchCalls.find((c) => c.url.endsWith('/api/save_prompt_assistant_visibility'));
  assert.deepEqual(bodyOf(post), { visible: false });
  assert.deepEqual(redraws, ['closed']);

  registerHooks({ isCurrentMovieStudio: () => true });
  env.byId('assistant-edge-tab').click();
  assert.ok(!env.byId('sync-panel').classList.contains('collapsed'));
  assert.equal(localStorage.getItem('tessel_assistant_collapsed'), '0');
  assert.deepEqual(redraws, ['closed', 'wizard']);
});

test('dock at set-up: the stored key, then the native answer wins and rewrites the key', async () => {
  localStorage.setItem('tessel_assistant_collapsed', '1');
  const { shell, calls } = fakeShell({ get_prompt_assistant_visible: true });
  window.__SHELL__ = shell;
  setupAssistantPanelToggle();
  assert.ok(env.byId('sync-panel').classList.contains('collapsed'), 'the key applies first');
  await settle();
  assert.ok(!env.byId('sync-panel').classList.contains('collapsed'));
  assert.equal(localStorage.getItem('tessel_assistant_collapsed'), '0');
  assert.deepEqual(
    calls.map((c) => c.cmd),
    ['get_prompt_assistant_visible'],
    'applied without sending it back',
  );
  assert.equal(fetchCalls.length, 0);
});

test('dock at set-up: a failing native getter keeps the stored state', async () => {
  localStorage.setItem('tessel_assistant_collapsed', '1');
  window.__SHELL__ = fakeShell({ get_prompt_assistant_visible: () => Promise.reject(new Error('x')) }).shell;
  setupAssistantPanelToggle();
  await settle();
  assert.ok(env.byId('sync-panel').classList.contains('collapsed'));
  assert.equal(localStorage.getItem('tessel_assistant_collapsed'), '1');
});

test('branding: the shell name picks the title; outside the shell the Stills fallback', async () => {
  const cases = [
    ['Korvel Lumeria', 'Korvel Lumeria for ComfyUI'],
    ['Korvel Lumeria Motion Works', 'Korvel Lumeria Motion for ComfyUI'],
    ['Something else', 'Korvel Lumeria Stills for ComfyUI'],
    ['toString', 'Korvel Lumeria Stills for ComfyUI'],
  ];
  for (const [name, title] of cases) assert.equal(brandingFor(name).title, title, name);

  window.__SHELL__ = fakeShell({}, { appName: 'Korvel Lumeria for ComfyUI' }).shell;
  await applyProductBranding();
  assert.equal(document.title, 'Korvel Lumeria for ComfyUI');
  // The About dialog, built at its first opening, takes the name then.
  buildPart('about-modal');
  assert.equal(env.byId('about-app-name-display').textContent, 'Korvel Lumeria for ComfyUI');

  env = setupDom();
  await applyProductBranding();
  assert.equal(document.title, 'Korvel Lumeria Stills for ComfyUI');

  env = setupDom();
  quietConsole();
  window.__SHELL__ = { app: { getName: () => Promise.reject(new Error('no')) } };
  await applyProductBranding();
  buildPart('about-modal');
  assert.equal(
    env.byId('about-app-name-display').textContent,
    'Korvel Lumeria for ComfyUI',
    'a failure keeps the frame texts',
  );
});
