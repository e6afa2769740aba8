// ComfyUI's node catalogue (/object_info): the answer that made the connection
// is used; only when that one could not be read is it asked for again, under
// the same time limit.
import { comfyState, OBJECT_INFO_TIMEOUT_MS } from '../env/connection.js';
import { fetchJsonWithTimeout, errorMessage, logToConsole } from '../core/api.js';

let pending = null;

function fetchObjectInfo() {
  return fetchJsonWithTimeout(`${comfyState.comfyUrl}/object_info`, { method: 'GET' }, OBJECT_INFO_TIMEOUT_MS)
    .then(({ res, data }) => {
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      if (!data || typeof data !== 'object' || Array.isArray(data)) throw new Error('JSON ではない応答です');
      pending = null;
      comfyState.objectInfo = data;
      return data;
    })
    .catch((err) => {
      pending = null;
      const why = errorMessage(err);
      throw new Error(`ComfyUI のノード情報 (/object_info) を取得できませんでした: ${why}`);
    });
}

// Resolves with the catalogue; rejects with a message for the user when
// ComfyUI cannot give it (a later load asks again).
export function getObjectInfo() {
  if (comfyState.objectInfo) return Promise.resolve(comfyState.objectInfo);
  if (!pending) pending = fetchObjectInfo();
  return pending;
}

// The catalogue when ComfyUI gives it, else null: a UI-format workflow then converts from
// its saved widget values alone (the conversion needs nothing else from ComfyUI).
export async function objectInfoIfAvailable() {
  try {
    return await getObjectInfo();
  } catch (err) {
    logToConsole(`${errorMessage(err)}（保存されたウィジェット値だけで変換します）`);
    return null;
  }
}

// Called on every transition into the connected state.
export function clearObjectInfo() {
  pending = null;
}
