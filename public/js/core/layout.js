// Frame layout: product branding, drag resizers, the assistant dock and the
// preview's zoom and pan.
import { getShell } from './api.js';
import { fetchNativeSetting, saveSetting, storeSetting, storedSetting } from './settings.js';
import { hooks } from './hooks.js';
import { byId, whenBuilt } from './dom.js';

function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* refused storage: the size is applied all the same */
  }
}

function load(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export const DEFAULT_BRANDING_NAME = 'Korvel Lumeria Stills for ComfyUI';
export const PRODUCT_BRANDING = Object.freeze({
  'Korvel Lumeria Stills for ComfyUI': { title: 'Korvel Lumeria Stills for ComfyUI' },
  'Korvel Lumeria Motion for ComfyUI': { title: 'Korvel Lumeria Motion for ComfyUI' },
  'Korvel Lumeria for ComfyUI': { title: 'Korvel Lumeria for ComfyUI' },
  'Korvel Lumeria': { title: 'Korvel Lumeria for ComfyUI' },
  'Korvel Lumeria Works': { title: 'Korvel Lumeria Stills for ComfyUI' },
  'Korvel Lumeria Motion Works': { title: 'Korvel Lumeria Motion for ComfyUI' },
});

export function brandingFor(name) {
  return Object.hasOwn(PRODUCT_BRANDING, name) ? PRODUCT_BRANDING[name] : PRODUCT_BRANDING[DEFAULT_BRANDING_NAME];
}

export async function applyProductBranding() {
  try {
    const shell = getShell();
    let name = null;
    if (shell && shell.app && typeof shell.app.getName === 'function') name = await shell.app.getName();
    const entry = brandingFor(name);
    document.title = entry.title;
    whenBuilt('about-modal', () => {
      const aboutName = byId('about-app-name-display');
      if (aboutName) aboutName.textContent = entry.title;
    });
    console.log(`[Branding] 製品: ${name || '(不明 → デフォルト)'}`);
  } catch (err) {
    console.error('[Branding] applyProductBranding エラー:', err);
  }
}

export const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

// Generic drag: press on the handle, follow the mouse over the document, release anywhere.
function makeDragResizer(handle, cursor, onMove) {
  let dragging = false;
  handle.addEventListener('mousedown', (e) => {
    dragging = true;
    document.body.style.cursor = cursor;
    document.body.style.userSelect = 'none';
    e.preventDefault();
  });
  document.addEventListener('mousemove', (e) => {
    if (dragging) onMove(e);
  });
  document.addEventListener('mouseup', () => {
    if (!dragging) return;
    dragging = false;
    document.body.style.cursor = '';
    document.body.style.userSelect = '';
  });
}

// The chosen width, which a narrower window (or the debug panel) may still take from.
function fixWidth(el, px) {
  el.style.width = `${px}px`;
  el.style.flex = `0 1 ${px}px`;
}

// The frame's start-up hands in the elements it looked up; alone, each finds its own.
export function setupSidebarResizer(handle = byId('sidebar-resizer')) {
  const sidebar = document.querySelector('aside.sidebar');
  if (!handle || !sidebar) return;
  makeDragResizer(handle, 'col-resize', (e) => {
    const w = clamp(e.clientX, 280, 600);
    sidebar.style.width = `${w}px`;
    store('sidebar_width', `${w}px`);
  });
}

export function setupPanelResizer(handle = byId('panel-resizer'), dock = byId('sync-panel')) {
  if (!handle || !dock) return;
  makeDragResizer(handle, 'col-resize', (e) => {
    const w = clamp(dock.getBoundingClientRect().right - e.clientX, 220, 650);
    fixWidth(dock, w);
    store('sync_panel_width', `${w}px`);
  });
}

export function setupInspectorResizer() {
  const handle = byId('inspector-resizer');
  const inspector = byId('inspector-panel');
  if (!handle || !inspector) return;
  const saved = Number.parseInt(load('tessel_inspector_width') ?? '', 10);
  if (saved >= 280 && saved <= 600) fixWidth(inspector, saved);
  makeDragResizer(handle, 'col-resize', (e) => {
    const w = clamp(e.clientX - inspector.getBoundingClientRect().left, 280, 600);
    fixWidth(inspector, w);
    store('tessel_inspector_width', `${w}px`);
  });
}

function setPromptHeight(section, px) {
  section.style.height = `${px}px`;
  section.style.setProperty('--prompt-section-height', `${px}px`);
}

export function setupPromptPanelResizer() {
  const handle = byId('prompt-panel-resizer');
  const section = byId('sync-prompts-section');
  const scroll = document.querySelector('.viewport-scroll-area');
  if (!handle || !section || !scroll) return;
  const saved = Number.parseInt(load('tessel_prompt_section_height') ?? '', 10);
  if (saved >= 70) setPromptHeight(section, saved);
  makeDragResizer(handle, 'row-resize', (e) => {
    const rect = scroll.getBoundingClientRect();
    const h = clamp(rect.bottom - e.clientY, 70, Math.max(70, rect.height - 100));
    setPromptHeight(section, h);
    store('tessel_prompt_section_height', `${h}px`);
  });
}

// The dock's stored width outside 220..650 (or no number) falls back to 280.
export function dockWidthFromStored(text) {
  const n = Number.parseInt(text ?? '', 10);
  return n >= 220 && n <= 650 ? n : 280;
}

export function restorePaneWidths() {
  const sidebarWidth = load('sidebar_width');
  const sidebar = document.querySelector('aside.sidebar');
  if (sidebarWidth && sidebar) sidebar.style.width = sidebarWidth;
  const dockWidth = load('sync_panel_width');
  const dock = byId('sync-panel');
  if (dockWidth !== null && dock) fixWidth(dock, dockWidthFromStored(dockWidth));
}

// Applies the dock state; `save` also writes it wherever the setting is kept;
// `rerender` runs the assistant's redraw afterwards.
export function applyAssistantState(collapsed, { save = false, rerender = true } = {}) {
  const dock = byId('sync-panel');
  const grid = document.querySelector('.workspace-grid');
  if (!dock || !grid) return;
  dock.classList.toggle('collapsed', collapsed);
  grid.classList.toggle('assistant-collapsed', collapsed);
  byId('btn-toggle-assistant')?.setAttribute('aria-expanded', String(!collapsed));
  byId('assistant-edge-tab')?.setAttribute('aria-expanded', String(!collapsed));
  if (save) saveSetting('assistantVisible', !collapsed);
  if (!rerender) return;
  try {
    if (collapsed) hooks.applyAssistantClosedDefaultMode();
    else if (hooks.isCurrentMovieStudio()) hooks.renderPromptWizardUI();
    else hooks.renderPresetUI();
  } catch (err) {
    console.warn('assistant redraw failed:', err);
  }
}

export function setupAssistantPanelToggle() {
  const dock = byId('sync-panel');
  const grid = document.querySelector('.workspace-grid');
  if (!dock || !grid) return;
  byId('btn-toggle-assistant')?.addEventListener('click', () => applyAssistantState(true, { save: true }));
  byId('assistant-edge-tab')?.addEventListener('click', () => applyAssistantState(false, { save: true }));
  applyAssistantState(!storedSetting('assistantVisible'));

  // The program's setting wins over the page's copy.
  fetchNativeSetting('assistantVisible')
    ?.then((visible) => {
      if (typeof visible !== 'boolean') return;
      applyAssistantState(!visible);
      storeSetting('assistantVisible', visible);
    })
    .catch((err) => console.warn('Failed to get prompt assistant visibility:', err));
}

// Preview zoom and pan.
export const previewZoom = { scale: 1.0, x: 0, y: 0, dragging: false, lastX: 0, lastY: 0 };
export const MAX_PREVIEW_SCALE = 8.0;

// One wheel step: up zooms in by 1.15, anything else out by 0.85; at or
// below 1.0 the scale snaps to 1.0 and the offsets are cleared.
export function wheelZoom(scale, deltaY) {
  const next = Math.min(scale * (deltaY < 0 ? 1.15 : 0.85), MAX_PREVIEW_SCALE);
  return next <= 1.0 ? { scale: 1.0, reset: true } : { scale: next, reset: false };
}

export function getActiveMediaElement() {
  const img = byId('generated-image');
  if (img && !img.classList.contains('hidden')) return img;
  const video = byId('generated-video');
  if (video && !video.classList.contains('hidden')) return video;
  return null;
}

export function updateMediaTransform(smooth = false) {
  const media = getActiveMediaElement();
  if (!media) return;
  const z = previewZoom;
  media.style.transition = smooth ? 'transform 0.15s ease-out' : 'none';
  media.style.transformOrigin = 'center center';
  media.style.transform = `translate(${z.x}px, ${z.y}px) scale(${z.scale})`;
  media.style.cursor = z.scale > 1.0 ? (z.dragging ? 'grabbing' : 'grab') : 'default';
}

export function resetPreviewZoom() {
  previewZoom.scale = 1.0;
  previewZoom.x = 0;
  previewZoom.y = 0;
  updateMediaTransform(true);
}

export function setupPreviewZoomAndPan() {
  const viewport = byId('preview-viewport');
  if (!viewport) return;
  const z = previewZoom;
  viewport.addEventListener(
    'wheel',
    (e) => {
      if (!getActiveMediaElement()) return;
      e.preventDefault();
      const { scale, reset } = wheelZoom(z.scale, e.deltaY);
      z.scale = scale;
      if (reset) {
        z.x = 0;
        z.y = 0;
      }
      updateMediaTransform(true);
    },
    { passive: false },
  );
  viewport.addEventListener('mousedown', (e) => {
    if (!getActiveMediaElement() || z.scale <= 1.0 || (e.button !== 0 && e.button !== 1)) return;
    e.preventDefault();
    z.dragging = true;
    z.lastX = e.clientX;
    z.lastY = e.clientY;
    updateMediaTransform(false);
  });
  window.addEventListener('mousemove', (e) => {
    if (!z.dragging || !getActiveMediaElement()) return;
    z.x += e.clientX - z.lastX;
    z.y += e.clientY - z.lastY;
    z.lastX = e.clientX;
    z.lastY = e.clientY;
    updateMediaTransform(false);
  });
  window.addEventListener('mouseup', () => {
    if (!z.dragging) return;
    z.dragging = false;
    updateMediaTransform(false);
  });
  viewport.addEventListener('dblclick', () => resetPreviewZoom());
}
