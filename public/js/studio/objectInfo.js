// ComfyUI's node catalogue (/object_info), fetched once per connection.
import { comfyState } from '../env/connection.js';

let cached = null;

// Resolves with the catalogue, or null when ComfyUI cannot give it (the
// conversion then keeps only the widget values it knows itself).
export function getObjectInfo() {
  if (!cached) {
    cached = fetch(`${comfyState.comfyUrl}/object_info`)
      .then((res) => (res.ok ? res.json() : null))
      .catch((err) => {
        console.warn('object_info unavailable', err);
        return null;
      })
      .then((info) => {
        if (!info || typeof info !== 'object') cached = null;
        return info && typeof info === 'object' ? info : null;
      });
  }
  return cached;
}

// Called on every transition into the connected state.
export function clearObjectInfo() {
  cached = null;
}
