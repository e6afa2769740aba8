// The scenario wizard's record and the rules that need no page: cut timing,
// the composed prompt, storing and restoring the record, the BGM candidates.
import { wizardThemePart, referenceRoleParts } from './planBridge.js';

export const WIZARD_STORAGE_KEY = 'lanternhall_prompt_wizard_data';

const emptyCut = (time) => ({ time, action: '', camera: '', sound: '' });
const emptyRoles = () => ({ images: {}, videos: {}, audios: {} });

export function initialWizardData() {
  return {
    currentStep: 'step1',
    subject: '',
    scene: '',
    bgm: '',
    timestamps: [emptyCut('0-3s'), emptyCut('3-8s')],
    refRoles: emptyRoles(),
  };
}

const isPlainObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// All three role maps, whatever a stored or older record carried.
export function normalizeRefRoles(roles) {
  const r = isPlainObject(roles) ? roles : {};
  const map = (m) => (isPlainObject(m) ? m : {});
  return { ...r, images: map(r.images), videos: map(r.videos), audios: map(r.audios) };
}

// The stored text over the initial record; anything unreadable leaves the initial one.
export function restoreWizardData(text) {
  const record = initialWizardData();
  if (typeof text !== 'string') return record;
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    return record;
  }
  if (!isPlainObject(stored)) return record;
  for (const key of Object.keys(stored)) if (key !== '__proto__') record[key] = stored[key];
  record.refRoles = normalizeRefRoles(stored.refRoles);
  return record;
}

// The whole number nearest to x, halves going up.
const nearest = (x) => Math.floor(x + 0.5);

export function generateDefaultTimestampsForLength(total) {
  const t = total;
  const cuts = (bounds) => bounds.slice(1).map((end, i) => emptyCut(`${bounds[i]}-${end}s`));
  if (t <= 6) return cuts([0, nearest(t / 2) || 2, t]);
  if (t <= 15) {
    const s = nearest(t / 3);
    return cuts([0, s, 2 * s, t]);
  }
  return cuts([0, nearest(0.15 * t), nearest(0.5 * t), nearest(0.85 * t), t]);
}

// A copy of the cuts spread evenly over the total length; only `time` changes.
export function adaptTimestampsToTotalLength(timestamps, total) {
  const list = Array.isArray(timestamps) ? JSON.parse(JSON.stringify(timestamps)) : [];
  if (!list.length) return generateDefaultTimestampsForLength(total);
  if (list.length === 1) {
    list[0].time = `0-${total}s`;
    return list;
  }
  let start = 0;
  list.forEach((cut, i) => {
    const end = i === list.length - 1 ? total : nearest((total / list.length) * (i + 1));
    cut.time = `${start}-${end}s`;
    start = end;
  });
  return list;
}

// The end of a cut's range as the drawing's length check reads it: the digits at the end.
export function cutEnd(time) {
  const m = /(\d+)s?$/.exec(String(time ?? ''));
  return m ? Number(m[1]) : 0;
}

export const REF_KINDS = [
  { list: 'images', roles: 'images', tag: 'Picture', fallback: 'appearance and features' },
  { list: 'videos', roles: 'videos', tag: 'Video', fallback: 'motion pacing and camera movement' },
  { list: 'audios', roles: 'audios', tag: 'Audio', fallback: 'background music and atmosphere sound' },
];
const SLOT_COUNTS = { images: 9, videos: 4, audios: 4 };

const roleText = (roles, i) => {
  const entry = roles && roles[String(i)];
  return entry && typeof entry.role === 'string' ? entry.role : '';
};

// Reference slots that hold a file or have a role, pictures first: [kind, index, file, role].
export function wizardRefEntries(record, refMedia) {
  const roles = normalizeRefRoles(record && record.refRoles);
  const out = [];
  for (const kind of REF_KINDS) {
    const files = (refMedia && refMedia[kind.list]) || [];
    const n = Math.max(SLOT_COUNTS[kind.list], files.length);
    for (let i = 0; i < n; i++) {
      const role = roleText(roles[kind.roles], i);
      if (files[i] || role.trim()) out.push([kind, i, files[i] || null, role]);
    }
  }
  return out;
}

export function buildFinalWizardPromptText(record, refMedia) {
  const parts = [];
  const theme = wizardThemePart(record);
  if (theme) parts.push(theme);
  const defaults = REF_KINDS.map((k) => k.fallback);
  parts.push(...referenceRoleParts(record, refMedia, { defaults, withRoleOnly: true }));
  const cuts = (Array.isArray(record && record.timestamps) ? record.timestamps : [])
    .filter((c) => c && typeof c.action === 'string' && c.action.trim())
    .map((c) => `${c.time ?? ''}：${c.action.trim()}`);
  if (cuts.length) parts.push(cuts.join('\n\n'));
  return parts.join('\n\n');
}

// A chip's word after the action, with a Japanese comma when there is one.
export function appendChip(action, label) {
  const t = String(action ?? '').trim();
  return t ? `${t}、${label}` : label;
}

export const WIZARD_BGM_CANDIDATES_JP = [
  {
    group: '🎸 日常・リラックス・カフェ',
    options: [
      {
        label: '穏やかなアコースティックギター',
        value: 'バックグラウンドで穏やかでリラックスできるアコースティックギターの音楽が流れる。',
      },
      { label: '温かなソロピアノ ＋ 木漏れ日', value: '温かみのある優しいソロピアノの旋律が静かに流れる。' },
      { label: 'ウクレレ ＋ 爽やかな波の音', value: '爽やかなウクレレの音色と、心地よい波の環境音。' },
      { label: 'Lo-Fi HipHop ＋ チルポップ', value: 'レトロアニメ風のチルポップ、Lo-Fi HipHop背景音楽。' },
      {
        label: 'カフェ風ホットコーヒー＆スローBGM',
        value: '温かみのあるシネマティックなカフェ音楽、スローモーション感。',
      },
    ],
  },
  {
    group: '🕺 ポップス・ダンス・SNS',
    options: [
      { label: 'アップテンポなK-POPダンス', value: 'アップテンポでキレのあるK-POPダンスポップス音楽。' },
      { label: '爽やかなアコースティックポップ', value: 'アップテンポで軽快なピアノとアコースティックポップの旋律。' },
      {
        label: 'エネルギッシュなダンスポップ',
        value: '縦型SNS動画に映える明るくポップでキレのあるダンスミュージック。',
      },
      { label: 'キュートなエレクトロポップ', value: '明るくキュートなエレクトロシンセポップ。' },
    ],
  },
  {
    group: '🎷 ジャズ・ムード・夜',
    options: [
      { label: '雨の音 ＋ ムードジャズサックス', value: '情緒ある雨の音と、重厚でムード漂うジャズサックスの音楽。' },
      { label: '大人っぽいボサノバジャズ', value: 'スタイリッシュで軽快なボサノバアコースティックジャズ。' },
      { label: '深夜のナイトクラブ風ラウンジ', value: 'しっとりとした雰囲気を演出するジャズラウンジピアノ。' },
    ],
  },
  {
    group: '🎻 シネマ・壮大・ファンタジー',
    options: [
      { label: '壮大なオーケストラコーラス', value: 'きらめく音色とともに盛り上がる、壮大なオーケストラコーラス。' },
      {
        label: 'ハリウッド映画予告編風（重低音）',
        value: 'ハリウッド映画予告編品質のシネマティックでドラマチックな大迫力オーケストラ。',
      },
      { label: 'エモーショナルなPV/MV音楽', value: '感情を揺さぶる叙情的なシネマティックPV/MV背景音楽。' },
      { label: '和風（尺八 ＋ 唸る風の音）', value: '日本の伝統的な尺八の音色と唸るような風の環境音。' },
    ],
  },
  {
    group: '⚡ サイバー・SF・警報',
    options: [
      {
        label: '重低音シンセ ＋ 高音警報ビープ音',
        value: '重低音サブベースシンセとともに、高音の警報ビープ音が連続して鳴り響く。',
      },
      {
        label: '未来的なサイバースペース音響',
        value: '未来的なデジタル空間を彩るスタイリッシュな3DシンセサイザーBGM。',
      },
      { label: '緊張感あるニュース生中継風', value: '緊張感漂う臨場感のあるシネマティック生中継BGM。' },
    ],
  },
  {
    group: '💡 解説・インフォグラフィック・科学',
    options: [
      {
        label: '2DインフォグラフィックアニメBGM',
        value: 'モダンフラットデザイン、2DインフォグラフィックアニメーションBGM。',
      },
      { label: 'ポップサイエンス・実験BGM', value: 'ワクワク感のあるポップサイエンススタイルBGM。' },
      { label: 'レトロ書斎・歴史語りBGM', value: '温かみのあるセピアトーン、クラシックイラスト風BGM。' },
    ],
  },
];

export const WIZARD_BGM_CANDIDATES_EN = [
  {
    group: '🎸 Daily / Relax / Cafe',
    options: [
      { label: 'Soft Acoustic Guitar', value: 'Soft, relaxing acoustic guitar music plays in the background.' },
      {
        label: 'Warm Solo Piano & Sunlight',
        value: 'Warm and gentle solo piano melody plays softly in the background.',
      },
      { label: 'Ukulele & Ocean Waves', value: 'Refreshing ukulele melody with peaceful ocean wave sounds.' },
      { label: 'Lo-Fi HipHop & Chill Pop', value: 'Retro anime style chill pop and Lo-Fi HipHop background music.' },
      { label: 'Cozy Cafe & Slow BGM', value: 'Warm cinematic cafe background music with a slow-motion feel.' },
    ],
  },
  {
    group: '🕺 Pop / Dance / SNS',
    options: [
      { label: 'Upbeat K-POP Dance', value: 'Upbeat, lively K-POP dance pop music.' },
      { label: 'Refreshing Acoustic Pop', value: 'Upbeat lively piano and acoustic pop melody.' },
      { label: 'Energetic Dance Pop', value: 'Bright, catchy, energetic dance music perfect for vertical SNS video.' },
      { label: 'Cute Electro Pop', value: 'Bright and cute electro synth pop music.' },
    ],
  },
  {
    group: '🎷 Jazz / Mood / Night',
    options: [
      {
        label: 'Rain Sounds & Mood Jazz Sax',
        value: 'Atmospheric rain patter sounds with heavy, moody jazz saxophone music.',
      },
      { label: 'Stylish Bossa Nova Jazz', value: 'Stylish, lighthearted bossa nova acoustic jazz.' },
      { label: 'Late Night Lounge Piano', value: 'Melancholic and sophisticated jazz lounge piano.' },
    ],
  },
  {
    group: '🎻 Cinema / Epic / Fantasy',
    options: [
      {
        label: 'Epic Orchestral Chorus',
        value: 'Epic orchestral chorus swelling with shimmering magical particle sounds.',
      },
      {
        label: 'Hollywood Movie Trailer',
        value: 'Hollywood movie trailer quality, 4K cinematic dramatic high-contrast orchestral music.',
      },
      {
        label: 'Emotional PV/MV Music',
        value: 'Emotional PV/MV quality, shallow depth of field moody atmosphere music.',
      },
      {
        label: 'Traditional Japanese (Shakuhachi & Wind)',
        value: 'Traditional Japanese shakuhachi flute and howling wind ambience.',
      },
    ],
  },
  {
    group: '⚡ Cyber / Sci-Fi / Alarm',
    options: [
      {
        label: 'Heavy Sub-Bass Synth & Alarm Beeps',
        value: 'High-pitched alarm beeps sound continuously with deep sub-bass synth.',
      },
      {
        label: 'Futuristic Cyberspace Audio',
        value: 'Futuristic digital space audio with stylish 3D synthesizer sounds.',
      },
      { label: 'Tense Live News Broadcast', value: 'Tense cinematic live news broadcast sound.' },
    ],
  },
  {
    group: '💡 Educational / Infographic / Science',
    options: [
      { label: '2D Infographic Animation BGM', value: 'Modern flat design, 2D infographic animation BGM.' },
      { label: 'Pop Science & Experiment BGM', value: 'Exciting pop science style music.' },
      { label: 'Classic Vintage Storyteller BGM', value: 'Classic illustration style, warm sepia tone BGM.' },
    ],
  },
];
