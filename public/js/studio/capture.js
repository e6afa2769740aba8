// Pictures put into an image slot without a file: the screen capture with its
// region selector, and the helpers the pose and sketch editors share with it.
import { studioState } from './state.js';
import { buildPart, builtById, byId, show, hide, errorMessage } from './dom.js';
import { dataUrlToFile, saveWorkflowToLocal } from './stateFileUi.js';
import { clearImageSlot } from './formBuilder.js';
import { getApiUrl, logToConsole } from '../core/api.js';

const MIN_SIDE = 10; // a drag must exceed this on both sides to crop
const SELECT_COLOR = '#3b82f6';

// Puts a PNG data URL into slot id as "{prefix}{ms}.png"; returns the file.
export function putPictureIntoSlot(id, previewId, dataUrl, prefix, now = Date.now()) {
  const name = `${prefix}${now}.png`;
  const file = dataUrlToFile(dataUrl, name, 'image/png');
  studioState.syncImagesData[id] = file;
  const preview = previewId ? byId(previewId) : null;
  const box = byId(`sync-upload-box-${id}`);
  if (preview && box) {
    preview.src = dataUrl;
    show(preview);
    hide(box.querySelector('.upload-placeholder'));
  }
  studioState.serializedImagesCache[id] = { name, type: 'image/png', dataUrl };
  saveWorkflowToLocal();
  return file;
}

export function clearInputImage(id, previewId) {
  if (id !== undefined && id !== null) clearImageSlot(id);
  const preview = previewId ? byId(previewId) : null;
  if (preview) {
    preview.removeAttribute('src');
    hide(preview);
  }
  saveWorkflowToLocal();
}

// ------------------------------------------------------------ geometry ---

// The rectangle between two points with positive width and height.
export function normalizeRect(a, b) {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x), h: Math.abs(b.y - a.y) };
}

export const isLargeEnough = (rect) => rect.w > MIN_SIDE && rect.h > MIN_SIDE;

// A rectangle in canvas pixels as the region of the screenshot it shows.
export function screenshotRegion(rect, canvas, natural) {
  const sx = natural.width / canvas.width;
  const sy = natural.height / canvas.height;
  return { x: rect.x * sx, y: rect.y * sy, w: rect.w * sx, h: rect.h * sy };
}

// ---------------------------------------------------------- full screen ---

export function requestCaptureFullscreen() {
  const root = document.documentElement;
  const request = root.requestFullscreen || root.webkitRequestFullscreen;
  if (typeof request !== 'function') return;
  try {
    const pending = request.call(root);
    if (pending && typeof pending.catch === 'function') pending.catch(() => {});
  } catch {
    /* refused: the capture goes on in the window */
  }
}

export function exitCaptureFullscreen() {
  if (!(document.fullscreenElement || document.webkitFullscreenElement)) return;
  const exit = document.exitFullscreen || document.webkitExitFullscreen;
  try {
    const pending = exit && exit.call(document);
    if (pending && typeof pending.catch === 'function') pending.catch(() => {});
  } catch {
    /* already left */
  }
}

// -------------------------------------------------------------- capture ---

let activeCaptureTarget = null;
let activeCapturePreviewId = null;
let detachSelector = null;

function hideOverlay() {
  hide(builtById('capture-overlay'));
}

function failCapture(err) {
  const m = errorMessage(err);
  logToConsole(`キャプチャエラー: ${m}`);
  alert(`画面キャプチャに失敗しました: ${m}`);
  hideOverlay();
  exitCaptureFullscreen();
}

export async function startScreenCapture(id, previewId) {
  activeCaptureTarget = id;
  activeCapturePreviewId = previewId;
  buildPart('capture-overlay');
  hide(byId('capture-countdown'));
  show(document.querySelector('#capture-overlay .capture-helper'));
  requestCaptureFullscreen();
  show(byId('capture-overlay'));
  logToConsole('デスクトップのスクリーンショットを取得中...');
  try {
    const res = await fetch(getApiUrl('api/capture_screen'), { method: 'POST' });
    if (!res.ok) throw new Error((await res.text()) || `HTTP ${res.status}`);
    const reply = await res.json();
    if (!reply || !reply.success || !reply.image) throw new Error('キャプチャデータの取得に失敗しました。');
    await initCaptureSelector(reply.image);
  } catch (err) {
    failCapture(err);
  }
}

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('キャプチャ画像を読み込めません。'));
    img.src = src;
  });
}

function drawSelection(ctx, img, canvas, rect) {
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
  ctx.fillStyle = 'rgba(0, 0, 0, 0.4)';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  if (!rect) return;
  const src = screenshotRegion(rect, canvas, { width: img.naturalWidth, height: img.naturalHeight });
  if (rect.w > 0 && rect.h > 0) ctx.drawImage(img, src.x, src.y, src.w, src.h, rect.x, rect.y, rect.w, rect.h);
  ctx.strokeStyle = SELECT_COLOR;
  ctx.lineWidth = 2;
  ctx.strokeRect(rect.x, rect.y, rect.w, rect.h);
  ctx.fillStyle = '#ffffff';
  ctx.font = `12px ${getComputedStyle(document.body).fontFamily || 'sans-serif'}`;
  ctx.fillText(`${Math.round(rect.w)} x ${Math.round(rect.h)}`, rect.x + 5, rect.y + 18);
}

function cropIntoSlot(img, canvas, rect) {
  const region = screenshotRegion(rect, canvas, { width: img.naturalWidth, height: img.naturalHeight });
  const out = document.createElement('canvas');
  out.width = Math.floor(region.w);
  out.height = Math.floor(region.h);
  out.getContext('2d').drawImage(img, region.x, region.y, region.w, region.h, 0, 0, region.w, region.h);
  const id = activeCaptureTarget;
  putPictureIntoSlot(id, activeCapturePreviewId, out.toDataURL('image/png'), 'screenshot_');
  logToConsole(
    `キャプチャ範囲を切り抜き、ノード ${id} にセットしました (${Math.round(region.w)}x${Math.round(region.h)})`,
  );
  hideOverlay();
}

// Resolves once the screenshot is shown and the drag is awaited.
export async function initCaptureSelector(dataUrl) {
  if (detachSelector) detachSelector();
  const img = await loadImage(dataUrl);
  const canvas = byId('capture-canvas');
  const ctx = canvas.getContext('2d');
  canvas.width = window.innerWidth;
  canvas.height = window.innerHeight;
  let start = null;
  let rect = null;
  const at = (ev) => {
    const box = canvas.getBoundingClientRect();
    return { x: ev.clientX - box.left, y: ev.clientY - box.top };
  };
  const down = (ev) => {
    start = at(ev);
    rect = normalizeRect(start, start);
    drawSelection(ctx, img, canvas, rect);
  };
  const move = (ev) => {
    if (!start) return;
    rect = normalizeRect(start, at(ev));
    drawSelection(ctx, img, canvas, rect);
  };
  const up = (ev) => {
    if (!start) return;
    rect = normalizeRect(start, at(ev));
    start = null;
    detach();
    exitCaptureFullscreen();
    if (!isLargeEnough(rect)) {
      hideOverlay();
      return;
    }
    try {
      cropIntoSlot(img, canvas, rect);
    } catch (err) {
      failCapture(err);
    }
  };
  const key = (ev) => {
    if (ev.key !== 'Escape') return;
    detach();
    exitCaptureFullscreen();
    hideOverlay();
  };
  function detach() {
    canvas.removeEventListener('pointerdown', down);
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    window.removeEventListener('keydown', key);
    if (detachSelector === detach) detachSelector = null;
  }
  canvas.addEventListener('pointerdown', down);
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
  window.addEventListener('keydown', key);
  detachSelector = detach;
  drawSelection(ctx, img, canvas, null);
}
