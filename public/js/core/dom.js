// The one element lookup every page module shares: null without a document (tests
// that load a module without a page).
//
// The big parts of the page that are hidden at start (dialogs, editors) wait in
// <template data-part="<id of the part's root>"> elements, whose content the web view
// neither styles nor lays out, and are built where they stand at their first use. Looking
// up any element inside such a part builds it, so every caller gets the same element;
// wiring that needs the part's elements waits for it with `whenBuilt`.
const hasDocument = () => typeof document !== 'undefined';

// Per document (the unit tests make a new one for each case): part id -> waiting wiring.
const waiting = new WeakMap();

function waitingFor(id) {
  let byPart = waiting.get(document);
  if (!byPart) waiting.set(document, (byPart = new Map()));
  if (!byPart.has(id)) byPart.set(id, []);
  return byPart.get(id);
}

const templateOf = (id) => document.querySelector(`template[data-part="${id}"]`);

// Builds the part (once) and returns its root element; null when the page has no such part.
export function buildPart(id) {
  if (!hasDocument()) return null;
  const template = templateOf(id);
  if (template) {
    template.replaceWith(template.content.cloneNode(true));
    const root = document.getElementById(id);
    const wiring = waitingFor(id).splice(0);
    for (const wire of wiring) {
      try {
        wire(root);
      } catch (err) {
        console.error(`wiring of ${id} failed:`, err);
      }
    }
  }
  return document.getElementById(id);
}

// Runs `wire(root)` once the part is built: at once when it already is, or when the page
// has no such part (root null; the wiring then skips what is absent).
export function whenBuilt(id, wire) {
  if (hasDocument() && templateOf(id)) waitingFor(id).push(wire);
  else wire(hasDocument() ? document.getElementById(id) : null);
}

export const byId = (id) => {
  if (!hasDocument()) return null;
  const found = document.getElementById(id);
  if (found) return found;
  for (const template of document.querySelectorAll('template[data-part]')) {
    if (template.content.getElementById(id)) {
      buildPart(template.dataset.part);
      return document.getElementById(id);
    }
  }
  return null;
};

// The element only when it is in the page already, never building its part: hiding a
// part that was never built has nothing to do.
export const builtById = (id) => (hasDocument() ? document.getElementById(id) : null);
