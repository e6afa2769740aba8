// What the image presets, the preset editor and the scenario wizard share: the
// loaded preset sets, the dock's selections and the fixed condition tables.
// Nothing here is stored; every start begins with these values.

export const presetState = {
  presetsData: null, // image preset set, replaced whole by each load, save or factory reset
  presetsLang: null, // 'jp' or 'en': the file presetsData came from
  activePresetSubMode: 'multi_3_4', // text_to_image | single | multi_2 | multi_3_4
  activePresetCategory: null, // category id
  activePresetOptionLabel: null, // "<category id>:<label>"
  activeExtraShootingPrompt: null,
  activeExtraLightingPrompt: null,
  activeMovieSubMode: 'i2v_multi', // t2v | i2v_1 | i2v_2 | i2v_multi
  wizardGenrePresets: {}, // video genre preset set
  wizardGenreLang: null, // 'jp' or 'en': the file wizardGenrePresets came from
  activeGenreOptionId: null, // genre option applied last
  activeGenrePresetId: null, // sub-mode the closed dock forced
};

export const deepCopy = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

export const optionKey = (cat, opt) => `${cat && cat.id}:${opt && opt.label}`;

// The list of categories the dock shows for an image sub-mode; the two-image
// list may still sit under its older key.
export function presetList(set, mode) {
  if (!set || typeof set !== 'object') return null;
  const key = mode || 'multi_3_4';
  const list = key === 'multi_2' && !Object.hasOwn(set, 'multi_2') ? set.multi : set[key];
  return Array.isArray(list) ? list : null;
}

export const EXTRA_SHOOTING_OPTIONS = [
  {
    label: 'アニメ',
    prompt:
      'Vibrant anime digital art illustration, clean linework, beautiful lighting, anime aesthetic, high quality animation style',
  },
  {
    label: 'デッサン',
    prompt:
      'Detailed pencil sketch drawing, fine graphite hatching, artistic monochrome shading, hand-drawn paper texture, masterpiece sketch art',
  },
  {
    label: '水彩画',
    prompt:
      'Soft watercolor art painting, expressive ink strokes, subtle color wash, artistic watercolor paper texture',
  },
  {
    label: '油絵',
    prompt: 'Classic oil painting style, rich impasto texture, dramatic light contrast, artistic masterpiece',
  },
  {
    label: 'アップ',
    prompt: 'Detailed close-up portrait shot, extreme sharp focus on facial features, macro photography, high detail',
  },
  {
    label: '広角',
    prompt:
      'Wide angle lens shot, sweeping full view perspective, expansive scenery, high resolution detailed photograph',
  },
  {
    label: '超広角',
    prompt:
      'Ultra wide angle fisheye perspective lens shot, expansive dramatic field of view, dynamic focal distortion, ultra high resolution',
  },
  {
    label: '全域シャープ',
    prompt:
      'Deep depth of field, sharp focus throughout the entire image, crisp clear details from foreground to background, pan focus',
  },
  {
    label: '背景ボケ（弱）',
    prompt: 'Subtle natural background blur, slightly shallow depth of field, gentle bokeh blur, sharp subject focus',
  },
  {
    label: '背景ボケ（強）',
    prompt:
      'Heavy intense background bokeh blur, f/1.2 lens shot, ultra shallow depth of field, creamy background blur, sharp subject focus',
  },
];

export const EXTRA_LIGHTING_OPTIONS = [
  {
    label: '順光',
    prompt: 'Front lighting directly on subject, even illumination, bright clear details without dark shadows',
  },
  {
    label: '逆光',
    prompt: 'Strong backlight from behind, dramatic rim light outline around subject, golden silhouette',
  },
  {
    label: '斜光',
    prompt: 'Side directional light source, dramatic 45-degree shadows, high contrast dimensional portrait',
  },
  {
    label: '柔らかな自然光',
    prompt: 'Soft natural lighting, gentle diffused sunlight, warm peaceful ambiance, highly detailed',
  },
  {
    label: '窓から差し込む光',
    prompt: 'Sunlight streaming through a window, soft sunbeams, atmospheric light ray effect, indoor natural glow',
  },
];

export const EXTRA_SUBJECT_MOTION_OPTIONS = [
  { label: '歩く', prompt: 'The character walks forward gracefully at a steady natural pace' },
  { label: '走る', prompt: 'The subject is running dynamically with fast active movement' },
  { label: '振り返る', prompt: 'The subject turns their head slowly toward the camera and looks at the viewer' },
  { label: '笑顔・まばたき', prompt: 'Subtle natural facial expression movement, gentle smile and blinking eyes' },
  { label: '風にそよぐ', prompt: 'Soft breeze blowing through hair and clothing, gentle fluid motion' },
  { label: 'スローモーション', prompt: 'Cinematic slow-motion movement, elegant fluid flow' },
  { label: '手を振る', prompt: 'The subject waves their hand cheerfully toward the camera' },
];

export const EXTRA_CAMERA_MOTION_OPTIONS = [
  { label: 'ズームイン', prompt: 'Smooth slow zoom in toward the subject, cinematic camera movement' },
  { label: 'ズームアウト', prompt: 'Slow camera zoom out revealing the expansive surroundings' },
  { label: '左へパン', prompt: 'Smooth horizontal camera pan from right to left' },
  { label: '右へパン', prompt: 'Smooth horizontal camera pan from left to right' },
  { label: 'ティルトアップ', prompt: 'Vertical camera tilt moving smoothly from bottom to top' },
  { label: '回転旋回', prompt: 'Cinematic orbiting camera rotation moving around the subject' },
  { label: 'カメラ固定', prompt: 'Static camera angle, locked shot focus on subject movement' },
];

// Used image slots and the hint above them, per sub-mode (video and image).
export const SLOT_GUIDE = {
  t2v: [0, '※テキストから動画を新規生成するため参照画像は使用しません'],
  i2v_1: [1, '※画像1（元画像・開始フレーム）を元に動画化します'],
  i2v_2: [2, '※画像1（開始）から画像2（終了）への変化を動画化します'],
  i2v_multi: [9, '※マルチ参照: 画像最大9枚、音声4つ、動画4つの入力が可能です'],
  text_to_image: [0, '※新規生成のため参照画像は使用しません'],
  single: [1, '※画像1のみ使用します'],
  multi_2: [2, '※画像1と2を使用します'],
  multi_3_4: [4, '※画像1〜4を組み合わせて使用します'],
};
export const REVERSE_CONTINUATION_HINT = '※画像1（終了フレーム / ラストシーン）へ着地・収束する動画を作成します';

// [count, hint] for a sub-mode; the end-frame scenario changes the one-image hint.
export function slotGuideFor(mode, genreOptionId) {
  if (mode === 'i2v_1' && genreOptionId === 'i2v_1_reverse_continuation') return [1, REVERSE_CONTINUATION_HINT];
  return Object.hasOwn(SLOT_GUIDE, mode) ? SLOT_GUIDE[mode] : [1, ''];
}
