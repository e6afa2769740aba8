// Workflow catalogue rules that need no page: file classes, display names,
// the remembered studio, and mode and model detection.
import { isMinimaxH3Workflow } from './graph.js';

export const STATE_FILE_TYPE = 'comfyui_control_state';

const MOVIE_WORDS = ['動画', 'movie', 'video', 'velmo'];
const AUDIO_WORDS = ['音声', '音楽', 'サウンド', 'ボイス', 'audio', 'sound', 'music', 'voice', 'speech', 'tts'];

export function isMovieWorkflowFile(name) {
  if (!name) return false;
  const s = String(name).toLowerCase();
  return MOVIE_WORDS.some((w) => s.includes(w));
}

export function isAudioWorkflowFile(name) {
  if (!name) return false;
  const s = String(name).toLowerCase();
  return AUDIO_WORDS.some((w) => s.includes(w));
}

export function getWorkflowDisplayName(filename) {
  const base = String(filename ?? '').replace(/\.json$/, '');
  const stripped = base.replace(/^\d+[_.\-\s]*/, '');
  return stripped || base;
}

export function tabLabel(filename) {
  const name = getWorkflowDisplayName(filename);
  if (isMovieWorkflowFile(filename) && !name.includes('🎬')) return `🎬 ${name}`;
  if (isAudioWorkflowFile(filename) && !name.includes('🎵')) return `🎵 ${name}`;
  return name;
}

export function studioForFile(filename) {
  return isMovieWorkflowFile(filename) ? 'movie' : 'image';
}

// Picks the catalogue file that fits a remembered studio or file name.
export function pickRememberedWorkflow(remembered, files) {
  if (!remembered || !Array.isArray(files)) return null;
  const r = String(remembered);
  if (r === 'movie' || r.includes('動画')) return files.find((f) => isMovieWorkflowFile(f)) || null;
  if (r === 'image' || r.includes('画像'))
    return files.find((f) => !isMovieWorkflowFile(f) && !isAudioWorkflowFile(f)) || null;
  return files.find((f) => f === r || f.includes(r)) || null;
}

const VIDEO_NODE_NAMES = [
  'savevideo',
  'createvideo',
  'minimaxh3imagetovideo',
  'wanimagetovideo',
  'vhs_videocombine',
  'saveanimatedwebp',
  'saveanimatedpng',
  'minimaxh3chainassemble',
  'minimaxh3chainloopend',
  'minimaxh3chainplanmodern',
  'minimaxh3referencetovideo',
  'minimaxh3chain',
];
const AUDIO_NODE_NAMES = [
  'saveaudio',
  'audiosave',
  'saveflac',
  'savewav',
  'cosyvoice',
  'f5tts',
  'bark',
  'vhs_audiocombine',
  'audiocomparison',
];
const IMAGE_INPUT_NAMES = [
  'loadimage',
  'loadimagefrompath',
  'loadimagebase64',
  'warpedloadimages',
  'etn_loadimagebase64',
];

function graphAndName(data) {
  if (data && data.type === STATE_FILE_TYPE && data.workflow) {
    return { graph: data.workflow, filename: String(data.filename || '').toLowerCase() };
  }
  return { graph: data, filename: '' };
}

function nodeList(graph) {
  if (!graph || typeof graph !== 'object') return { ui: false, nodes: [] };
  if (Array.isArray(graph.nodes)) return { ui: true, nodes: graph.nodes.filter((x) => x && typeof x === 'object') };
  return { ui: false, nodes: Object.values(graph).filter((x) => x && typeof x === 'object') };
}

export function detectModeFromWorkflow(data) {
  if (!data) return 'single';
  const { graph, filename } = graphAndName(data);
  const { ui, nodes } = nodeList(graph);
  let movie = MOVIE_WORDS.some((w) => filename.includes(w)) || (!ui && isMinimaxH3Workflow(graph));
  let audio = false;
  if (!movie) {
    for (const n of nodes) {
      const t = String(n.type || n.class_type || '').toLowerCase();
      if (VIDEO_NODE_NAMES.some((v) => t.includes(v))) {
        movie = true;
        break;
      }
      if (AUDIO_NODE_NAMES.some((a) => t.includes(a))) audio = true;
    }
  }
  if (movie) return 'movie';
  if (audio) return 'audio';
  let count = 0;
  for (const n of nodes) {
    const t = String((ui ? n.type || n.class_type : n.class_type || n.type) || '').toLowerCase();
    if (IMAGE_INPUT_NAMES.some((x) => t.includes(x))) count++;
  }
  return count === 0 ? 'text_to_image' : count === 1 ? 'single' : 'multi';
}

// "MiniMax H3", "Flux.2 Klein", or null when the graph gives no hint.
export function detectModelFromWorkflow(data) {
  const { graph } = graphAndName(data);
  const { nodes } = nodeList(graph);
  let minimax = false;
  let flux = false;
  const see = (v) => {
    if (typeof v !== 'string') return;
    const s = v.toLowerCase();
    if (s.includes('minimax')) minimax = true;
    if (s.includes('flux') || s.includes('klein')) flux = true;
  };
  for (const n of nodes) {
    see(n.type);
    see(n.class_type);
    if (n._meta) see(n._meta.title);
    if (n.inputs && typeof n.inputs === 'object' && !Array.isArray(n.inputs)) Object.values(n.inputs).forEach(see);
    if (Array.isArray(n.widgets_values)) n.widgets_values.forEach(see);
  }
  if (minimax) return 'MiniMax H3';
  if (flux) return 'Flux.2 Klein';
  return null;
}
