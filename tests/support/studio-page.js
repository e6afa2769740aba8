// jsdom page for the studio tests: the frame's document plus the browser
// classes the studio modules use, then the studio modules themselves.
import { setupDom } from './dom.js';

export async function setupStudioPage(options) {
  const page = setupDom(options);
  const w = page.window;
  Object.assign(globalThis, {
    MutationObserver: w.MutationObserver,
    FileReader: w.FileReader,
    File: w.File,
    Blob: w.Blob,
    Event: w.Event,
  });
  const [state, form, catalogue, stateUi, hooksMod, conversion, api] = await Promise.all([
    import('../../public/js/studio/state.js'),
    import('../../public/js/studio/formBuilder.js'),
    import('../../public/js/studio/catalogueUi.js'),
    import('../../public/js/studio/stateFileUi.js'),
    import('../../public/js/core/hooks.js'),
    import('../../public/js/studio/conversion.js'),
    import('../../public/js/core/api.js'),
  ]);
  await import('../../public/js/studio/index.js');
  const logs = [];
  api.addLogListener((_line, msg) => logs.push(String(msg)));
  return { ...page, studio: state.studioState, form, catalogue, stateUi, hooks: hooksMod.hooks, conversion, logs };
}

// Loads an API graph into the page the way the catalogue does.
export function loadGraph(p, graph, mode = 'single') {
  p.studio.activeMode = mode;
  p.studio.loadedSyncWorkflow = graph;
  p.form.renderDynamicUI(graph);
}
