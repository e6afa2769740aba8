// Runs after selftest-checks.js.
const log = () => $('console-output')?.textContent || '';
const alerts = [];
window.alert = (m) => alerts.push(String(m));
window.confirm = () => true;

check('connected to ComfyUI', await until(() => log().includes('準備完了。'), 100000), log().slice(-300));
const { studioState } = (await import('/app.js')).state;
// A small text-to-image graph on the one checkpoint the fake has.
studioState.activeMode = 'text_to_image';
studioState.syncImagesData = {};
studioState.syncRefMedia = { images: [], videos: [], videoAudios: [], audios: [] };
studioState.syncNumericParams = { '5.width': 500 };
studioState.syncStringParams = {};
studioState.syncPromptsData = { 6: 'a lighthouse at dusk' };
studioState.loadedSyncWorkflow = {
  3: {
    class_type: 'KSampler',
    inputs: {
      seed: 1,
      steps: 4,
      cfg: 7,
      sampler_name: 'euler',
      scheduler: 'normal',
      denoise: 1,
      model: ['4', 0],
      positive: ['6', 0],
      negative: ['7', 0],
      latent_image: ['5', 0],
    },
  },
  4: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'window-test.safetensors' } },
  5: { class_type: 'EmptyLatentImage', inputs: { width: 512, height: 512, batch_size: 1 } },
  6: { class_type: 'CLIPTextEncode', inputs: { text: '', clip: ['4', 1] } },
  7: { class_type: 'CLIPTextEncode', inputs: { text: '', clip: ['4', 1] } },
  8: { class_type: 'VAEDecode', inputs: { samples: ['3', 0], vae: ['4', 2] } },
  9: { class_type: 'SaveImage', inputs: { filename_prefix: 'window', images: ['8', 0] } },
};
$('input-sync-seed').value = '-1';
$('btn-sync-generate').click();
const image = $('generated-image');
const shown = await until(() => !image.classList.contains('hidden') && image.complete && image.naturalWidth > 0, 60000);
check('picture shown through /view', shown, `${image.getAttribute('src')} / ${log().slice(-400)}`);
check('job followed to its end', log().includes('画像生成の実行が完了しました。'));
check('seed drawn and shown', /^\d+$/.test($('input-sync-seed').value), $('input-sync-seed').value);
check('overlay closed', $('progress-overlay').classList.contains('hidden'));
$('input-batch-output-folder').value = '__OUT_DIR__';
$('btn-save-image').click();
const saved = await until(
  () => alerts.some((a) => a.startsWith('指定された出力フォルダに画像を保存しました！')),
  20000,
);
check('saved through app.py', saved, alerts.join(' | ') || log().slice(-300));
return { passed, failed, lines };
