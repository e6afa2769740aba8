// Notifications that go up the page's layers: a lower module says what happened, the
// modules above it listen. Only the names declared here exist, so a misspelt one fails
// where it is written rather than never firing.
export const EVENTS = Object.freeze({
  // The studio built a new form: the translation records of the old one are stale.
  formRebuilt: 'form-rebuilt',
  // Another workflow tab was chosen: no preset of the old one stays selected.
  workflowSelected: 'workflow-selected',
  // The reference pictures or their roles changed: the slot guides are redrawn.
  imageSlotsChanged: 'image-slots-changed',
  // A prompt or a scene text changed: the wizard's apply button is rechecked.
  promptsEdited: 'prompts-edited',
  // The studio changed the wizard's cuts or emptied them: the wizard stores them.
  wizardDataChanged: 'wizard-data-changed',
  // A long-video graph's reference panel was built ({ parent, panel }): the planner
  // adds its section.
  longVideoPanelBuilt: 'long-video-panel-built',
});

const KNOWN = new Set(Object.values(EVENTS));
const listeners = new Map();

function known(name) {
  if (!KNOWN.has(name)) throw new Error(`unknown page event "${name}": declare it in js/core/events.js`);
  return name;
}

// Returns a function that removes the listener.
export function on(name, fn) {
  if (typeof fn !== 'function') throw new TypeError(`listener of "${name}" must be a function`);
  const set = listeners.get(known(name)) ?? new Set();
  listeners.set(name, set);
  set.add(fn);
  return () => set.delete(fn);
}

// Calls every listener in the order they came; one that throws never stops the others
// nor the module that spoke.
export function emit(name, detail) {
  for (const fn of [...(listeners.get(known(name)) ?? [])]) {
    try {
      fn(detail);
    } catch (err) {
      console.warn(`page event "${name}" listener failed:`, err);
    }
  }
}
