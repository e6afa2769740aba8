// Reference media panel: pictures, videos (with their sound) and audio files
// that prompts name by tags.
import { studioState, emptyRefMedia } from './state.js';
import { isLongVideoWorkflow, findReferenceConditioningNode } from './graph.js';
import { byId, el, show, hide, wireDropBox } from './dom.js';
import { logToConsole } from '../core/api.js';
import { hooks } from '../core/hooks.js';
import { EVENTS, emit } from '../core/events.js';

const VIDEO_EXT = /\.(mp4|webm|mov|mkv|avi|flv|wmv|m4v)$/i;
export const isVideoFile = (f) => (f.type || '').startsWith('video/') || VIDEO_EXT.test(f.name || '');
export const isImageFile = (f) => (f.type || '').startsWith('image/');
export const isAudioOrVideoType = (f) => (f.type || '').startsWith('audio/') || (f.type || '').startsWith('video/');

const objectUrl = (f) => (typeof URL !== 'undefined' && URL.createObjectURL ? URL.createObjectURL(f) : '');

export function updateRefBadges() {
  const m = studioState.syncRefMedia;
  const count = (list) => list.filter(Boolean).length;
  const set = (id, text) => {
    const b = byId(id);
    if (b) b.textContent = text;
  };
  set('badge-ref-images', `${count(m.images)}/9`);
  set('badge-ref-videos', `${count(m.videos)}/4`);
  set('badge-ref-audios', `${count(m.audios)}/4`);
}

const clearBtn = (id, text = '🗑️', title = 'クリア') =>
  el('button', { id, className: 'btn-clear-media hidden', type: 'button', text, title });

function imageCard(i) {
  const n = i + 1;
  return el('div', { className: 'ref-image-card' }, [
    el('div', { className: 'ref-card-header' }, [
      el('span', { className: 'ref-media-label', text: `🖼️ <Picture ${n}>` }),
      clearBtn(`btn-clear-ref-img-${i}`),
    ]),
    el('div', { id: `box-ref-img-${i}`, className: 'ref-image-box' }, [
      el('input', { type: 'file', id: `input-ref-img-${i}`, accept: 'image/*', className: 'hidden' }),
      el('div', { id: `placeholder-ref-img-${i}`, className: 'upload-placeholder' }, [
        el('span', { text: '📷' }),
        el('span', { text: '選択/D&D' }),
      ]),
      el('img', { id: `preview-ref-img-${i}`, className: 'ref-media-preview-img hidden', alt: 'プレビュー' }),
    ]),
  ]);
}

function videoCard(k) {
  const n = k + 1;
  const auto = el('input', { type: 'radio', name: `ref-vid-aud-mode-${k}`, value: 'auto' });
  auto.checked = true;
  const custom = el('input', { type: 'radio', name: `ref-vid-aud-mode-${k}`, value: 'custom' });
  return el('div', { className: 'ref-video-card' }, [
    el('div', { className: 'ref-card-header' }, [
      el('span', {
        className: 'ref-media-label ref-tag-clickable',
        'data-tag': `<Video ${n}>`,
        title: 'クリックでプロンプトのカーソル位置にタグを挿入',
        text: `📹 <Video ${n}>`,
      }),
      clearBtn(`btn-clear-ref-vid-${k}`),
    ]),
    el('div', { id: `box-ref-vid-${k}`, className: 'ref-video-box' }, [
      el('input', { type: 'file', id: `input-ref-vid-${k}`, accept: 'video/*', className: 'hidden' }),
      el('div', { id: `placeholder-ref-vid-${k}`, className: 'upload-placeholder' }, [
        el('span', { text: '🎥' }),
        el('span', { text: '動画ファイルを選択 / D&D' }),
      ]),
      el('video', { id: `preview-ref-vid-${k}`, className: 'ref-media-preview-video hidden', controls: true }),
    ]),
    el('div', { className: 'ref-video-audio-subpanel' }, [
      el('label', {}, [auto, ' 動画付属音声']),
      el('label', {}, [custom, ' 別途音声指定']),
      clearBtn(`btn-clear-ref-vid-aud-${k}`, '🗑️', '音声をクリア'),
      el('div', {
        id: `hint-ref-vid-aud-auto-${k}`,
        className: 'ref-video-audio-hint',
        text: `💡 <Video ${n}> に動画を入れると、その動画に入っている音が自動的に <Audio ${n}> スロットに割り当てられます`,
      }),
      el('div', { id: `custom-aud-wrapper-${k}`, className: 'hidden' }, [
        el('input', { type: 'file', id: `input-ref-vid-aud-${k}`, accept: 'audio/*,video/*', className: 'hidden' }),
        el('div', { id: `box-ref-vid-aud-${k}`, className: 'ref-video-audio-custom-box' }, [
          el('span', { id: `text-ref-vid-aud-${k}`, text: '🎵 音声を選択/D&D' }),
        ]),
      ]),
    ]),
  ]);
}

function audioCard(j) {
  const n = j + 1;
  return el('div', { className: 'ref-audio-card' }, [
    el('div', { className: 'ref-card-header' }, [
      el('span', { className: 'ref-media-label', text: `🎵 <Audio ${n}> (単体音声/BGM)` }),
      clearBtn(`btn-clear-ref-aud-${j}`, '🗑️ クリア'),
    ]),
    el('div', { id: `box-ref-aud-${j}`, className: 'ref-audio-box' }, [
      el('input', { type: 'file', id: `input-ref-aud-${j}`, accept: 'audio/*,video/*', className: 'hidden' }),
      el('div', { id: `placeholder-ref-aud-${j}`, className: 'upload-placeholder' }, [
        el('span', { text: '🎧' }),
        el('span', { text: '音声/BGMファイルを選択 / D&D' }),
      ]),
      el('audio', { id: `preview-ref-aud-${j}`, className: 'ref-media-preview-audio hidden', controls: true }),
    ]),
  ]);
}

function tabButton(tab, text, badgeId, badgeText, active) {
  return el('button', { type: 'button', className: `ref-tab-btn${active ? ' active' : ''}`, 'data-tab': tab }, [
    text,
    el('span', { id: badgeId, className: 'ref-tab-badge', text: badgeText }),
  ]);
}

export function buildRefPanel() {
  return el('div', { id: 'sync-ref-media-section', className: 'ref-media-section' }, [
    el('div', { className: 'ref-media-header' }, [
      el('h3', { text: '🎬 リファレンス素材' }),
      el('div', { className: 'ref-tabs' }, [
        tabButton('images', '🖼️ 画像 (最大9枚)', 'badge-ref-images', '0/9', true),
        tabButton('videos', '🎬 動画 (最大4本)', 'badge-ref-videos', '0/4', false),
        tabButton('audios', '🎵 音声 (最大4つ)', 'badge-ref-audios', '0/4', false),
      ]),
    ]),
    el('div', {
      className: 'ref-media-hint',
      text: '💡 セットした素材は、各シーンプロンプトや共通プロンプト内で <Picture 1>〜<Picture 9> や <Video 1>〜<Video 4>、<Audio 1>〜<Audio 4> として指定・参照できます。',
    }),
    el('div', { id: 'tab-content-images', className: 'ref-tab-content' }, [
      el('div', { className: 'ref-images-grid' }, [...Array(9).keys()].map(imageCard)),
    ]),
    el('div', { id: 'tab-content-videos', className: 'ref-tab-content hidden' }, [
      el('div', { className: 'ref-videos-grid' }, [...Array(4).keys()].map(videoCard)),
    ]),
    el('div', { id: 'tab-content-audios', className: 'ref-tab-content hidden' }, [
      el('div', { className: 'ref-audios-grid' }, [...Array(4).keys()].map(audioCard)),
    ]),
  ]);
}

// One slot kind: which list, ids, acceptance test, texts.
const KINDS = {
  img: {
    list: 'images',
    accept: isImageFile,
    alert: '画像ファイルを選択してください。',
    word: '参照画像',
    tag: 'Picture',
  },
  vid: {
    list: 'videos',
    accept: isVideoFile,
    alert: '動画ファイルを選択してください。(対応形式: MP4, WebM, MOV, MKV など)',
    word: '参照動画',
    tag: 'Video',
  },
  aud: {
    list: 'audios',
    accept: isAudioOrVideoType,
    alert: '音声/音楽ファイルを選択してください。',
    word: '参照音声',
    tag: 'Audio',
  },
};

function wireSlot(kind, i) {
  const k = KINDS[kind];
  const n = i + 1;
  const box = byId(`box-ref-${kind}-${i}`);
  const input = byId(`input-ref-${kind}-${i}`);
  const preview = byId(`preview-ref-${kind}-${i}`);
  const placeholder = byId(`placeholder-ref-${kind}-${i}`);
  const clear = byId(`btn-clear-ref-${kind}-${i}`);
  wireDropBox(
    box,
    input,
    (file) => {
      if (!k.accept(file)) {
        alert(k.alert);
        return;
      }
      studioState.syncRefMedia[k.list][i] = file;
      preview.src = objectUrl(file);
      show(preview);
      hide(placeholder);
      show(clear);
      updateRefBadges();
      logToConsole(`${k.word} <${k.tag} ${n}> を設定しました: ${file.name}`);
      hooks.renderPromptWizardUI();
    },
    { ignoreClickOn: (t) => kind !== 'img' && t === preview },
  );
  clear.addEventListener('click', (ev) => {
    ev.stopPropagation();
    studioState.syncRefMedia[k.list][i] = null;
    input.value = '';
    preview.removeAttribute('src');
    hide(preview);
    hide(clear);
    show(placeholder);
    updateRefBadges();
    logToConsole(`${k.word} <${k.tag} ${n}> をクリアしました。`);
    hooks.renderPromptWizardUI();
  });
}

function wireVideoSound(k) {
  const n = k + 1;
  const wrapper = byId(`custom-aud-wrapper-${k}`);
  const hint = byId(`hint-ref-vid-aud-auto-${k}`);
  const text = byId(`text-ref-vid-aud-${k}`);
  const input = byId(`input-ref-vid-aud-${k}`);
  const clear = byId(`btn-clear-ref-vid-aud-${k}`);
  const reset = () => {
    studioState.syncRefMedia.videoAudios[k] = null;
    input.value = '';
    text.textContent = '🎵 音声を選択/D&D';
    hide(clear);
  };
  for (const radio of document.getElementsByName(`ref-vid-aud-mode-${k}`)) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      if (radio.value === 'custom') {
        show(wrapper);
        hide(hint);
      } else {
        hide(wrapper);
        show(hint);
        reset();
      }
    });
  }
  wireDropBox(byId(`box-ref-vid-aud-${k}`), input, (file) => {
    studioState.syncRefMedia.videoAudios[k] = file;
    text.textContent = `🎵 ${file.name}`;
    show(clear);
    logToConsole(`動画 <Video ${n}> 用カスタム波形音声を指定しました: ${file.name}`);
  });
  clear.addEventListener('click', () => {
    reset();
    logToConsole(`動画 <Video ${n}> 用カスタム波形音声をクリアしました。`);
  });
}

export function wireRefPanel(panel) {
  for (const btn of panel.querySelectorAll('.ref-tab-btn')) {
    btn.addEventListener('click', () => {
      for (const b of panel.querySelectorAll('.ref-tab-btn')) b.classList.toggle('active', b === btn);
      for (const tab of ['images', 'videos', 'audios']) show(byId(`tab-content-${tab}`), tab === btn.dataset.tab);
    });
  }
  for (let i = 0; i < 9; i++) wireSlot('img', i);
  for (let i = 0; i < 4; i++) {
    wireSlot('vid', i);
    wireVideoSound(i);
    wireSlot('aud', i);
  }
  emit(EVENTS.imageSlotsChanged);
}

// Form build step: drop the old panel, empty the slots, build a new one when
// the graph conditions on reference media. Returns the panel, if any.
export function renderRefPanel(workflow) {
  byId('sync-ref-media-section')?.remove();
  byId('sync-ai-video-prompt-section')?.remove();
  studioState.syncRefMedia = emptyRefMedia();
  if (!findReferenceConditioningNode(workflow)) return null;
  const panel = buildRefPanel();
  const area = document.querySelector('.inspector-scroll-content');
  const images = byId('sync-images-section');
  if (area) {
    if (images && images.parentElement === area) area.insertBefore(panel, images);
    else area.prepend(panel);
  }
  if (isLongVideoWorkflow(workflow)) emit(EVENTS.longVideoPanelBuilt, { parent: panel.parentElement, panel });
  return panel;
}
