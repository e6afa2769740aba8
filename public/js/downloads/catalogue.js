// The page's model catalogue: built-in loader and address tables, the native
// catalogue laid over them, and the folder an input's model file belongs in.
import { getShellInvoke } from '../core/api.js';

// Where model files are downloaded from; the tables below hold paths under it.
export const MODEL_HOST = 'https://huggingface.co';
export const MODEL_HOST_NAME = 'huggingface.co';
export const UNKNOWN_FOLDER = '不明';

export const MODEL_FOLDER_MAP = Object.freeze({
  CheckpointLoaderSimple: { ckpt_name: 'checkpoints' },
  CheckpointLoader: { ckpt_name: 'checkpoints', config_name: 'configs' },
  unCLIPCheckpointLoader: { ckpt_name: 'checkpoints' },
  LoraLoader: { lora_name: 'loras' },
  LoraLoaderModelOnly: { lora_name: 'loras' },
  VAELoader: { vae_name: 'vae' },
  ControlNetLoader: { control_net_name: 'controlnet' },
  DiffControlNetLoader: { control_net_name: 'controlnet' },
  UNETLoader: { unet_name: 'diffusion_models' },
  UnetLoaderGGUF: { unet_name: 'diffusion_models' },
  UnetLoaderGGUFAdvanced: { unet_name: 'diffusion_models' },
  CLIPLoader: { clip_name: 'text_encoders' },
  CLIPLoaderGGUF: { clip_name: 'text_encoders' },
  DualCLIPLoader: { clip_name1: 'text_encoders', clip_name2: 'text_encoders' },
  TripleCLIPLoader: { clip_name1: 'text_encoders', clip_name2: 'text_encoders', clip_name3: 'text_encoders' },
  CLIPVisionLoader: { clip_name: 'clip_vision' },
  StyleModelLoader: { style_model_name: 'style_models' },
  GLIGENLoader: { gligen_name: 'gligen' },
  UpscaleModelLoader: { model_name: 'upscale_models' },
  HypernetworkLoader: { hypernetwork_name: 'hypernetworks' },
  PhotoMakerLoader: { photomaker_model_name: 'photomaker' },
});

// Used when the loader tables do not decide.
export const INPUT_FOLDER_MAP = Object.freeze({
  ckpt_name: 'checkpoints',
  lora_name: 'loras',
  vae_name: 'vae',
  control_net_name: 'controlnet',
  unet_name: 'diffusion_models',
  clip_name: 'text_encoders',
  clip_name1: 'text_encoders',
  clip_name2: 'text_encoders',
  model_name: 'upscale_models',
  style_model_name: 'style_models',
  hypernetwork_name: 'hypernetworks',
  gligen_name: 'gligen',
  photomaker_model_name: 'photomaker',
});

const hosted = (publisher, repo, path) => `${MODEL_HOST}/${publisher}/${repo}/resolve/main/${path}`;

// [file, publisher, repository, folder inside the repository]
const KNOWN_FILES = [
  ['Qwen3-4B-Q4_K_M.gguf', 'unsloth', 'Qwen3-4B-GGUF', ''],
  ['flux-2-klein-4b-Q4_K_M.gguf', 'unsloth', 'FLUX.2-klein-4B-GGUF', ''],
  ['z_image_turbo_bf16.safetensors', 'Comfy-Org', 'z_image_turbo', 'split_files/diffusion_models/'],
  ['ae.safetensors', 'Comfy-Org', 'z_image_turbo', 'split_files/vae/'],
  ['minimax_h3_audio_vae_fp32.safetensors', 'Comfy-Org', 'MiniMax-H3', 'vae/'],
  ['minimax_h3_fl2va_pruned_int8_convrot.safetensors', 'Comfy-Org', 'MiniMax-H3', 'diffusion_models/'],
  ['minimax_h3_video_vae_fp16.safetensors', 'Comfy-Org', 'MiniMax-H3', 'vae/'],
  ['minimax_h3_video_vae_int8_convrot.safetensors', 'Comfy-Org', 'MiniMax-H3', 'vae/'],
  ['qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors', 'Comfy-Org', 'MiniMax-H3', 'text_encoders/'],
  ['qwen3vl_32b_minimax_h3-Q2_K_M.gguf', 'unsloth', 'MiniMax-H3-GGUF', ''],
  ['qwen3vl_32b_minimax_h3-Q4_K_M.gguf', 'unsloth', 'MiniMax-H3-GGUF', ''],
  ['minimax_h3_ref2va_pruned_int8_convrot.safetensors', 'Comfy-Org', 'MiniMax-H3', 'diffusion_models/'],
  ['minimax_h3_ref2va_pruned-Q4_K.gguf', 'unsloth', 'MiniMax-H3-GGUF', ''],
  ['minimax_h3_turbo_v4_step600_ema.safetensors', 'kq7-lab', 'MiniMax-H3-Turbo-Lora', ''],
  ['MiniMax-H3-FL2VA-Pruned-Q3_K_M.gguf', 'h3-quant', 'MiniMax-H3-Pruned-GGUF', ''],
  ['MiniMax-H3-encoder-Q4_K_M.gguf', 'h3-encoder', 'MiniMax-H3-encoder-GGUF', ''],
  ['MiniMax-H3-encoder-mmproj-F16.gguf', 'h3-encoder', 'MiniMax-H3-encoder-GGUF', ''],
  ['minimax_h3_ref2v_turbo_4step_v0.1_comfyui_bf16.safetensors', 'lightx2v', 'Minimax-h3-Turbo', ''],
  ['minimax_h3_fl2v_turbo_4step_v1.1_768p_comfyui_bf16.safetensors', 'lightx2v', 'Minimax-h3-Turbo', ''],
  ['minimax_h3_ref2v_turbo_8step_v1.0_768p_bf16.safetensors', 'lightx2v', 'Minimax-h3-Turbo', ''],
  ['minimax_h3_ref2v_turbo_8step_v1.0_768p_comfyui_bf16.safetensors', 'lightx2v', 'Minimax-h3-Turbo', ''],
];

export const KNOWN_MODEL_URLS = Object.freeze(
  Object.fromEntries(KNOWN_FILES.map(([file, publisher, repo, dir]) => [file, hosted(publisher, repo, dir + file)])),
);

const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const emptyLayer = () => ({ models: {}, folder_map: {} });

// Each table is replaced whole, never changed in place.
export const catalogue = {
  ACTIVE_MODEL_URLS: { ...KNOWN_MODEL_URLS },
  ACTIVE_FOLDER_MAP: { ...MODEL_FOLDER_MAP },
};

export const modelsConfigState = {
  defaultData: emptyLayer(),
  userData: emptyLayer(),
  effectiveModels: {},
  effectiveFolderMap: {},
  loaded: false,
};

export function setActiveModelUrls(table) {
  catalogue.ACTIVE_MODEL_URLS = { ...table };
}

export async function loadModelsConfiguration() {
  const shellInvoke = getShellInvoke();
  let answer = null;
  if (shellInvoke) {
    try {
      answer = await shellInvoke('get_models_config', {});
    } catch (err) {
      console.warn('get_models_config failed; the built-in model tables apply:', err);
    }
  }
  if (!isObject(answer)) {
    catalogue.ACTIVE_MODEL_URLS = { ...KNOWN_MODEL_URLS };
    catalogue.ACTIVE_FOLDER_MAP = { ...MODEL_FOLDER_MAP };
    return;
  }
  const orDefault = (v, make) => (v === undefined || v === null ? make() : v);
  modelsConfigState.defaultData = orDefault(answer.default_data, emptyLayer);
  modelsConfigState.userData = orDefault(answer.user_data, emptyLayer);
  modelsConfigState.effectiveModels = orDefault(answer.effective_models, () => ({}));
  modelsConfigState.effectiveFolderMap = orDefault(answer.effective_folder_map, () => ({}));
  modelsConfigState.loaded = true;
  const models = isObject(modelsConfigState.effectiveModels) ? modelsConfigState.effectiveModels : {};
  const folders = isObject(modelsConfigState.effectiveFolderMap) ? modelsConfigState.effectiveFolderMap : {};
  catalogue.ACTIVE_MODEL_URLS = { ...builtInUrls(), ...models };
  catalogue.ACTIVE_FOLDER_MAP = { ...MODEL_FOLDER_MAP, ...folders };
}

// Files whose address the user deleted (null in the user layer): that wins over
// every table beneath it, the page's built-in one included.
function withdrawnByUser(name) {
  const user = modelsConfigState.userData && modelsConfigState.userData.models;
  return isObject(user) && Object.hasOwn(user, name) && user[name] === null;
}

// The page's built-in addresses less those the user deleted.
function builtInUrls() {
  return Object.fromEntries(Object.entries(KNOWN_MODEL_URLS).filter(([name]) => !withdrawnByUser(name)));
}

// The addresses beneath the user layer: the built-in table, the default layer over it.
export function baseModelUrls() {
  const defaults = modelsConfigState.defaultData && modelsConfigState.defaultData.models;
  const out = { ...KNOWN_MODEL_URLS };
  if (isObject(defaults)) for (const [name, url] of Object.entries(defaults)) if (url != null) out[name] = url;
  return out;
}

const own = (obj, key) => isObject(obj) && Object.hasOwn(obj, key);

export function resolveModelFolder(classType, inputName) {
  const active = catalogue.ACTIVE_FOLDER_MAP;
  const table = own(active, classType) && active[classType] != null ? active[classType] : MODEL_FOLDER_MAP[classType];
  if (isObject(table)) {
    const folder = own(table, inputName) ? table[inputName] : null;
    if (typeof folder === 'string' && folder !== '') return folder;
  }
  return own(INPUT_FOLDER_MAP, inputName) ? INPUT_FOLDER_MAP[inputName] : UNKNOWN_FOLDER;
}

// The catalogue's address for a file, else the built-in one; empty when none.
export function catalogueUrl(filename) {
  for (const table of [catalogue.ACTIVE_MODEL_URLS, builtInUrls()]) {
    const url = own(table, filename) ? table[filename] : null;
    if (typeof url === 'string' && url !== '') return url;
  }
  return '';
}
