// The video genre presets delivered with the page: the copy the wizard reads
// when the application API server has none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const read = (lang) => JSON.parse(fs.readFileSync(new URL(`../../public/wizard_genre_presets_${lang}.json`, import.meta.url), 'utf8'));
const KEYS = ['t2v', 'i2v_1', 'i2v_2', 'i2v_multi'];
const TAG = /<(Picture|Video|Audio) (\d)>/g;

test('both languages hold the four sub-modes with the same scenarios in the same order', () => {
  const jp = read('jp');
  const en = read('en');
  for (const [set, counts] of [[jp, [8, 7, 3, 6]], [en, [8, 7, 3, 5]]]) {
    assert.deepEqual(Object.keys(set), KEYS);
    KEYS.forEach((k, i) => {
      assert.equal(set[k].id, k);
      assert.equal(set[k].options.length, counts[i], k);
    });
  }
  const ids = (set) => KEYS.flatMap((k) => set[k].options.map((o) => o.id));
  assert.deepEqual(ids(en), ids(jp).filter((id) => id !== 'i2v_multi_face_swap'));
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
        for (const f of ['name', 'subject', 'scene', 'bgm']) assert.ok(typeof o[f] === 'string' && o[f].length > 0, `${where} ${f}`);
        assert.ok(o.timestamps.length >= 2 && o.timestamps.every((t) => /^\d+-\d+s$/.test(t.time) && t.action), where);
        const named = { Picture: new Set(), Video: new Set(), Audio: new Set() };
        const text = [o.subject, o.scene, o.bgm, ...o.timestamps.map((t) => t.action)].join('\n');
        for (const [, kind, n] of text.matchAll(TAG)) named[kind].add(String(Number(n) - 1));
        const roles = (m) => Object.keys(m || {}).sort();
        assert.deepEqual(roles(o.refRoles.images), [...named.Picture].sort(), `${where} pictures`);
        assert.deepEqual(roles(o.refRoles.videos), [...named.Video].sort(), `${where} videos`);
        assert.deepEqual(roles(o.refRoles.audios), [...named.Audio].sort(), `${where} sounds`);
        // Spoken lines stay Japanese in both files.
        for (const [, line] of text.matchAll(/"([^"]*)"/g)) assert.ok(line.startsWith('[ja] '), `${where}: ${line}`);
      }
    }
  }
});
