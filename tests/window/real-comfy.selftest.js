// Runs after selftest-checks.js.
const log = () => $('console-output')?.textContent || '';
const alerts = [];
window.alert = (m) => alerts.push(String(m));
window.confirm = () => true;

check('connected to ComfyUI', await until(() => log().includes('準備完了。'), 150000), log().slice(-300));
// The page's own origin is let in by ComfyUI's origin check and may read its replies.
const stats = await fetch('http://127.0.0.1:8188/system_stats')
  .then((r) => r.json())
  .catch((e) => String(e));
check(
  'the page reads ComfyUI directly',
  stats?.system?.comfyui_version === '0.3.64',
  JSON.stringify(stats).slice(0, 200),
);

const { studioState } = (await import('/app.js')).state;
const sample = await fetch('/samples/person_1.png').then((r) => r.blob());
studioState.activeMode = 'single';
studioState.syncImagesData = { 1: new File([sample], 'person_1.png', { type: 'image/png' }) };
studioState.syncRefMedia = { images: [], videos: [], videoAudios: [], audios: [] };
studioState.syncNumericParams = {};
studioState.syncStringParams = {};
studioState.syncPromptsData = {};
studioState.loadedSyncWorkflow = {
  1: { class_type: 'LoadImage', inputs: { image: 'person_1.png', upload: 'image' }, _meta: { title: '画像1' } },
  2: { class_type: 'ImageInvert', inputs: { image: ['1', 0] } },
  3: { class_type: 'SaveImage', inputs: { filename_prefix: 'invert', images: ['2', 0] } },
};
let overlayShown = false;
new MutationObserver(() => {
  if (!$('progress-overlay').classList.contains('hidden')) overlayShown = true;
}).observe($('progress-overlay'), { attributes: true });

const image = $('generated-image');
const pictureShown = () => !image.classList.contains('hidden') && image.complete && image.naturalWidth > 0;
const runs = () => log().split('画像生成の実行が完了しました。').length - 1;
$('btn-sync-generate').click();
check(
  'picture shown through /view',
  await until(pictureShown, 90000),
  `${image.getAttribute('src')} / ${log().slice(-400)}`,
);
check('job followed to its end', await until(() => runs() === 1, 20000), log().slice(-300));
check('progress overlay shown, then closed', overlayShown && $('progress-overlay').classList.contains('hidden'));
const first = image.getAttribute('src');
check('the picture is the saved output', /filename=invert_\d+_\.png&subfolder=&type=output/.test(first), first);

// The same graph again: ComfyUI answers from its cache; the picture is shown again.
image.classList.add('hidden');
image.removeAttribute('src');
$('btn-sync-generate').click();
check('cached run shows its picture', await until(pictureShown, 60000), log().slice(-400));
check('cached run followed to its end', await until(() => runs() === 2, 20000), log().slice(-300));
check(
  'cached run shows the same file',
  (image.getAttribute('src') || '').split('&t=')[0] === first.split('&t=')[0],
  image.getAttribute('src'),
);

$('input-batch-output-folder').value = '__OUT_DIR__';
$('btn-save-image').click();
const saved = await until(
  () => alerts.some((a) => a.startsWith('指定された出力フォルダに画像を保存しました！')),
  20000,
);
check('saved through app.py', saved, alerts.join(' | ') || log().slice(-300));
return { passed, failed, lines };
