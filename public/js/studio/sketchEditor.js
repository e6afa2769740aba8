// The rough-sketch editor: a 512 x 512 drawing canvas with pen, eraser and undo;
// its picture goes into an image slot.
import { builtById, byId, canvasPoint, show, hide } from './dom.js';
import { putPictureIntoSlot } from './capture.js';
import { logToConsole } from '../core/api.js';

export const MAX_SNAPSHOTS = 20;

export class SketchEditor {
  constructor(canvas, targetId, previewId) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.targetId = targetId;
    this.previewId = previewId;
    this.drawing = false;
    this.tool = 'pen';
    this.brushSize = 5;
    this.penColor = '#ffffff';
    this.bgColor = '#000000';
    this.undoStack = [];
    this.initCanvas();
  }

  fillBackground() {
    this.ctx.fillStyle = this.bgColor;
    this.ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
  }

  initCanvas() {
    this.fillBackground();
    this.undoStack = [];
    this.saveState();
  }

  saveState() {
    if (this.undoStack.length >= MAX_SNAPSHOTS) this.undoStack.shift();
    this.undoStack.push(this.ctx.getImageData(0, 0, this.canvas.width, this.canvas.height));
  }

  undo() {
    if (this.undoStack.length > 1) {
      this.undoStack.pop();
      this.ctx.putImageData(this.undoStack[this.undoStack.length - 1], 0, 0);
    } else {
      this.fillBackground();
    }
  }

  clear() {
    this.fillBackground();
    this.saveState();
  }

  setBgColor(color) {
    this.bgColor = color;
    this.clear();
  }

  position(clientX, clientY) {
    return canvasPoint(this.canvas, clientX, clientY);
  }

  begin(pos) {
    this.drawing = true;
    this.ctx.beginPath();
    this.ctx.moveTo(pos.x, pos.y);
    this.drawAtPos(pos);
  }

  drawAtPos(pos) {
    const ctx = this.ctx;
    ctx.lineWidth = this.brushSize;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.strokeStyle = this.tool === 'eraser' ? this.bgColor : this.penColor;
    ctx.lineTo(pos.x, pos.y);
    ctx.stroke();
    ctx.beginPath();
    ctx.moveTo(pos.x, pos.y);
  }

  end() {
    if (!this.drawing) return;
    this.drawing = false;
    this.ctx.closePath();
    this.saveState();
  }

  exportDataUrl() {
    return this.canvas.toDataURL('image/png');
  }
}

export let currentSketchEditorInstance = null;

function closeSketchEditor() {
  hide(builtById('sketch-editor-modal'));
  currentSketchEditorInstance = null;
}

function markTool(tool) {
  byId('btn-sketch-tool-pen')?.classList.toggle('active', tool === 'pen');
  byId('btn-sketch-tool-eraser')?.classList.toggle('active', tool === 'eraser');
}

let sketchWired = false;
function wireSketchDialog(modal, canvas) {
  if (sketchWired) return;
  sketchWired = true;
  const ed = () => currentSketchEditorInstance;
  const setTool = (tool) => {
    if (!ed()) return;
    ed().tool = tool;
    markTool(tool);
  };
  byId('btn-sketch-tool-pen')?.addEventListener('click', () => setTool('pen'));
  byId('btn-sketch-tool-eraser')?.addEventListener('click', () => setTool('eraser'));
  const size = byId('input-sketch-brush-size');
  size?.addEventListener('input', () => {
    const v = Math.trunc(Number(size.value));
    const label = byId('label-sketch-brush-size');
    if (label) label.textContent = `${v}px`;
    if (ed()) ed().brushSize = v;
  });
  const color = byId('input-sketch-color');
  color?.addEventListener('input', () => {
    if (ed()) ed().penColor = color.value;
  });
  const bg = byId('select-sketch-bg');
  bg?.addEventListener('change', () => ed()?.setBgColor(bg.value));
  byId('btn-sketch-undo')?.addEventListener('click', () => ed()?.undo());
  byId('btn-sketch-clear')?.addEventListener('click', () => ed()?.clear());
  byId('btn-sketch-apply')?.addEventListener('click', () => applySketchImage());
  byId('btn-close-sketch-modal')?.addEventListener('click', closeSketchEditor);
  modal.addEventListener('click', (ev) => {
    if (ev.target === modal) closeSketchEditor();
  });

  canvas.addEventListener('mousedown', (ev) => ed()?.begin(ed().position(ev.clientX, ev.clientY)));
  canvas.addEventListener('mousemove', (ev) => {
    if (ed()?.drawing) ed().drawAtPos(ed().position(ev.clientX, ev.clientY));
  });
  window.addEventListener('mouseup', () => ed()?.end());
  // Touch draws and never scrolls or zooms the page.
  const firstTouch = (ev) => ev.touches && ev.touches[0];
  canvas.addEventListener(
    'touchstart',
    (ev) => {
      ev.preventDefault();
      const t = firstTouch(ev);
      if (t && ed()) ed().begin(ed().position(t.clientX, t.clientY));
    },
    { passive: false },
  );
  canvas.addEventListener(
    'touchmove',
    (ev) => {
      ev.preventDefault();
      const t = firstTouch(ev);
      if (t && ed()?.drawing) ed().drawAtPos(ed().position(t.clientX, t.clientY));
    },
    { passive: false },
  );
  window.addEventListener('touchend', () => ed()?.end());
}

export function openSketchEditor(targetId, previewId) {
  const modal = byId('sketch-editor-modal');
  const canvas = byId('sketch-canvas');
  if (!modal || !canvas) return;
  wireSketchDialog(modal, canvas);
  show(modal);
  currentSketchEditorInstance = new SketchEditor(canvas, targetId, previewId);
  markTool('pen');
}

export function applySketchImage() {
  const editor = currentSketchEditorInstance;
  if (!editor) return;
  putPictureIntoSlot(editor.targetId, editor.previewId, editor.exportDataUrl(), 'sketch_');
  logToConsole(`描画したラフスケッチ画像を適用しました (ノード ${editor.targetId})`);
  closeSketchEditor();
}
