// The preview of a finished job and saving it.
import { studioState } from './state.js';
import { mediaKind, viewQuery, fileFromViewAddress, savedMediaName } from './results.js';
import { byId, show, hide, errorMessage, offerBlobDownload } from './dom.js';
import { getApiUrl, logToConsole } from '../core/api.js';
import { resetPreviewZoom } from '../core/layout.js';
import { joinPath } from '../core/platform.js';

function clearMedia(el) {
  if (!el) return;
  hide(el);
  if (typeof el.pause === 'function') {
    try {
      el.pause();
    } catch {
      /* not playing */
    }
  }
  el.removeAttribute('src');
  if (typeof el.load === 'function' && el.tagName !== 'IMG') {
    try {
      el.load();
    } catch {
      /* nothing loaded */
    }
  }
}

const ignore = () => {};

// The video and audio players. They are put in place from their template the first
// time a result needs one (`create`); until then the page holds no media element.
function mediaPlayers(create) {
  const template = create ? byId('generated-players') : null;
  if (template) template.replaceWith(template.content.cloneNode(true));
  return { video: byId('generated-video'), audio: byId('generated-audio') };
}

// Why the web view could not play a result (the media element's error code).
const MEDIA_ERROR_REASONS = {
  2: '読み込みに失敗しました',
  3: 'デコードできません',
  4: 'この形式に対応していません',
};

// Said in the preview when a result cannot be played (a missing decoder, a broken
// file), instead of a silent black box.
function watchPlayback(el, filename, what) {
  el.onerror = () => {
    if (el.classList.contains('hidden') || !el.getAttribute('src')) return;
    const code = el.error ? el.error.code : 0;
    const reason = MEDIA_ERROR_REASONS[code] || '再生できません';
    const text = `この${what}（${filename}）はこの画面では再生できません（${reason}）。「💾 保存」で保存して、ほかのプレーヤーで再生してください。`;
    const box = byId('generated-media-error');
    if (box) {
      box.textContent = text;
      show(box);
    }
    logToConsole(text);
  };
}

export function displayGeneratedImage(filename, subfolder, type) {
  const src = getApiUrl(`/view?${viewQuery(filename, subfolder, type)}`);
  logToConsole(`生成されたメディアをロードします: ${filename}`);
  const image = byId('generated-image');
  const kind = mediaKind(filename);
  const { video, audio } = mediaPlayers(kind !== 'image');
  hide(byId('generated-media-error'));
  if (video) watchPlayback(video, filename, '動画');
  if (audio) watchPlayback(audio, filename, '音声');
  if (kind === 'video') {
    clearMedia(image);
    clearMedia(audio);
    if (video) {
      video.src = src;
      video.muted = false;
      show(video);
      Promise.resolve()
        .then(() => video.play())
        .catch(() => {
          video.muted = true;
          return Promise.resolve()
            .then(() => video.play())
            .catch(ignore);
        });
    }
  } else if (kind === 'audio') {
    clearMedia(image);
    clearMedia(video);
    if (audio) {
      audio.src = src;
      show(audio);
      Promise.resolve()
        .then(() => audio.play())
        .catch(ignore);
    }
  } else {
    clearMedia(video);
    clearMedia(audio);
    if (image) {
      image.src = src;
      show(image);
    }
  }
  hide(byId('placeholder-msg'));
  for (const id of ['btn-save-image', 'btn-copy-powershell']) {
    const b = byId(id);
    if (b) b.disabled = false;
  }
  resetPreviewZoom();
}

// The preview back to its placeholder: a job that failed or was stopped has no
// result, and an earlier job's must not stand for it.
export function clearGeneratedResult() {
  const { video, audio } = mediaPlayers(false);
  for (const el of [byId('generated-image'), video, audio]) clearMedia(el);
  hide(byId('generated-media-error'));
  show(byId('placeholder-msg'));
  const save = byId('btn-save-image');
  if (save) save.disabled = true;
}

const shownSource = (el) => (el && !el.classList.contains('hidden') ? el.getAttribute('src') || '' : '');

async function replyMessage(res) {
  const text = await res.text().catch(() => '');
  return text || `HTTP ${res.status}`;
}

export async function saveGeneratedImage() {
  const video = byId('generated-video');
  const audio = byId('generated-audio');
  const image = byId('generated-image');
  const videoSrc = shownSource(video);
  const audioSrc = videoSrc ? '' : shownSource(audio);
  const src = videoSrc || audioSrc || (image ? image.getAttribute('src') || '' : '');
  if (!src) {
    alert('保存するメディアがありません。');
    return;
  }
  try {
    const fallback = videoSrc ? 'mp4' : audioSrc ? 'flac' : 'png';
    const file = fileFromViewAddress(src, fallback);
    const savedName = savedMediaName({
      mode: studioState.activeMode,
      imagesData: studioState.syncImagesData,
      graph: studioState.loadedSyncWorkflow,
      ext: file.ext,
    });
    const folder = (byId('input-batch-output-folder')?.value || '').trim();
    if (folder) {
      logToConsole(`出力フォルダへの保存を要求中: ${folder}...`);
      const res = await fetch(getApiUrl('/api/save_image'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          filename: file.filename,
          destFilename: savedName,
          subfolder: file.subfolder,
          type: file.type,
          outputFolder: folder,
        }),
      });
      if (!res.ok) throw new Error(await replyMessage(res));
      const data = await res.json().catch(() => ({}));
      logToConsole(data && data.message !== undefined ? data.message : '保存しました。');
      const path = data && typeof data.path === 'string' && data.path ? data.path : joinPath(folder, savedName);
      alert(`指定された出力フォルダに画像を保存しました！\nパス: ${path}`);
      return;
    }
    const res = await fetch(src);
    // An error page must never be saved as the picture.
    if (!res.ok) throw new Error(await replyMessage(res));
    const saved = await offerBlobDownload(await res.blob(), savedName);
    if (saved.outcome === 'cancelled') {
      logToConsole(`メディアの保存をキャンセルしました: ${savedName}`);
      return;
    }
    if (saved.outcome === 'failed') throw new Error(saved.error || savedName);
    logToConsole(`メディアをブラウザ経由でダウンロードしました: ${saved.path || savedName}`);
  } catch (err) {
    const message = errorMessage(err);
    logToConsole(`メディアの保存に失敗しました: ${message}`, { error: true });
    alert(`メディアの保存に失敗しました:\n${message}`);
  }
}
