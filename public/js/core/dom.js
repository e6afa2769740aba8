// The one element lookup every page module shares: null without a document (tests
// that load a module without a page).
export const byId = (id) => (typeof document !== 'undefined' ? document.getElementById(id) : null);
