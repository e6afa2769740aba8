// Runs after selftest-checks.js: the studio runs a graph that makes a two-second H.264
// MP4 and shows it; the video becomes playable and its time advances.
const log = () => $('console-output')?.textContent || '';
window.alert = () => {};
window.confirm = () => true;
check('connected to ComfyUI', await until(() => log().includes('準備完了。'), 150000), log().slice(-300));

const { studioState } = (await import('/app.js')).state;
studioState.activeMode = 'single';
studioState.syncImagesData = {};
studioState.syncRefMedia = { images: [], videos: [], videoAudios: [], audios: [] };
studioState.syncNumericParams = {};
studioState.syncStringParams = {};
studioState.syncPromptsData = {};
studioState.loadedSyncWorkflow = {
  1: { class_type: 'EmptyImage', inputs: { width: 64, height: 64, batch_size: 48, color: 16744448 } },
  2: { class_type: 'CreateVideo', inputs: { images: ['1', 0], fps: 24 } },
  3: { class_type: 'SaveVideo', inputs: { video: ['2', 0], filename_prefix: 'kl_clip', format: 'mp4', codec: 'h264' } },
};
$('btn-sync-generate').click();
const video = () => $('generated-video');
const shown = () => video() && !video().classList.contains('hidden') && /kl_clip_\d+_\.mp4/.test(video().src);
check('the result is shown in the video player', await until(shown, 120000), log().slice(-400));
const v = video();
check('the video becomes playable', await until(() => v.readyState >= 3, 30000), `readyState ${v?.readyState}`);
const t0 = v.currentTime;
check(
  'its time advances',
  await until(() => v.currentTime > t0 + 0.3 || v.currentTime < t0, 15000),
  `${t0} -> ${v.currentTime}`,
);
check(
  'no playback error',
  v.error === null && $('generated-media-error').classList.contains('hidden'),
  v.error ? `code ${v.error.code}` : $('generated-media-error').textContent,
);
return { passed, failed, lines };
