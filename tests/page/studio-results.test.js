// Names around a shown result: kind, extension, base name and saved name.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  mediaKind,
  getMediaExtension,
  sanitizeImageBaseName,
  plainFileName,
  timeStamp,
  savedMediaName,
  viewQuery,
  fileFromViewAddress,
} from '../../public/js/studio/results.js';

const D = new Date(2025, 0, 31, 9, 45, 2);

test('media kind by the end of the name', () => {
  const rows = [
    ['clip_00001.MP4', 'video'],
    ['a.webm', 'video'],
    ['a.mov', 'video'],
    ['track.FLAC', 'audio'],
    ['a.wav', 'audio'],
    ['a.m4a', 'audio'],
    ['frame.webp', 'image'],
    ['a.gif', 'image'],
    ['noext', 'image'],
  ];
  for (const [name, kind] of rows) assert.equal(mediaKind(name), kind, name);
});

test('extension or fallback', () => {
  const rows = [
    ['out.tar.gz', 'gz'],
    ['a.PNG', 'png'],
    ['noext', 'mp4'],
    ['a.toolong', 'mp4'],
    ['a.', 'mp4'],
    ['a.p-g', 'mp4'],
    [null, 'mp4'],
  ];
  for (const [name, ext] of rows) assert.equal(getMediaExtension(name, 'mp4'), ext, String(name));
});

test('base names: made-up names give null, prefixes and edges are cut, folders never pass', () => {
  const rows = [
    ['person_1.png', 'person_1'],
    ['preview_input_3_beach.jpg', 'beach'],
    ['ComfyUI_00012_.png', null],
    ['ComfyUI_00012_cat.png', 'cat'],
    ['batch_7_beach.jpg', null],
    ['blob', null],
    ['generated_file.png', null],
    ['input_12.png', null],
    ['preview_input.png', null],
    ['preview_input_4.png', null],
    ['  --my photo__ .jpg', 'my photo'],
    ['../../etc/passwd', 'passwd'],
    ['C:\\Users\\me\\face.png', 'face'],
    ['..', null],
    ['', null],
    [42, null],
  ];
  for (const [name, base] of rows) assert.equal(sanitizeImageBaseName(name), base, String(name));
  assert.equal(plainFileName('a/b\\c.png'), 'c.png');
});

test('time stamp and saved name', () => {
  assert.equal(timeStamp(D), '20250131_094502');
  const graph = {
    5: { class_type: 'LoadImage', _meta: { title: 'Image 2' } },
    7: { class_type: 'LoadImage', _meta: { title: 'Image 1' } },
  };
  const rows = [
    ['text_to_image', { 7: { name: 'person_1.png' } }, '20250131_094502.png'],
    ['multi', { 7: { name: 'garment_3.png' }, 5: { name: 'person_1.png' } }, 'person_1_20250131_094502.png'],
    ['multi', { 5: { name: 'garment_3.png' }, 7: { name: 'shoe.png' } }, 'shoe_20250131_094502.png'],
    ['single', { 7: { name: 'ComfyUI_00012_.png' }, 5: { name: 'blob' } }, '20250131_094502.png'],
    ['single', { 7: null }, '20250131_094502.png'],
    // A name from a restored state file never carries folders into the saved name.
    ['single', { 7: { name: '..\\..\\Windows\\evil.png' } }, 'evil_20250131_094502.png'],
  ];
  for (const [mode, imagesData, name] of rows) {
    assert.equal(
      savedMediaName({ mode, imagesData, graph, ext: 'png', date: D }),
      name,
      `${mode} ${JSON.stringify(imagesData)}`,
    );
  }
});

test('view address round trip', () => {
  const q = viewQuery('a b.png', '', undefined, 99);
  assert.equal(q, 'filename=a+b.png&subfolder=&type=output&t=99');
  assert.deepEqual(fileFromViewAddress(`http://127.0.0.1:8388/view?${viewQuery('x.mp4', 'sub', 'temp', 1)}`, 'png'), {
    filename: 'x.mp4',
    ext: 'mp4',
    subfolder: 'sub',
    type: 'temp',
  });
  assert.deepEqual(fileFromViewAddress('/view?t=1', 'flac'), {
    filename: 'generated_file.flac',
    ext: 'flac',
    subfolder: '',
    type: 'output',
  });
});
