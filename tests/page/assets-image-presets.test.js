// The image presets delivered with the page: every sub-mode's categories, their
// options and how their prompts are written, in both languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const read = (lang) => {
  const text = fs.readFileSync(new URL(`../../public/presets_${lang}.json`, import.meta.url), 'utf8');
  return { text, data: JSON.parse(text) };
};
const JP = /[\u3040-\u30ff\u4e00-\u9fff]/;

// [id, name, icon or null when free, option labels]
const EXPECTED = {
  text_to_image: [
    ['none', '指定なし', null, []],
    [
      'subjects1',
      '被写体１',
      null,
      ['ポートレート', '家族写真', 'ペット写真', '料理写真', 'スポーツ写真', '幻想的風景', '近未来都市', '静寂な森'],
    ],
    [
      'subjects2',
      '被写体２',
      null,
      [
        'スイーツ・カフェ',
        '花束・フラワー',
        'アフタヌーンティー',
        'ぬいぐるみ・雑貨',
        'コスメ・香水',
        'おしゃれなカフェ空間',
        'ファッション・コーデ',
        'ネイルアート',
        'ジュエリー・宝石',
        'ゆめかわ・メルヘン',
        '可愛い猫ちゃん',
        '可愛いうさぎ',
        'いちごスイーツ',
        'パンケーキ・パフェ',
        'イルミネーション',
        '浴衣・着物',
        'ウェディングドレス',
        'プリンセスドレス',
        'マーメイド・海',
        'キャンドル・アロマ',
        '推し活・ライブ',
      ],
    ],
    [
      'subjects3',
      '被写体３',
      null,
      [
        'スーパーカー・GTカー',
        'バイク・ツーリング',
        'SFロボット・メカ',
        'ミリタリー・戦闘機',
        'ソロキャンプ・ブッシュクラフト',
        'ガレージ・秘密基地',
        'ゲーミングルーム',
        'ガッツリ肉料理・ステーキ',
        'ラーメン・ガツン系フード',
        'スニーカー・ストリート',
        '高級機械式時計',
        '筋トレ・ジム',
        'フィッシング・釣り',
        '天体・銀河・宇宙',
        'サイバーパワードスーツ',
      ],
    ],
  ],
  single: [
    ['none', '指定なし', '', []],
    [
      'photo_enhance',
      '写真をきれいに',
      '',
      [
        '自然に',
        'SNS映え',
        'プロカメラ風',
        '美肌（弱・目そのまま）',
        '美肌（弱・目パッチリ）',
        '美肌（弱・でか目）',
        '美肌（中・目そのまま）',
        '美肌（中・目パッチリ）',
        '美肌（中・でか目）',
        '美肌（強・目そのまま）',
        '美肌（強・目パッチリ）',
        '美肌（強・でか目）',
        '証明写真',
        '夜景補正',
      ],
    ],
    ['anime', 'アニメ化', '', ['日本のアニメ', '劇画調', 'アメコミ風', '3D CG', '絵本イラスト']],
    ['day_night', '昼夜変換', '', ['朝日', '昼', '夕日', '夜']],
    ['season', '季節変更', '', ['春', '夏', '秋', '冬']],
    ['weather', '天候変更', '', ['晴れ', '雨', '雪', '霧']],
    [
      'background',
      '背景変更',
      '',
      [
        'モダンオフィス',
        '大自然',
        'サイバーパンク街並み',
        'シンプルスタジオ',
        '南国ビーチ',
        '和室・日本庭園',
        'おしゃれカフェ・街角',
        '高級ホテルラウンジ',
        '満開の桜並木',
        '幻想的な星空',
        'ライブ会場・ステージ',
      ],
    ],
    [
      'removal',
      '不要物除去',
      '',
      [
        '背景人物除去',
        '障害物除去',
        '文字・ロゴ除去',
        '映り込み・反射除去',
        '電線・看板除去',
        '影・暗がり除去',
        '散らかり・ノイズ除去',
      ],
    ],
    [
      'effect',
      'エフェクト追加',
      '',
      [
        '花びら・桜吹雪',
        '雪・雪降り',
        '炎・オーラ',
        '光の粒・キラキラ',
        'オーロラ・天空エフェクト',
        '霧・幻想的靄',
        '水しぶき・波紋',
      ],
    ],
    [
      'era',
      '時代変換',
      '',
      [
        '明治・大正レトロ',
        '昭和レトロ（50〜60年代）',
        'バブル期・80〜90年代',
        'フィルムカメラ風（現代レトロ）',
        '中世ファンタジー',
        '近未来2100年',
      ],
    ],
    [
      'expression',
      '表情変換',
      '',
      [
        '笑顔（微笑）',
        '笑顔（中）',
        '笑顔（大笑）',
        '怒り顔',
        '悲しい顔',
        '泣き顔',
        '驚き顔',
        '真剣・キリッと',
        'ウィンク',
        '照れ顔',
        'ドヤ顔',
      ],
    ],
  ],
  multi_2: [
    ['none', '指定なし', '', []],
    [
      'tryon',
      'AI試着',
      '',
      ['全身コーディネート', 'トップス・上着', 'ボトムス', 'シューズ・靴', '帽子・ヘッドウェア', 'アウター・コート'],
    ],
    [
      'twoshot',
      'ツーショット生成',
      '',
      ['並んで', '肩組み・親しいポーズ', 'ドラマチック・映画風', '手を繋ぐ・仲良し', '背中合わせ', '会話中・カフェ'],
    ],
    ['faceswap', '顔交換', '', ['標準顔交換', '顔のみ（髪型キープ）']],
    ['bg_transfer', '背景合成', '', ['背景入れ替え', '光と影を同調', '空気感・背景馴染ませ', '接地・足元影の自然化']],
    ['pose_transfer', 'ポーズ移植', '', ['ポーズ適用']],
    ['item_transfer', '小物合成', '', ['手元に持たせる', '片手に持たせる', '両手で抱えさせる', 'アクセサリ装着']],
  ],
  multi_3_4: [
    ['none', '指定なし', null, []],
    [
      'parts_composite',
      'パーツ合成（人物・衣装・背景・小物）',
      '🧩',
      [
        '人物＋衣装＋背景＋小物 (4枚)',
        '人物＋衣装＋背景 (3枚)',
        '人物＋背景＋小物 (3枚)',
        '人物＋衣装＋アクセサリ (3枚)',
      ],
    ],
    [
      'group_photo',
      '集合写真',
      '📸',
      [
        '1～4の登場人物の集合写真を作成する',
        '仲良し・笑顔の集合写真',
        '乾杯・パーティー',
        'スタジオ記念撮影',
        'フォーマル・記念撮影',
      ],
    ],
  ],
  movie: [
    ['none', '指定なし', null, []],
    [
      'subject_motion_1',
      '被写体の動き・動作１',
      '🏃',
      [
        '歩く',
        '走る',
        'ジャンプ',
        '振り返る',
        'しゃがむ・腰掛ける',
        '立ち上がる',
        '手を振る',
        'ダンス・踊り',
        '風にそよぐ',
        'スローモーション',
      ],
    ],
    [
      'subject_motion_2',
      '被写体の動き・動作２',
      '🗣️',
      [
        '会話・おしゃべり',
        '英語スピーチ',
        '笑顔・まばたき',
        'ウインク',
        '首をかしげる',
        'うなずく',
        '驚く・見開く',
        'コーヒーを飲む',
        '髪をかきあげる',
      ],
    ],
    [
      'subject_motion_3',
      '被写体の動き・動作３',
      '👥',
      [
        '談笑・会話する',
        '肩を組む・寄り添う',
        '手を繋いで歩く',
        '並んで歩く',
        'ハイタッチ・拍手',
        '乾杯する',
        '集合・笑顔でカメラ目線',
        '熱心な議論・身振り手振り',
        'みんなで手を振る',
      ],
    ],
  ],
};
EXPECTED.multi = EXPECTED.multi_2;
const EN_MULTI_3_4 = [
  ['None', []],
  [
    'Parts Composite (Person/Outfit/BG/Prop)',
    [
      'Person + Outfit + Background + Accessory (4 images)',
      'Person + Outfit + Background (3 images)',
      'Person + Background + Prop (3 images)',
      'Person + Outfit + Accessory (3 images)',
    ],
  ],
  [
    'Group Photo',
    [
      'Create a group photo of characters 1 to 4',
      'Friendly & Smiling Group Photo',
      'Cheers & Party Celebration',
      'Studio Commemorative Portrait',
      'Formal Commemorative Shot',
    ],
  ],
];
const GIVEN = [
  [
    'single',
    'anime',
    '日本のアニメ',
    'jp',
    '日本のアニメスタイル、入力画像から元の被写体の顔の特徴、アイデンティティ、ポーズ、構図を維持、傑作、クリーンな線画、鮮やかな色彩、詳細なアニメイラスト',
  ],
  [
    'single',
    'anime',
    '日本のアニメ',
    'en',
    "Japanese anime style, maintaining original subject's facial features, identity, pose, and composition from the input image, masterpiece, clean lines, vibrant colors, detailed anime illustration",
  ],
  [
    'multi_2',
    'tryon',
    '全身コーディネート',
    'jp',
    'バーチャル試着: 画像1の人物に画像2の全身コーディネートを着せ替え、体型とポーズを維持する。',
  ],
  [
    'multi_2',
    'tryon',
    '全身コーディネート',
    'en',
    'virtual_try_on: Dress the person in Picture 1 with the complete full-body outfit from Picture 2, maintaining body shape and pose.',
  ],
  [
    'multi_3_4',
    'parts_composite',
    0,
    'jp',
    '<Picture 1>の人物に、<Picture 2>の衣装を着せ、<Picture 3>の背景環境に配置し、身の回りや手元に<Picture 4>のアイテム・小物を身に着けさせる、光と影の自然な統合、高品質なリアル写真、細部まで鮮明なディテール',
  ],
  [
    'multi_3_4',
    'parts_composite',
    0,
    'en',
    'Dress the person in <Picture 1> with the outfit from <Picture 2>, in the setting of <Picture 3>, with accessories from <Picture 4>, natural lighting integration, photorealistic masterpiece, 8k resolution',
  ],
];

for (const lang of ['jp', 'en']) {
  test(`presets_${lang}.json: key order, categories, names, labels and counts`, () => {
    const { text, data } = read(lang);
    assert.deepEqual(Object.keys(data), ['single', 'multi', 'text_to_image', 'movie', 'multi_2', 'multi_3_4']);
    assert.match(text, /^\{\n {2}"single": \[\n {4}\{\n {6}"id"/, 'indented by two spaces');
    let options = 0;
    for (const [key, cats] of Object.entries(data)) {
      const want = EXPECTED[key];
      assert.deepEqual(
        cats.map((c) => c.id),
        want.map((w) => w[0]),
        key,
      );
      cats.forEach((cat, i) => {
        const [, name, icon, labels] = want[i];
        const enNames = lang === 'en' && key === 'multi_3_4' ? EN_MULTI_3_4[i] : null;
        assert.deepEqual(Object.keys(cat), ['id', 'name', 'icon', 'options'], `${key}/${cat.id}`);
        assert.equal(cat.name, enNames ? enNames[0] : name, `${key}/${cat.id}`);
        if (icon !== null) assert.equal(cat.icon, icon, `${key}/${cat.id} icon`);
        assert.equal(typeof cat.icon, 'string');
        assert.deepEqual(
          cat.options.map((o) => o.label),
          enNames ? enNames[1] : labels,
          `${key}/${cat.id}`,
        );
        for (const o of cat.options) {
          assert.deepEqual(Object.keys(o), ['label', 'prompt']);
          assert.ok(o.prompt.trim().length >= 10, `${key}/${o.label}`);
        }
        options += cat.options.length;
      });
    }
    assert.equal(options, 200);
    assert.deepEqual(data.multi, data.multi_2);
  });
}

test('prompts are Japanese in the Japanese file and English in the English one, one text per option', () => {
  const jp = read('jp').data;
  const en = read('en').data;
  for (const key of Object.keys(jp)) {
    jp[key].forEach((cat, i) =>
      cat.options.forEach((o, j) => {
        const e = en[key][i].options[j];
        const where = `${key}/${cat.id}/${o.label}`;
        assert.match(o.prompt, JP, where);
        assert.doesNotMatch(e.prompt, JP, where);
      }),
    );
  }
  const all = (set) =>
    ['single', 'text_to_image', 'movie', 'multi_2', 'multi_3_4'].flatMap((k) =>
      set[k].flatMap((c) => c.options.map((o) => o.prompt)),
    );
  for (const set of [jp, en]) assert.equal(new Set(all(set)).size, 177, 'no two options share a prompt');
});

test('the written rules: references, keeping the subject, one-sentence motions, the given texts', () => {
  const sets = { jp: read('jp').data, en: read('en').data };
  for (const [lang, set] of Object.entries(sets)) {
    for (const cat of set.single.slice(1)) {
      for (const o of cat.options) {
        const keeps = lang === 'jp' ? /維持|そのまま/ : /maintain|keep/i;
        assert.match(o.prompt, keeps, `${lang} single/${o.label}`);
      }
    }
    for (const cat of set.multi_2.slice(1)) {
      for (const o of cat.options) {
        const [p1, p2] = lang === 'jp' ? ['画像1', '画像2'] : ['Picture 1', 'Picture 2'];
        assert.ok(o.prompt.includes(p1) && o.prompt.includes(p2), `${lang} multi_2/${o.label}`);
        assert.doesNotMatch(o.prompt, /<Picture/, `${lang} multi_2/${o.label}`);
      }
    }
    for (const cat of set.multi_3_4.slice(1)) {
      for (const o of cat.options) {
        const n = /4/.test(o.label) || cat.id === 'group_photo' ? 4 : 3;
        const tags = [...new Set(o.prompt.match(/<Picture \d>/g))].sort();
        assert.deepEqual(
          tags,
          Array.from({ length: n }, (_, i) => `<Picture ${i + 1}>`),
          `${lang} ${o.label}`,
        );
      }
    }
    for (const cat of set.movie.slice(1)) {
      for (const o of cat.options)
        assert.match(o.prompt, lang === 'jp' ? /^[^。]+。$/ : /^[^.]+\.$/, `${lang} movie/${o.label}`);
    }
  }
  for (const [key, id, label, lang, prompt] of GIVEN) {
    const cat = sets[lang][key].find((c) => c.id === id);
    const o = typeof label === 'number' ? cat.options[label] : cat.options.find((x) => x.label === label);
    assert.equal(o.prompt, prompt, `${lang} ${key}/${id}`);
  }
});
