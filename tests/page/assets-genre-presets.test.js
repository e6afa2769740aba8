// The video genre presets delivered with the page: the copy the wizard reads
// when the application API server has none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const read = (lang) =>
  JSON.parse(fs.readFileSync(new URL(`../../public/wizard_genre_presets_${lang}.json`, import.meta.url), 'utf8'));
const KEYS = ['t2v', 'i2v_1', 'i2v_2', 'i2v_multi'];
const TAG = /<(Picture|Video|Audio) (\d)>/g;
const JAPANESE = /[\u3040-\u30ff\u4e00-\u9fff]/;

test('both languages hold the four sub-modes with the same scenarios in the same order', () => {
  const jp = read('jp');
  const en = read('en');
  for (const [set, counts] of [
    [jp, [8, 7, 3, 6]],
    [en, [8, 7, 3, 5]],
  ]) {
    assert.deepEqual(Object.keys(set), KEYS);
    KEYS.forEach((k, i) => {
      assert.equal(set[k].id, k);
      assert.equal(set[k].options.length, counts[i], k);
    });
  }
  const ids = (set) => KEYS.flatMap((k) => set[k].options.map((o) => o.id));
  assert.deepEqual(
    ids(en),
    ids(jp).filter((id) => id !== 'i2v_multi_face_swap'),
  );
});

test('every scenario fills the wizard and gives roles exactly to the slots its texts name', () => {
  for (const lang of ['jp', 'en']) {
    const set = read(lang);
    for (const k of KEYS) {
      const seen = new Set();
      for (const o of set[k].options) {
        const where = `${lang} ${o.id}`;
        assert.ok(o.id.startsWith(k) && !seen.has(o.id), where);
        seen.add(o.id);
        for (const f of ['name', 'subject', 'scene', 'bgm'])
          assert.ok(typeof o[f] === 'string' && o[f].length > 0, `${where} ${f}`);
        assert.ok(o.timestamps.length >= 2 && o.timestamps.every((t) => /^\d+-\d+s$/.test(t.time) && t.action), where);
        const named = { Picture: new Set(), Video: new Set(), Audio: new Set() };
        const text = [o.subject, o.scene, o.bgm, ...o.timestamps.map((t) => t.action)].join('\n');
        for (const [, kind, n] of text.matchAll(TAG)) named[kind].add(String(Number(n) - 1));
        const roles = (m) => Object.keys(m || {}).sort();
        assert.deepEqual(roles(o.refRoles.images), [...named.Picture].sort(), `${where} pictures`);
        assert.deepEqual(roles(o.refRoles.videos), [...named.Video].sort(), `${where} videos`);
        assert.deepEqual(roles(o.refRoles.audios), [...named.Audio].sort(), `${where} sounds`);
        // Spoken lines stay Japanese in both files.
        for (const [, line] of text.matchAll(/"([^"]*)"/g)) {
          assert.ok(line.startsWith('[ja] ') && JAPANESE.test(line), `${where}: ${line}`);
        }
        // An English prompt keeps its Japanese inside quotes, where the run's check allows it.
        const outside = text.replace(/"[^"]*"/g, '');
        assert.equal(JAPANESE.test(outside), lang === 'jp', `${where}: ${outside}`);
      }
    }
  }
});

// [id, Japanese name, English name (null: Japanese file only), picture/video/sound slots with a role (null: no map)]
const SCENARIOS = {
  t2v: [
    ['t2v_baker_routine', 'パン屋の朝のルーティン', "Baker's Morning Routine"],
    ['t2v_space_alert', '宇宙ステーション警報発令', 'Space Station Red Alert'],
    ['t2v_cyberpunk_detective', '雨のサイバーパンク探偵', 'Rainy Cyberpunk Detective'],
    ['t2v_anime_afterschool', '学園放課後カフェ', 'After-School Cafe'],
    ['t2v_anime_fantasy', 'アニメ（ファンタジー）', 'Anime (Fantasy)'],
    ['t2v_3dcg_cute', '3DCG（海外アニメ風）', '3DCG (Cute Mascot)'],
    ['t2v_game_rpg', 'ゲーム画面（RPG）', 'Action RPG Game Screen'],
    ['t2v_telop_afterschool', 'テロップ入れ', 'Cinematic Subtitle Overlay'],
  ].map((r) => [...r, [], [], null]),
  i2v_1: [
    ['i2v_1_continuation', '<Picture 1>の続き・動き開始', '<Picture 1> Continuation & Motion'],
    ['i2v_1_reverse_continuation', '<Picture 1>へ至る動き・終了フレーム', 'Transition to <Picture 1> (Ending Frame)'],
    ['i2v_1_baker_routine', 'パン屋の朝のルーティン (顔参照)', "Baker's Routine (Face Reference)"],
    ['i2v_1_outdoor_camper', '山頂キャンプの朝 (顔参照)', 'Mountaintop Sunrise Camper (Face Ref)'],
    ['i2v_1_anime_character', '日本アニメ・日常 (キャラ参照)', 'Japanese Anime Daily (Character Ref)'],
    ['i2v_1_3d_angle', 'アングル変化・3Dカメラ', 'Dynamic 3D Camera Orbit'],
    ['i2v_1_action_pose', 'ポーズ変化・アクション', 'Pose Transition & Action'],
  ].map((r) => [...r, ['0'], [], null]),
  i2v_2: [
    ['i2v_2_morphing', 'モーフィング (<Picture 1> → <Picture 2>)', 'Morphing (<Picture 1> → <Picture 2>)'],
    ['i2v_2_start_end', '開始・終了フレーム指定補間', 'Start & End Frame Interpolation'],
    ['i2v_2_pose_transition', 'ポーズ・表情変化補間', 'Pose & Expression Transition'],
  ].map((r) => [...r, ['0', '1'], [], null]),
  i2v_multi: [
    ['i2v_multi_talking_photo', 'トーキングフォト', 'Talking Photo', ['0'], [], ['0']],
    ['i2v_multi_beat_performance', 'ビート連動パフォーマンス', 'Beat Sync Performance', ['0'], [], ['0']],
    ['i2v_multi_storyboard', 'ストーリーボード', 'Storyboard Sequence', ['0', '1', '2', '3'], [], null],
    ['i2v_multi_group_dance', 'グループで活動 (踊る)', 'Group Performance & Dance', ['0', '1', '2'], [], null],
    ['i2v_multi_mv', 'MV作成', 'Music Video (Multi-Shot)', ['0', '1'], [], null],
    ['i2v_multi_face_swap', '動画の顔入れ替え', null, ['0'], ['0'], []],
  ],
};
const CATEGORIES = {
  t2v: ['新規生成', 'New Video', '🎬'],
  i2v_1: ['1枚参照', 'Single Image to Video', '🖼️'],
  i2v_2: ['2枚参照', '2-Frame Interpolation', '🔄'],
  i2v_multi: ['マルチ参照', 'Multi-Reference', '🧩'],
};

test('categories and scenarios carry their names, cut times and role slots in both languages', () => {
  for (const [lang, at] of [
    ['jp', 0],
    ['en', 1],
  ]) {
    const set = read(lang);
    for (const k of KEYS) {
      const [jpName, enName, icon] = CATEGORIES[k];
      assert.deepEqual([set[k].name, set[k].icon], [[jpName, enName][at], icon], `${lang} ${k}`);
      const want = SCENARIOS[k].filter((r) => lang === 'jp' || r[2] !== null);
      assert.deepEqual(
        set[k].options.map((o) => [o.id, o.name]),
        want.map((r) => [r[0], r[1 + at]]),
        `${lang} ${k}`,
      );
      set[k].options.forEach((o, i) => {
        const [, , , images, videos, audios] = want[i];
        assert.deepEqual(Object.keys(o.refRoles.images), images, `${lang} ${o.id}`);
        assert.deepEqual(Object.keys(o.refRoles.videos), videos, `${lang} ${o.id}`);
        if (audios === null) assert.equal(o.refRoles.audios, undefined, `${lang} ${o.id}`);
        else assert.deepEqual(Object.keys(o.refRoles.audios), audios, `${lang} ${o.id}`);
        const times = o.id === 'i2v_multi_storyboard' ? ['0-1s', '1-2s', '2-3s', '3-5s'] : ['0-2s', '2-5s'];
        assert.deepEqual(
          o.timestamps.map((t) => t.time),
          times,
          `${lang} ${o.id}`,
        );
      });
    }
  }
});
