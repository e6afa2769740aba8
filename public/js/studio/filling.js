// Writing the studio form into a private copy of the loaded graph before it is
// sent: prompts and plans, numbers and choices, sizes, seeds, reference media,
// the bypass of empty image slots and the one-frame snapshot graph. No DOM here;
// uploads and the log come in as functions.
import { splitParamKey } from './state.js';
import { snapSize } from './formModel.js';
import {
  graphEntries,
  isMinimaxH3Workflow,
  isLongVideoWorkflow,
  findPlanJsonNode,
  findReferenceConditioningNode,
  nodeTitle,
  promptKeyOf,
} from './graph.js';
import { injectPromptToPlanJson } from './plan.js';

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const inputsOf = (node) => (node && node.inputs && typeof node.inputs === 'object' ? node.inputs : null);
const quiet = () => {};

export function cloneGraph(graph) {
  return JSON.parse(JSON.stringify(graph));
}

// ---------------------------------------------------------- seeds ---

export const SEED_RANGE = 1e12;

// The leading integer of the seed field; -1, an empty field or any text without
// a leading integer draws a seed, so a run never sends a missing seed.
export function resolveSeed(fieldText, random = Math.random) {
  const m = /^\s*([+-]?\d+)/.exec(String(fieldText ?? ''));
  const n = m ? Number.parseInt(m[1], 10) : Number.NaN;
  if (Number.isSafeInteger(n) && n !== -1) return { seed: n, drawn: false };
  return { seed: Math.floor(random() * SEED_RANGE), drawn: true };
}

// ------------------------------------------------ background music ---

const TAG = '<Audio\\s*\\d+>';
const voiceSentence = new RegExp(`The voice in (${TAG}) is a background music track, NOT human voice\\.`, 'gi');
const bgmClause = new RegExp(`Audio includes\\s*\\(\\s*Background music:\\s*(${TAG})[^)]*\\)`, 'gi');
const bgmNote = (tag) =>
  `Audio ${tag} is purely instrumental background music soundtrack with zero vocal speech. Do not extract speaker voice from ${tag}.`;

export function processAudioBgmPrompt(text) {
  if (typeof text !== 'string' || text === '') return text;
  let out = text.replace(voiceSentence, (_m, tag) => bgmNote(tag));
  for (const m of text.matchAll(bgmClause)) {
    const clause = m[0];
    const tag = m[1];
    if (out.toLowerCase().includes(`do not extract speaker voice from ${tag}`.toLowerCase())) continue;
    const at = out.indexOf(clause);
    if (at < 0) continue;
    const end = at + clause.length;
    out = `${out.slice(0, end)} ${bgmNote(tag)}${out.slice(end)}`;
  }
  return out;
}

// ------------------------------------------------ empty image slots ---

const linkFrom = (value, id) => Array.isArray(value) && value.length === 2 && String(value[0]) === String(id);

// Removes image nodes without an image together with their VAEEncode and
// ReferenceLatent chain. Whatever took a removed ReferenceLatent's output (any
// input, not only `conditioning`) is handed that node's own conditioning.
// Answers each removed node id with the image node it went with.
export function bypassUnusedImageNodes(graph, missingIds, log = quiet) {
  const removed = new Map();
  if (!graph || !Array.isArray(missingIds) || missingIds.length === 0) return removed;
  for (const missing of missingIds) {
    if (!graph[missing]) continue;
    for (const [encId, enc] of graphEntries(graph)) {
      if (!enc || enc.class_type !== 'VAEEncode' || !linkFrom(inputsOf(enc)?.pixels, missing)) continue;
      for (const [refId, ref] of graphEntries(graph)) {
        if (!ref || ref.class_type !== 'ReferenceLatent' || !linkFrom(inputsOf(ref)?.latent, encId)) continue;
        const source = inputsOf(ref).conditioning;
        if (source !== undefined) {
          for (const [downId, down] of graphEntries(graph)) {
            const ins = inputsOf(down);
            if (!ins) continue;
            for (const [name, value] of Object.entries(ins)) {
              if (!linkFrom(value, refId)) continue;
              ins[name] = Array.isArray(source) ? [...source] : source;
              const shown = Array.isArray(source) ? `[${source[0]}, ${source[1]}]` : JSON.stringify(source);
              log(
                `ノード ${missing} (未設定) をバイパス: 下流ノード ${downId} の ${name} を ${shown} に繋ぎ替えました。`,
              );
            }
          }
        }
        delete graph[refId];
        removed.set(String(refId), String(missing));
      }
      delete graph[encId];
      removed.set(String(encId), String(missing));
    }
    delete graph[missing];
    removed.set(String(missing), String(missing));
    log(`未指定の画像入力ノード ${missing} をワークフローから除外しました。`);
  }
  return removed;
}

// The image nodes among missingIds that the graph cannot do without: once they
// are bypassed, some other input (an ImageBlend's second picture, say) would
// still be wired to what was removed, and ComfyUI would refuse the graph.
export function picturesStillNeeded(graph, missingIds) {
  const copy = cloneGraph(graph || {});
  const removed = bypassUnusedImageNodes(copy, missingIds);
  const needed = new Set();
  for (const [, node] of graphEntries(copy)) {
    for (const value of Object.values(inputsOf(node) || {})) {
      if (Array.isArray(value) && value.length === 2 && removed.has(String(value[0])))
        needed.add(removed.get(String(value[0])));
    }
  }
  return missingIds.map(String).filter((id) => needed.has(id));
}

// ------------------------------------------------------ the form ---

function planShotsRewritten(loadedNode) {
  const text = inputsOf(loadedNode)?.plan_json;
  if (typeof text !== 'string') return null;
  let plan;
  try {
    plan = JSON.parse(text);
  } catch {
    return null;
  }
  if (!plan || typeof plan !== 'object' || !Array.isArray(plan.shots) || plan.shots.length === 0) return null;
  for (const shot of plan.shots) {
    if (!shot || typeof shot !== 'object') continue;
    if (typeof shot.prompt === 'string') shot.prompt = processAudioBgmPrompt(shot.prompt);
    else if (Array.isArray(shot.prompt))
      shot.prompt = shot.prompt.map((p) => (typeof p === 'string' ? processAudioBgmPrompt(p) : p));
  }
  return plan;
}

const MINIMAX_PROFILE_VALUES = {
  scene_continuity: { 'Independent shots': 'Independent scenes' },
  audio_profile: { Mute: 'No final audio' },
};

export function choiceValueFor(node, input, value) {
  if (node && node.class_type === 'MiniMaxH3GenerationProfile') {
    const table = MINIMAX_PROFILE_VALUES[input];
    if (table && Object.prototype.hasOwnProperty.call(table, value)) return table[value];
  }
  return value;
}

// Writes each choice into its node; `log` gets (id, node, input, value).
export function writeChoices(graph, strings, log = quiet) {
  for (const [key, raw] of Object.entries(strings || {})) {
    const [id, input] = splitParamKey(key);
    if (!input) continue;
    const node = graph[id];
    const ins = inputsOf(node);
    if (!ins) continue;
    const value = choiceValueFor(node, input, raw);
    ins[input] = value;
    log(id, node, input, value);
  }
}

// The plan node's width and height from the form, snapped; `log` gets (id, input, value).
export function writePlanSize(graph, numeric, log = quiet) {
  const plan = findPlanJsonNode(graph);
  if (!plan) return;
  const [id, node] = plan;
  for (const input of ['width', 'height']) {
    const v = (numeric || {})[`${id}.${input}`];
    if (!isNum(v)) continue;
    node.inputs[input] = snapSize(v);
    log(id, input, node.inputs[input]);
  }
}

const AUTO_SIZE_LINKS = {
  single: { source: '75:99', targets: ['75:66', '75:62'] },
  multi: { source: '92:114', targets: ['92:113', '92:102'] },
};

// Everything of a single run's filling that needs no upload, in its order.
// ctx: loaded (the graph as loaded), prompts, numeric, strings, mode, sizeMode,
// seed, filename (the workflow file, for the long-video test).
export function fillPromptGraph(graph, ctx, log = quiet) {
  const { loaded = {}, prompts = {}, numeric = {}, strings = {}, mode, sizeMode, seed, filename } = ctx;
  let planWritten = false;
  for (const [id, text] of graphEntries(prompts)) {
    const ins = inputsOf(graph[id]);
    if (!ins) continue;
    const processed = processAudioBgmPrompt(text);
    const key = promptKeyOf(ins);
    if (key) {
      ins[key] = processed;
      continue;
    }
    if (typeof ins.plan_json !== 'string') continue;
    const plan = planShotsRewritten(loaded[id]);
    if (plan) {
      ins.plan_json = JSON.stringify(plan, null, 2);
      planWritten = true;
      log(`MiniMax H3 Chain plan_json 注入 (Scene数: ${plan.shots.length}): ノード ${id}`);
    } else if (!planWritten) {
      ins.plan_json = injectPromptToPlanJson(ins.plan_json, processed);
      planWritten = true;
      log(`MiniMax H3 Chain plan_json 注入: ノード ${id}`);
    }
  }
  if (!planWritten) {
    const plan = findPlanJsonNode(graph);
    const first = graphEntries(prompts)[0];
    const text = first ? processAudioBgmPrompt(first[1]) : '';
    if (plan && typeof text === 'string' && text !== '') {
      plan[1].inputs.plan_json = injectPromptToPlanJson(plan[1].inputs.plan_json, text);
      log(`MiniMax H3 Chain plan_json 注入 (フォールバック): ノード ${plan[0]}`);
    }
  }

  const h3 = isMinimaxH3Workflow(graph);
  for (const [key, raw] of Object.entries(numeric)) {
    const [id, input] = splitParamKey(key);
    if (!input) continue;
    const node = graph[id];
    const ins = inputsOf(node);
    if (!ins) continue;
    let value = raw;
    if (h3 && (input === 'frame_rate' || input === 'fps')) value = 24;
    else if ((input === 'width' || input === 'height') && isNum(value)) value = snapSize(value);
    ins[input] = value;
    log(`数値パラメータ注入: ノード ${id} (${node.class_type}) の ${input} = ${value}`);
  }
  if (h3) {
    for (const [, node] of graphEntries(graph)) {
      const ins = inputsOf(node);
      if (!ins) continue;
      for (const k of ['frame_rate', 'fps']) if (isNum(ins[k])) ins[k] = 24;
    }
  }
  writeChoices(graph, strings, (id, node, input, value) =>
    log(`文字列パラメータ注入: ノード ${id} (${node.class_type}) の ${input} = "${value}"`),
  );
  writePlanSize(graph, numeric, (id, input, v) =>
    log(
      input === 'width'
        ? `Production Plan ノード ${id} の横幅 (width) = ${v}`
        : `Production Plan ノード ${id} の縦幅 (height) = ${v}`,
    ),
  );

  if (sizeMode === 'auto' && mode !== 'text_to_image' && mode !== 'movie' && !isLongVideoWorkflow(graph, filename)) {
    log('画像サイズ指定方法: 元画像サイズ自動取得。ワークフロー内の接続を調整します。');
    const links = AUTO_SIZE_LINKS[mode];
    if (links) {
      for (const target of links.targets) {
        const ins = inputsOf(graph[target]);
        if (!ins) continue;
        ins.width = [links.source, 0];
        ins.height = [links.source, 1];
      }
    }
  }

  for (const input of ['seed', 'noise_seed']) {
    for (const [id, node] of graphEntries(graph)) {
      const ins = inputsOf(node);
      if (!ins || !(input in ins)) continue;
      ins[input] = seed;
      log(`シード値注入: ノード ${id} (${node.class_type}) の ${input} = ${seed}`);
    }
  }
}

// ------------------------------------------------- reference media ---

export const videoLoaderInputs = (video, width) => ({
  video,
  force_rate: 24,
  custom_width: width,
  custom_height: 0,
  frame_load_cap: 360,
  skip_first_frames: 0,
  select_every_nth: 1,
});

// The three kinds of reference media, in the order they are attached.
export const REF_KINDS = [
  {
    list: 'images',
    count: 9,
    slot: 'image',
    tag: 'Picture',
    word: '画像',
    group: 'ref_images',
    input: 'ref_image',
    loader: 'ref_img_loader',
    batchId: 'batch_target_ref_img',
    title: 'リファレンス画像ロード',
    batchTitle: 'バッチ対象リファレンス画像',
    node: (name) => ({ class_type: 'LoadImage', inputs: { image: name } }),
  },
  {
    list: 'videos',
    count: 4,
    slot: 'video',
    tag: 'Video',
    word: '動画',
    group: 'ref_videos',
    input: 'ref_video',
    loader: 'ref_vid_loader',
    batchId: 'batch_target_ref_vid',
    title: 'リファレンス動画ロード',
    batchTitle: 'バッチ対象リファレンス動画',
    node: (name, width) => ({ class_type: 'VHS_LoadVideo', inputs: videoLoaderInputs(name, width) }),
  },
  {
    list: 'audios',
    count: 4,
    slot: 'audio',
    tag: 'Audio',
    word: '音声',
    group: 'ref_audios',
    input: 'ref_audio',
    loader: 'ref_aud_loader',
    batchId: 'batch_target_ref_aud',
    title: 'リファレンス音声ロード',
    batchTitle: 'バッチ対象リファレンス音声',
    node: (name) => ({ class_type: 'LoadAudio', inputs: { audio: name } }),
  },
];

export const refSlots = (media, kind) =>
  Array.from({ length: kind.count }, (_, i) =>
    media && Array.isArray(media[kind.list]) ? (media[kind.list][i] ?? null) : null,
  );

export const widthNote = (kind, width) =>
  kind.list === 'videos' ? ` (出力幅 ${width}px にアスペクト比保持で縮小)` : '';

export function linkReference(refNode, group, name, source) {
  refNode.inputs = refNode.inputs || {};
  refNode.inputs[`${group}.${name}`] = source;
}

// Adds a loader node under the given id and links it into slot i of the reference node.
export function addReferenceNode(graph, refNode, kind, i, { id, name, width, title }) {
  graph[id] = { ...kind.node(name, width), _meta: { title: `${title} ${i + 1}` } };
  linkReference(refNode, kind.group, `${kind.input}_${i}`, [id, 0]);
  return id;
}

// Uploads the reference media one after the other and links their loaders into
// the reference node. opts: upload(file) -> name, now() -> ms, width (W), log.
// Without a reference node nothing happens.
export async function attachReferenceMedia(graph, media, opts) {
  const { upload, now = Date.now, width, log = quiet } = opts;
  const found = findReferenceConditioningNode(graph);
  if (!found) return;
  const [refId, refNode] = found;
  log(
    `Reference Conditioning ノード ${refId} (${nodeTitle(refNode) || refNode.class_type}) にリファレンス素材を接続します。`,
  );
  const tracks = refSlots(media, { list: 'videoAudios', count: 4 });
  for (const kind of REF_KINDS) {
    for (const [i, file] of refSlots(media, kind).entries()) {
      if (!file) continue;
      const label = `<${kind.tag} ${i + 1}>`;
      log(`リファレンス${kind.word} ${label} をアップロード中: ${file.name}${widthNote(kind, width)}`);
      const name = await upload(file);
      const id = addReferenceNode(graph, refNode, kind, i, {
        id: `${kind.loader}_${i}_${now()}`,
        name,
        width,
        title: kind.title,
      });
      if (kind.list === 'videos') {
        const track = tracks[i];
        if (track) {
          log(`動画 ${label} 用カスタム音声をアップロード中: ${track.name}`);
          const audioName = await upload(track);
          const aid = `ref_vid_audio_loader_${i}_${now()}`;
          graph[aid] = {
            class_type: 'LoadAudio',
            inputs: { audio: audioName },
            _meta: { title: `動画 ${i + 1} トラック音声` },
          };
          linkReference(refNode, 'ref_video_audios', `ref_video_audio_${i}`, [aid, 0]);
        } else {
          linkReference(refNode, 'ref_video_audios', `ref_video_audio_${i}`, [id, 2]);
        }
      }
      log(`ノード ${refId} にリファレンス${kind.word} ${label} (${name}) を接続しました。`);
    }
  }
}

// ---------------------------------------------------------- snapshot ---

const LENGTH_INPUTS = ['length', 'frames', 'num_frames', 'frame_count'];
const VIDEO_SAVERS = ['VHS_VideoCombine', 'SaveVideo', 'SaveAnimatedWEBP', 'SaveAnimatedPNG'];
const ASPECT_TESTS = [
  [['16:9', 'landscape'], '16:9'],
  [['9:16', 'portrait'], '9:16'],
  [['4:3'], '4:3'],
  [['3:4'], '3:4'],
  [['21:9'], '21:9'],
];
export const SNAPSHOT_SIZES = {
  '1:1': [1024, 1024],
  '16:9': [1280, 736],
  '9:16': [736, 1280],
  '4:3': [1152, 864],
  '3:4': [864, 1152],
  '21:9': [1536, 640],
};

export function snapshotAspect(strings) {
  let aspect = '1:1';
  for (const [, v] of graphEntries(strings || {})) {
    if (typeof v !== 'string') continue;
    const hit = ASPECT_TESTS.find(([keys]) => keys.some((k) => v.includes(k)));
    if (hit) aspect = hit[1];
  }
  return aspect;
}

// Turns a movie graph into a one-frame still-image graph.
export function applySnapshotRule(graph, strings, log = quiet) {
  log('📷【スナップショットモード】動画長=1、解像度最適化、静止画保存パッチを適用します...');
  for (const [id, node] of graphEntries(graph)) {
    const ins = inputsOf(node);
    if (!ins) continue;
    for (const k of LENGTH_INPUTS) {
      if (!isNum(ins[k])) continue;
      ins[k] = 1;
      log(`[スナップショット] ノード ${id} (${node.class_type}) の ${k} を 1 に変更しました。`);
    }
    const title = nodeTitle(node).toLowerCase();
    if (
      node.class_type === 'PrimitiveFloat' &&
      isNum(ins.value) &&
      ['duration', '秒', '時間'].some((w) => title.includes(w))
    ) {
      ins.value = 1.0;
      log(`[スナップショット] 秒数ノード ${id} の value を 1.0秒 に変更しました。`);
    }
  }
  const [w, h] = SNAPSHOT_SIZES[snapshotAspect(strings)];
  for (const [id, node] of graphEntries(graph)) {
    const ins = inputsOf(node);
    if (!ins) continue;
    if (isNum(ins.megapixels)) {
      ins.megapixels = 1.0;
      log(`[スナップショット] ノード ${id} (${node.class_type}) の megapixels を 1.0 に設定しました。`);
    }
    const hasW = isNum(ins.width);
    const hasH = isNum(ins.height);
    if (hasW) ins.width = w;
    if (hasH) ins.height = h;
    if (hasW || hasH)
      log(`[スナップショット] 解像度設定: ノード ${id} (${node.class_type}) を ${w}x${h} に一時変更しました。`);
  }
  const decode = graphEntries(graph).find(([, n]) => n && n.class_type === 'VAEDecode');
  const decodeId = decode ? decode[0] : null;
  let replaced = false;
  for (const [id, node] of graphEntries(graph)) {
    if (!node || !VIDEO_SAVERS.includes(node.class_type)) continue;
    const ins = inputsOf(node) || {};
    const images =
      ins.images !== undefined
        ? ins.images
        : ins.image !== undefined
          ? ins.image
          : decodeId !== null
            ? [decodeId, 0]
            : undefined;
    const inputs = { filename_prefix: 'Snapshot_' };
    if (images !== undefined) inputs.images = images;
    graph[id] = { class_type: 'SaveImage', inputs, _meta: { title: 'スナップショット画像保存' } };
    replaced = true;
    log(`[スナップショット] 動画保存ノード ${id} (${node.class_type}) を SaveImage に置換しました。`);
  }
  if (!replaced && decodeId !== null) {
    graph.snapshot_save_node = {
      class_type: 'SaveImage',
      inputs: { filename_prefix: 'Snapshot_', images: [decodeId, 0] },
      _meta: { title: 'スナップショット画像保存' },
    };
    log(`[スナップショット] SaveImage ノード (snapshot_save_node) を VAE Decode (${decodeId}) に接続追加しました。`);
  }
}
