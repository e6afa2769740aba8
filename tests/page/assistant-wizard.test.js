// The scenario wizard: cut timing, the composed prompt, the record's storage
// and a genre preset written into the prompt box.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  generateDefaultTimestampsForLength,
  adaptTimestampsToTotalLength,
  buildFinalWizardPromptText,
  restoreWizardData,
  appendChip,
  cutEnd,
} from '../../public/js/assistant/wizardModel.js';
import { setupStudioPage } from '../support/studio-page.js';
import { installFetch, jsonResponse, textResponse } from '../support/fake-fetch.js';

const times = (cuts) => cuts.map((c) => c.time).join(' ');

test('default cuts for a total length', () => {
  const CASES = [
    [1, '0-1s 1-1s'],
    [2, '0-1s 1-2s'],
    [3, '0-2s 2-3s'],
    [4, '0-2s 2-4s'],
    [4.5, '0-2s 2-4.5s'],
    [5, '0-3s 3-5s'],
    [6, '0-3s 3-6s'],
    [7, '0-2s 2-4s 4-7s'],
    [10, '0-3s 3-6s 6-10s'],
    [15, '0-5s 5-10s 10-15s'],
    [20, '0-3s 3-10s 10-17s 17-20s'],
    [30, '0-5s 5-15s 15-26s 26-30s'],
  ];
  for (const [t, want] of CASES) {
    const cuts = generateDefaultTimestampsForLength(t);
    assert.equal(times(cuts), want, String(t));
    assert.ok(cuts.every((c) => c.action === '' && c.camera === '' && c.sound === ''));
  }
});

test('re-timing keeps actions and spreads the cuts over the length', () => {
  const cut = (time, action) => ({ time, action, camera: 'keep' });
  const CASES = [
    [[], 4, '0-2s 2-4s'],
    [[cut('0-9s', 'a')], 6, '0-6s'],
    [[cut('0-2s', 'a'), cut('2-4s', 'b'), cut('8-12s', 'c')], 4, '0-1s 1-3s 3-4s'],
    [[cut('0-1s', 'a'), cut('1-2s', 'b'), cut('2-3s', 'c'), cut('3-5s', 'd')], 10, '0-3s 3-5s 5-8s 8-10s'],
    [[cut('x', 'a'), cut('y', 'b')], 4.5, '0-2s 2-4.5s'],
  ];
  for (const [cuts, t, want] of CASES) {
    const before = JSON.stringify(cuts);
    const out = adaptTimestampsToTotalLength(cuts, t);
    assert.equal(times(out), want);
    assert.equal(JSON.stringify(cuts), before, 'the given cuts stay untouched');
    out.forEach((c, i) => cuts[i] && assert.deepEqual([c.action, c.camera], [cuts[i].action, 'keep']));
  }
  assert.deepEqual(['0-4s', '2-4.5s', 'free text', '3-5'].map(cutEnd), [4, 5, 0, 5]);
});

const file = (name) => ({ name });
const media = (images = [], videos = [], audios = []) => ({ images, videos, audios });
const record = (fields) => ({
  subject: '',
  scene: '',
  bgm: '',
  timestamps: [],
  refRoles: { images: {}, videos: {}, audios: {} },
  ...fields,
});

test('composed prompt: theme, reference roles and cuts', () => {
  const CASES = [
    [
      'the example: Japanese theme, picture 1 without role, one cut',
      record({ subject: '若い女性', scene: '海辺のカフェ', timestamps: [{ time: '0-4s', action: 'ズームイン' }] }),
      media([file('a.png')]),
      '若い女性、海辺のカフェにて。\n\n@Image 1 (<Picture 1>) defines appearance and features.\n\n0-4s：ズームイン',
    ],
    [
      'English subject and scene',
      record({ subject: 'A cat. ', scene: 'a roof.', bgm: 'Jazz。' }),
      media(),
      'A cat at a roof. Jazz.',
    ],
    ['one of subject and scene, then BGM', record({ scene: '夜の街。', bgm: 'ピアノ' }), media(), '夜の街. ピアノ.'],
    ['BGM alone', record({ bgm: ' Lo-Fi ' }), media(), 'Lo-Fi.'],
    [
      'a rare kanji counts as Japanese',
      record({ subject: 'Girl', scene: '\u3400 garden' }),
      media(),
      'Girl、\u3400 gardenにて。',
    ],
    [
      'roles in slot order, a role without a file, defaults per kind',
      record({
        refRoles: { images: { 2: { role: '背景' } }, videos: {}, audios: { 0: { role: '  ' } } },
        timestamps: [
          { time: '0-2s', action: '  ' },
          { time: '2-4s', action: '歩く "[ja] こんにちは"' },
          { time: '4-5s', action: '止まる' },
        ],
      }),
      media([file('x.png')], [null, file('v.mp4')], [file('s.wav')]),
      [
        '@Image 1 (<Picture 1>) defines appearance and features.',
        '@Image 3 (<Picture 3>) defines 背景.',
        '@Video 2 (<Video 2>) defines motion pacing and camera movement.',
        '@Audio 1 (<Audio 1>) defines background music and atmosphere sound.',
        '2-4s：歩く "[ja] こんにちは"\n\n4-5s：止まる',
      ].join('\n\n'),
    ],
    ['nothing to say', record({ refRoles: { images: {}, videos: {} } }), media(), ''],
  ];
  for (const [name, rec, m, want] of CASES) assert.equal(buildFinalWizardPromptText(rec, m), want, name);
});

test('chips and the stored record', () => {
  assert.equal(appendChip('  歩く  ', 'ズームイン'), '歩く、ズームイン');
  assert.equal(appendChip('   ', 'ズームイン'), 'ズームイン');
  const restored = restoreWizardData(
    JSON.stringify({ subject: 's', extra: 1, refRoles: { images: { 0: { role: 'r' } } }, __proto__: { x: 1 } }),
  );
  assert.deepEqual(restored.refRoles, { images: { 0: { role: 'r' } }, videos: {}, audios: {} });
  assert.equal(restored.extra, 1);
  assert.equal(restored.subject, 's');
  assert.equal(times(restored.timestamps), '0-3s 3-8s');
  for (const bad of [null, 'not json', '[1]', '"text"']) assert.equal(restoreWizardData(bad).currentStep, 'step1');
});

let p;
let wizard;
let S;
before(async () => {
  const genre = (lang) =>
    JSON.parse(fs.readFileSync(new URL(`../../public/wizard_genre_presets_${lang}.json`, import.meta.url), 'utf8'));
  // The server has no copy: the page's own asset is the fallback.
  installFetch((call) =>
    call.url.startsWith('http') ? textResponse('no', 404) : jsonResponse(genre(call.url.includes('_en') ? 'en' : 'jp')),
  );
  p = await setupStudioPage();
  wizard = await import('../../public/js/assistant/wizard.js');
  S = (await import('../../public/js/assistant/presetState.js')).presetState;
  await import('../../public/js/assistant/imagePresets.js');
});

test('a genre tab fills the wizard and writes the prompt box; names and texts stay text', async () => {
  await wizard.loadWizardGenrePresets();
  assert.equal(S.wizardGenreLang, 'jp');
  const box = p.document.createElement('textarea');
  box.id = 'sync-prompt-text-7';
  p.byId('sync-prompts-container').replaceChildren(box);
  p.studio.syncPromptsData = { 7: '' };
  p.studio.activeMode = 'movie';
  p.studio.loadedSyncWorkflow = { 7: { class_type: 'CLIPTextEncode', inputs: { text: '' } } };
  let inputs = 0;
  box.addEventListener('input', () => inputs++);
  wizard.renderPromptWizardUI();
  assert.ok(!p.isHidden('sync-prompt-wizard-section') && p.isHidden('sync-preset-section'));

  p.document.querySelector('[data-movie-mode="i2v_1"]').click();
  const rec = wizard.getPromptWizardData();
  assert.equal(S.activeGenreOptionId, 'i2v_1_continuation');
  assert.equal(times(rec.timestamps), '0-2s 2-4s');
  assert.deepEqual(Object.keys(rec.refRoles), ['images', 'videos', 'audios']);
  assert.equal(box.value, wizard.buildFinalWizardPromptText());
  assert.equal(p.studio.syncPromptsData[7], box.value);
  assert.equal(inputs, 1);
  assert.equal(p.byId('sync-images-hint').textContent, '※画像1（元画像・開始フレーム）を元に動画化します');
  const names = [...p.document.querySelectorAll('#genre-preset-buttons-container button')].map((b) => b.textContent);
  assert.equal(names[0], '<Picture 1>の続き・動き開始');
  assert.equal(p.document.querySelector('#genre-preset-buttons-container picture'), null);
  assert.match(p.logs.at(-1), /^動画プリセット「1枚参照 \/ <Picture 1>の続き・動き開始」を一括セットし/);

  rec.scene = '"quoted" & <b>bold</b>';
  wizard.renderPromptWizardUI();
  p.document.querySelector('.wiz-step-btn[data-step="step1"]').click();
  const scene = p.document.querySelector('#prompt-wizard-container input[type="text"]');
  assert.equal(scene.value, '"quoted" & <b>bold</b>');
  assert.equal(p.document.querySelector('#prompt-wizard-container b'), null);
  const stored = JSON.parse(p.window.localStorage.getItem('lanternhall_prompt_wizard_data'));
  assert.equal(stored.currentStep, 'step1');
});
