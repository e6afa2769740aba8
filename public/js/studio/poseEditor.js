// The 2D pose editor: 18 body points of the OpenPose layout dragged on a
// canvas; the pose drawn on black goes into an image slot.
import { builtById, byId, canvasPoint, show, hide } from './dom.js';
import { putPictureIntoSlot } from './capture.js';
import { logToConsole } from '../core/api.js';

// prettier-ignore
export const OP_POINT_COLORS = [
  [255, 0, 0], [255, 85, 0], [255, 170, 0], [255, 255, 0], [170, 255, 0], [85, 255, 0], [0, 255, 0], [0, 255, 85],
  [0, 255, 170], [0, 255, 255], [0, 170, 255], [0, 85, 255], [0, 0, 255], [85, 0, 255], [170, 0, 255], [255, 0, 255],
  [255, 0, 170], [255, 0, 85],
];

// prettier-ignore
export const OP_PAIRS = [
  [1, 2], [1, 5], [2, 3], [3, 4], [5, 6], [6, 7], [1, 8], [8, 9], [9, 10], [1, 11], [11, 12], [12, 13], [1, 0], [0, 14],
  [14, 16], [0, 15], [15, 17],
];

// prettier-ignore
export const OP_COLORS = [
  [255, 85, 0], [85, 255, 0], [255, 170, 0], [255, 255, 0], [0, 255, 0], [0, 255, 85], [0, 255, 170], [0, 255, 255],
  [0, 170, 255], [0, 85, 255], [0, 0, 255], [85, 0, 255], [255, 0, 0], [170, 0, 255], [255, 0, 170], [255, 0, 255],
  [255, 0, 85],
];

// Points 0-17 as [x, y] in canvas pixels.
// prettier-ignore
export const POSE_PRESETS = {
  standing: [[256, 80], [256, 140], [206, 140], [186, 210], [166, 280], [306, 140], [326, 210], [346, 280], [226, 280], [216, 370], [206, 460], [286, 280], [296, 370], [306, 460], [246, 65], [266, 65], [231, 70], [281, 70]],
  walking: [[256, 80], [256, 140], [210, 140], [170, 190], [140, 250], [300, 140], [310, 200], [320, 270], [230, 280], [260, 360], [280, 450], [280, 280], [250, 360], [210, 440], [246, 65], [266, 65], [231, 70], [281, 70]],
  running: [[276, 100], [256, 160], [216, 165], [176, 195], [216, 220], [296, 155], [336, 200], [356, 260], [226, 290], [176, 350], [216, 420], [276, 290], [326, 370], [286, 440], [268, 85], [284, 85], [258, 90], [292, 90]],
  jumping: [[256, 60], [256, 120], [196, 110], [156, 70], [136, 30], [316, 110], [356, 70], [376, 30], [226, 260], [196, 330], [206, 400], [286, 260], [316, 330], [306, 400], [246, 45], [266, 45], [231, 50], [281, 50]],
  saluting: [[256, 80], [256, 140], [206, 140], [186, 210], [166, 280], [306, 140], [346, 110], [310, 85], [226, 280], [216, 370], [206, 460], [286, 280], [296, 370], [306, 460], [246, 65], [266, 65], [231, 70], [281, 70]],
  sitting: [[256, 110], [256, 170], [206, 170], [186, 240], [216, 290], [306, 170], [326, 240], [296, 290], [216, 310], [176, 380], [176, 460], [296, 310], [336, 380], [336, 460], [246, 95], [266, 95], [231, 100], [281, 100]],
  waving: [[256, 80], [256, 140], [206, 140], [186, 210], [166, 280], [306, 140], [346, 90], [366, 35], [226, 280], [216, 370], [206, 460], [286, 280], [296, 370], [306, 460], [246, 65], [266, 65], [231, 70], [281, 70]],
  crossed_arms: [[256, 80], [256, 140], [196, 140], [186, 210], [286, 215], [316, 140], [326, 210], [226, 215], [226, 280], [216, 370], [206, 460], [286, 280], [296, 370], [306, 460], [246, 65], [266, 65], [231, 70], [281, 70]],
};

// Left and right partners, swapped after mirroring so each index keeps its side.
// prettier-ignore
const MIRROR_PAIRS = [[2, 5], [3, 6], [4, 7], [8, 11], [9, 12], [10, 13], [14, 15], [16, 17]];
const HIT_RADIUS = 18;

const rgb = ([r, g, b]) => `rgb(${r}, ${g}, ${b})`;

export function presetPoints(name) {
  const coords = Object.hasOwn(POSE_PRESETS, name) ? POSE_PRESETS[name] : POSE_PRESETS.standing;
  return coords.map(([x, y], i) => ({ x, y, color: OP_POINT_COLORS[i] }));
}

export function flipPoints(points, width) {
  const out = points.map((p) => ({ ...p, x: width - p.x }));
  for (const [a, b] of MIRROR_PAIRS) {
    const [ax, ay] = [out[a].x, out[a].y];
    out[a].x = out[b].x;
    out[a].y = out[b].y;
    out[b].x = ax;
    out[b].y = ay;
  }
  return out;
}

// Index of the nearest point closer than the hit radius (lower index on a tie), or -1.
export function hitPoint(points, pos) {
  let best = -1;
  let bestDist = HIT_RADIUS;
  points.forEach((p, i) => {
    const d = Math.hypot(p.x - pos.x, p.y - pos.y);
    if (d < bestDist) {
      best = i;
      bestDist = d;
    }
  });
  return best;
}

function drawSkeleton(ctx, points, outline) {
  ctx.lineWidth = 4;
  ctx.lineCap = 'round';
  OP_PAIRS.forEach(([a, b], i) => {
    ctx.strokeStyle = rgb(OP_COLORS[i]);
    ctx.beginPath();
    ctx.moveTo(points[a].x, points[a].y);
    ctx.lineTo(points[b].x, points[b].y);
    ctx.stroke();
  });
  for (const p of points) {
    ctx.beginPath();
    ctx.arc(p.x, p.y, 6, 0, Math.PI * 2);
    ctx.fillStyle = rgb(p.color);
    ctx.fill();
    if (outline) {
      ctx.lineWidth = 1.5;
      ctx.strokeStyle = 'rgba(255, 255, 255, 0.8)';
      ctx.stroke();
    }
  }
}

export class PoseEditor {
  constructor(canvas, targetId, previewId) {
    this.canvas = canvas;
    this.targetId = targetId;
    this.previewId = previewId;
    this.points = [];
    this.dragged = null;
    this.offset = { x: 0, y: 0 };
    this.initPoints('standing');
    this.draw();
  }

  initPoints(name) {
    this.points = presetPoints(name);
  }

  flipPose() {
    this.points = flipPoints(this.points, this.canvas.width);
    this.draw();
  }

  position(ev) {
    return canvasPoint(this.canvas, ev.clientX, ev.clientY);
  }

  pointerDown(ev) {
    const pos = this.position(ev);
    const i = hitPoint(this.points, pos);
    this.dragged = i < 0 ? null : i;
    if (i >= 0) this.offset = { x: pos.x - this.points[i].x, y: pos.y - this.points[i].y };
  }

  pointerMove(ev) {
    if (this.dragged === null) return;
    const pos = this.position(ev);
    const x = Math.min(Math.max(pos.x, 0), this.canvas.width);
    const y = Math.min(Math.max(pos.y, 0), this.canvas.height);
    this.points[this.dragged].x = x - this.offset.x;
    this.points[this.dragged].y = y - this.offset.y;
    this.draw();
  }

  pointerUp() {
    this.dragged = null;
  }

  draw() {
    const ctx = this.canvas.getContext('2d');
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    drawSkeleton(ctx, this.points, true);
  }

  generateBlackBgImage() {
    const out = document.createElement('canvas');
    out.width = this.canvas.width;
    out.height = this.canvas.height;
    const ctx = out.getContext('2d');
    ctx.fillStyle = '#000000';
    ctx.fillRect(0, 0, out.width, out.height);
    drawSkeleton(ctx, this.points, false);
    return out.toDataURL('image/png');
  }
}

export let currentPoseEditorInstance = null;

function closePoseEditor() {
  hide(builtById('pose-editor-modal'));
  currentPoseEditorInstance = null;
}

let poseWired = false;
function wirePoseDialog(modal, canvas) {
  if (poseWired) return;
  poseWired = true;
  const preset = byId('select-pose-preset');
  const reset = () => {
    if (!currentPoseEditorInstance) return;
    currentPoseEditorInstance.initPoints(preset ? preset.value : 'standing');
    currentPoseEditorInstance.draw();
  };
  byId('btn-pose-reset')?.addEventListener('click', reset);
  preset?.addEventListener('change', reset);
  byId('btn-pose-flip')?.addEventListener('click', () => currentPoseEditorInstance?.flipPose());
  byId('btn-pose-apply')?.addEventListener('click', () => applyPoseImage());
  byId('btn-close-pose-modal')?.addEventListener('click', closePoseEditor);
  modal.addEventListener('click', (ev) => {
    if (ev.target === modal) closePoseEditor();
  });
  canvas.addEventListener('pointerdown', (ev) => currentPoseEditorInstance?.pointerDown(ev));
  canvas.addEventListener('pointermove', (ev) => currentPoseEditorInstance?.pointerMove(ev));
  canvas.addEventListener('pointerup', () => currentPoseEditorInstance?.pointerUp());
  canvas.addEventListener('pointerleave', () => currentPoseEditorInstance?.pointerUp());
}

export function openPoseEditor(targetId, previewId) {
  const modal = byId('pose-editor-modal');
  const canvas = byId('pose-canvas');
  if (!modal || !canvas) return;
  wirePoseDialog(modal, canvas);
  show(modal);
  const preset = byId('select-pose-preset');
  if (preset) preset.value = 'standing';
  currentPoseEditorInstance = new PoseEditor(canvas, targetId, previewId);
}

export function applyPoseImage() {
  const editor = currentPoseEditorInstance;
  if (!editor) return;
  putPictureIntoSlot(editor.targetId, editor.previewId, editor.generateBlackBgImage(), 'pose_');
  logToConsole(`編集したポーズ骨格画像を適用しました (ノード ${editor.targetId})`);
  closePoseEditor();
}
