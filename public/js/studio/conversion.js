// UI-format (editor) workflow -> API-format graph that ComfyUI executes.
// Pure: no DOM, no network. Log lines go through a replaceable logger.

import { dict } from '../core/dict.js';

let log = () => {};
export function setConversionLogger(fn) {
  log = typeof fn === 'function' ? fn : () => {};
}

export const INVALID_UI_WORKFLOW_MESSAGE = '無効な通常形式のワークフローデータです。';

// Widget names by position in `widgets_values`, for the classes we know.
export const widgetMapping = {
  CheckpointLoaderSimple: ['ckpt_name'],
  CheckpointLoader: ['config_name', 'ckpt_name'],
  CLIPTextEncode: ['text'],
  EmptyLatentImage: ['width', 'height', 'batch_size'],
  EmptyFlux2LatentImage: ['width', 'height', 'batch_size'],
  KSampler: ['seed', 'control_after_generate', 'steps', 'cfg', 'sampler_name', 'scheduler', 'denoise'],
  KSamplerSelect: ['sampler_name'],
  RandomNoise: ['noise_seed', 'control_after_generate'],
  Flux2Scheduler: ['steps', 'width', 'height'],
  CFGGuider: ['cfg'],
  ImageScaleToTotalPixels: ['upscale_method', 'megapixels', 'resolution_steps'],
  LoadImage: ['image', 'upload'],
  LoraLoader: ['lora_name', 'strength_model', 'strength_clip'],
  LoraLoaderModelOnly: ['lora_name', 'strength_model'],
  VAELoader: ['vae_name'],
  ControlNetLoader: ['control_net_name'],
  DiffControlNetLoader: ['control_net_name'],
  UNETLoader: ['unet_name', 'weight_dtype'],
  CLIPLoader: ['clip_name', 'type', 'device'],
  DualCLIPLoader: ['clip_name1', 'clip_name2', 'type', 'device'],
  CLIPVisionLoader: ['clip_name'],
  StyleModelLoader: ['style_model_name'],
  GLIGENLoader: ['gligen_name'],
  UpscaleModelLoader: ['model_name'],
  HypernetworkLoader: ['hypernetwork_name', 'strength'],
  SaveImage: ['filename_prefix'],
  VAEDecode: [],
  VAEEncode: [],
  SamplerCustomAdvanced: [],
  ConditioningZeroOut: [],
  ReferenceLatent: [],
  GetImageSize: [],
  FashnVtonLoader: ['model'],
  FashnVtonInference: [
    'garment_photo_type',
    'category',
    'skip_cfg_last_n_steps',
    'segmentation_free',
    'steps',
    'cfg',
    'seed',
    'control_after_generate',
    'keep_model_loaded',
    'pose_source',
    'parser_backend',
  ],
  FashnPoseKeypointsAdapter: ['single_person'],
  FashnMaskToLabelmap: ['category', 'mask_threshold', 'label_id_override'],
};

export const END_NODE_CLASSES = ['SaveImage', 'PreviewImage', 'SaveAnimatedWEBP', 'VHS_VideoCombine', 'SaveImageWebp'];

// Classes that only the editor uses: they never reach ComfyUI. Reroutes (and
// SetNode/GetNode pairs) are followed to their source, a PrimitiveNode yields
// its value, the rest (notes, group switches) carry nothing.
const REROUTES = new Set(['Reroute', 'Reroute (rgthree)']);
const PRIMITIVE_NODE = 'PrimitiveNode';
const SET_NODE = 'SetNode';
const GET_NODE = 'GetNode';
const EDITOR_ONLY = new Set([
  ...REROUTES,
  PRIMITIVE_NODE,
  SET_NODE,
  GET_NODE,
  'Note',
  'MarkdownNote',
  'Fast Groups Bypasser (rgthree)',
  'Fast Groups Muter (rgthree)',
  'Fast Bypasser (rgthree)',
  'Fast Muter (rgthree)',
  'Fast Actions Button (rgthree)',
  'Bookmark (rgthree)',
  'Label (rgthree)',
  'Mute / Bypass Repeater (rgthree)',
  'Mute / Bypass Relay (rgthree)',
  'Node Collector (rgthree)',
]);
const MUTED = 2;
const BYPASSED = 4;
const SUBGRAPH_INPUT = -10;
const SUBGRAPH_OUTPUT = -20;
const MAX_PASSES = 10;
const MAX_CHAIN = 1000;
const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const WIDGET_TYPES = new Set(['INT', 'FLOAT', 'STRING', 'BOOLEAN', 'COMBO']);
const INT_TEXT = /^-?\d+$/;
const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

// Links come as [id, origin, originSlot, target, targetSlot, type] or as objects.
function normLink(l) {
  if (Array.isArray(l)) {
    if (l.length < 5) return null;
    return { id: l[0], origin: l[1], oslot: l[2], target: l[3], tslot: l[4], type: l[5] };
  }
  if (l && typeof l === 'object' && l.id !== undefined) {
    return {
      id: l.id,
      origin: l.origin_id,
      oslot: l.origin_slot,
      target: l.target_id,
      tslot: l.target_slot,
      type: l.type,
    };
  }
  return null;
}

// Map key of an id: "107" and 107 meet; whole numbers beyond 2^53 stay exact as text.
function key(v) {
  if (typeof v === 'number') return Number.isSafeInteger(v) || !Number.isInteger(v) ? v : BigInt(v).toString();
  if (typeof v !== 'string' || v === '') return v;
  if (INT_TEXT.test(v)) {
    const b = BigInt(v);
    return b <= MAX_SAFE && b >= -MAX_SAFE ? Number(b) : b.toString();
  }
  const num = Number(v);
  return Number.isNaN(num) ? v : num;
}
const linkToArray = (l) => [l.id, l.origin, l.oslot, l.target, l.tslot, l.type];

function toBig(v) {
  if (typeof v === 'number' && Number.isInteger(v)) return BigInt(v);
  if (typeof v === 'string' && INT_TEXT.test(v)) return BigInt(v);
  return 0n;
}
// A fresh id: a number while it is exact, else its decimal text.
const idFromBig = (b) => (b <= MAX_SAFE ? Number(b) : b.toString());

function copyNode(n) {
  const c = { ...n };
  if (Array.isArray(n.inputs)) c.inputs = n.inputs.map((i) => (i && typeof i === 'object' ? { ...i } : i));
  if (Array.isArray(n.outputs)) {
    c.outputs = n.outputs.map((o) =>
      o && typeof o === 'object' ? { ...o, links: Array.isArray(o.links) ? o.links.slice() : o.links } : o,
    );
  }
  if (Array.isArray(n.widgets_values)) c.widgets_values = n.widgets_values.slice();
  if (n.promotedValues) c.promotedValues = { ...n.promotedValues };
  return c;
}

const isHostType = (node, defs) => typeof node.type === 'string' && UUID_RE.test(node.type) && defs.has(node.type);
const isDisabled = (node) => node.mode === MUTED || node.mode === BYPASSED;
const isActiveHost = (node, defs) => isHostType(node, defs) && !isDisabled(node);

function maxLinkIdEverywhere(graph, defs) {
  let max = toBig(graph.last_link_id);
  const scan = (links) => {
    if (!Array.isArray(links)) return;
    for (const raw of links) {
      const v = toBig(Array.isArray(raw) ? raw[0] : raw && raw.id);
      if (v > max) max = v;
    }
  };
  scan(graph.links);
  for (const d of defs.values()) scan(d.links);
  return max;
}

function maxNodeId(graph) {
  let max = toBig(graph.last_node_id);
  for (const n of graph.nodes) {
    const v = n ? toBig(n.id) : 0n;
    if (v > max) max = v;
  }
  return max;
}

function pushTo(map, k, v) {
  const bucket = map.get(k);
  if (bucket) bucket.push(v);
  else map.set(k, [v]);
}

// Shallow copy of the graph with normalised top-level links and the definitions by id.
function prepareFlatGraph(uiWorkflow) {
  const graph = { ...uiWorkflow };
  // Top-level nodes are copied only when they change (rare); expanded ones always are.
  graph.nodes = (uiWorkflow.nodes || []).slice();
  graph.links = Array.isArray(uiWorkflow.links) ? uiWorkflow.links.map(normLink).filter(Boolean).map(linkToArray) : [];
  const defs = new Map();
  const list =
    uiWorkflow.definitions && Array.isArray(uiWorkflow.definitions.subgraphs) ? uiWorkflow.definitions.subgraphs : [];
  for (const d of list) if (d && d.id !== undefined) defs.set(d.id, d);
  delete graph.definitions;
  return { graph, defs };
}

// State of one expansion pass over the top level.
function startPass(graph, defs, owned) {
  const pass = {
    graph,
    defs,
    owned,
    // Fresh ids must stay clear of every id in use, whatever the counters claim.
    nextLink: maxLinkIdEverywhere(graph, defs) + 1n,
    nextNode: maxNodeId(graph) + 1n,
    topLinks: new Map(),
    linksFrom: new Map(), // origin node id -> top links leaving it
    nodeById: new Map(),
    removed: new Set(),
    added: [],
  };
  for (const l of graph.links) indexTopLink(pass, l);
  for (const n of graph.nodes) if (n) pass.nodeById.set(key(n.id), n);
  return pass;
}

function indexTopLink(pass, l) {
  pass.topLinks.set(key(l[0]), l);
  pushTo(pass.linksFrom, key(l[1]), l);
}

function newTopLink(pass, origin, oslot, target, tslot, type) {
  const l = [idFromBig(pass.nextLink++), origin, oslot, target, tslot, type];
  pass.graph.links.push(l);
  indexTopLink(pass, l);
  return l;
}

// The top-level node of an id, copied once so that the caller's graph stays untouched.
function ownTopNode(pass, id) {
  const k = key(id);
  const node = pass.nodeById.get(k);
  if (!node || pass.owned.has(node)) return node;
  const copy = copyNode(node);
  pass.owned.add(copy);
  pass.graph.nodes[pass.graph.nodes.indexOf(node)] = copy;
  pass.nodeById.set(k, copy);
  return copy;
}

// Everything one placed subgraph needs while its definition is unfolded.
function startHost(pass, host, def) {
  const h = {
    host,
    def,
    idMap: new Map(), // inner id -> new id
    hostInputs: new Map(),
    hostOut: new Map(), // host output slot -> top links leaving it (taken before rewiring)
    replace: new Map(), // inner link id -> new top link id, or null when cut
    unconnectedTargets: new Map(), // subgraph input name -> [[new node id, input slot]]
    fedFromOutside: new Map(), // subgraph input name -> the top link that now feeds its first target
    copies: new Map(), // inner id -> copy
    copyByNewId: new Map(),
  };
  for (const inner of def.nodes) if (inner) h.idMap.set(key(inner.id), idFromBig(pass.nextNode++));
  for (const inp of host.inputs || []) if (inp && inp.name !== undefined) h.hostInputs.set(inp.name, inp);
  for (const l of pass.linksFrom.get(key(host.id)) || []) {
    if (key(l[1]) === key(host.id)) pushTo(h.hostOut, key(l[2]), l);
  }
  return h;
}

function topFeedOf(pass, h, name) {
  const hostIn = h.hostInputs.get(name);
  return hostIn && hostIn.link != null ? pass.topLinks.get(key(hostIn.link)) || null : null;
}

// A subgraph input wired straight to one of its outputs.
function passInputToOutput(pass, h, l) {
  const defIn = (h.def.inputs || [])[l.oslot];
  const feed = defIn ? topFeedOf(pass, h, defIn.name) : null;
  if (feed) {
    for (const out of h.hostOut.get(key(l.tslot)) || []) {
      out[1] = feed[1];
      out[2] = feed[2];
      pushTo(pass.linksFrom, key(feed[1]), out);
    }
  }
  h.replace.set(key(l.id), null);
}

function linkFromSubgraphInput(pass, h, l) {
  const lid = key(l.id);
  const defIn = (h.def.inputs || [])[l.oslot];
  const target = h.idMap.get(key(l.target));
  if (!defIn || target === undefined) {
    h.replace.set(lid, null);
    return;
  }
  const top = topFeedOf(pass, h, defIn.name);
  if (!top) {
    // A widget value on the placed node: the inner link is cut.
    h.replace.set(lid, null);
    pushTo(h.unconnectedTargets, defIn.name, [target, l.tslot]);
    return;
  }
  if (!h.fedFromOutside.has(defIn.name)) {
    h.fedFromOutside.set(defIn.name, top);
    top[3] = target;
    top[4] = l.tslot;
    h.replace.set(lid, top[0]);
    return;
  }
  // One subgraph input feeding several inner nodes: one top link each, indexed
  // by its origin so that a host expanded later rewires it too.
  const copy = newTopLink(pass, top[1], top[2], target, l.tslot, top[5]);
  const origin = ownTopNode(pass, top[1]);
  const out = origin && Array.isArray(origin.outputs) ? origin.outputs[top[2]] : null;
  if (out && Array.isArray(out.links)) out.links.push(copy[0]);
  h.replace.set(lid, copy[0]);
}

function linkToSubgraphOutput(h, l) {
  const origin = h.idMap.get(key(l.origin));
  if (origin === undefined) {
    h.replace.set(key(l.id), null);
    return;
  }
  const outs = h.hostOut.get(key(l.tslot)) || [];
  for (const out of outs) {
    out[1] = origin;
    out[2] = l.oslot;
  }
  h.replace.set(key(l.id), outs.length ? outs[0][0] : null);
}

function innerLink(pass, h, l) {
  const o = h.idMap.get(key(l.origin));
  const t = h.idMap.get(key(l.target));
  if (o === undefined || t === undefined) {
    h.replace.set(key(l.id), null);
    return;
  }
  h.replace.set(key(l.id), newTopLink(pass, o, l.oslot, t, l.tslot, l.type)[0]);
}

function rewireInnerLinks(pass, h) {
  const innerLinks = Array.isArray(h.def.links) ? h.def.links.map(normLink).filter(Boolean) : [];
  for (const l of innerLinks) {
    if (l.origin === SUBGRAPH_INPUT && l.target === SUBGRAPH_OUTPUT) passInputToOutput(pass, h, l);
    else if (l.origin === SUBGRAPH_INPUT) linkFromSubgraphInput(pass, h, l);
    else if (l.target === SUBGRAPH_OUTPUT) linkToSubgraphOutput(h, l);
    else innerLink(pass, h, l);
  }
}

function copyInnerNodes(pass, h) {
  for (const inner of h.def.nodes) {
    if (!inner) continue;
    const c = copyNode(inner);
    pass.owned.add(c);
    c.id = h.idMap.get(key(inner.id));
    for (const inp of Array.isArray(c.inputs) ? c.inputs : []) {
      if (!inp || typeof inp !== 'object' || inp.link == null) continue;
      const r = h.replace.get(key(inp.link));
      inp.link = r === undefined ? null : r;
    }
    for (const out of Array.isArray(c.outputs) ? c.outputs : []) {
      if (!out || typeof out !== 'object' || !Array.isArray(out.links)) continue;
      // Cut links keep their old id: the node still counts as feeding something.
      out.links = out.links.map((id) => {
        const r = h.replace.get(key(id));
        return r == null ? id : r;
      });
    }
    h.copies.set(key(inner.id), c);
    h.copyByNewId.set(key(c.id), c);
    pass.added.push(c);
  }
}

// A value set on the placed node for one of its subgraph inputs goes to every
// inner input that input feeds; a linked host input wins.
function promoteInput(pass, h, name, value) {
  if (topFeedOf(pass, h, name)) return;
  for (const [nid, slot] of h.unconnectedTargets.get(name) || []) {
    const c = h.copyByNewId.get(key(nid));
    const inp = c && Array.isArray(c.inputs) ? c.inputs[slot] : null;
    if (!inp || inp.name === undefined) continue;
    c.promotedValues = { ...(c.promotedValues || {}), [inp.name]: value };
  }
}

function applyProxyWidgets(pass, h, proxies, values) {
  proxies.forEach((entry, i) => {
    if (!Array.isArray(entry) || entry.length < 2) return;
    const value = values[i];
    if (value === undefined) return;
    const [nid, wname] = entry;
    if (key(nid) === -1) {
      promoteInput(pass, h, wname, value);
      return;
    }
    const c = h.copies.get(key(nid));
    if (!c) return;
    log(`  プロキシウィジェット注入: ノード ${nid}→${c.id} "${wname}" = ${String(value).slice(0, 50)}`);
    c.promotedValues = { ...(c.promotedValues || {}), [wname]: value };
  });
}

// Whether a subgraph input feeds a widget of an inner node (an input that
// carries `widget`, or one that /object_info lists as a widget).
function feedsWidget(h, slot, objectInfo) {
  const links = Array.isArray(h.def.links) ? h.def.links : [];
  for (const raw of links) {
    const l = normLink(raw);
    if (!l || l.origin !== SUBGRAPH_INPUT || l.oslot !== slot) continue;
    const inner = (h.def.nodes || []).find((x) => x && key(x.id) === key(l.target));
    const inp = inner && Array.isArray(inner.inputs) ? inner.inputs[l.tslot] : null;
    if (!inp || typeof inp !== 'object') continue;
    if (inp.widget) return true;
    if (typeof inner.type === 'string' && (widgetLayoutFromObjectInfo(objectInfo, inner.type) || []).includes(inp.name))
      return true;
  }
  return false;
}

// Files saved before `proxyWidgets`: the placed node's `widgets_values` hold one
// value per subgraph input that feeds widgets, in the definition's input order.
function applyInputWidgets(pass, h, values, objectInfo) {
  let i = 0;
  (h.def.inputs || []).forEach((defIn, slot) => {
    if (!defIn || !feedsWidget(h, slot, objectInfo)) return;
    const value = values[i++];
    if (value !== undefined) promoteInput(pass, h, defIn.name, value);
  });
}

function applyHostWidgetValues(pass, h, objectInfo) {
  const { host } = h;
  const proxies = host.properties && Array.isArray(host.properties.proxyWidgets) ? host.properties.proxyWidgets : null;
  const hv = host.widgets_values;
  if (Array.isArray(hv) && hv.length > 0) {
    if (proxies) applyProxyWidgets(pass, h, proxies, hv);
    else applyInputWidgets(pass, h, hv, objectInfo);
  }
  // Values promoted into this host from its parent win over its own.
  if (host.promotedValues) {
    for (const [name, value] of Object.entries(host.promotedValues)) promoteInput(pass, h, name, value);
  }
}

function expandHost(pass, host, def, objectInfo) {
  log(`🔄 サブグラフを展開中: "${def.name}" (ノードID: ${host.id})`);
  pass.removed.add(key(host.id));
  const h = startHost(pass, host, def);
  rewireInnerLinks(pass, h);
  copyInnerNodes(pass, h);
  applyHostWidgetValues(pass, h, objectInfo);
}

function finishPass(pass) {
  const { graph, removed } = pass;
  graph.nodes = graph.nodes.filter((n) => !(n && removed.has(key(n.id)))).concat(pass.added);
  graph.links = graph.links.filter((l) => !removed.has(key(l[1])) && !removed.has(key(l[3])));
  graph.last_node_id = idFromBig(pass.nextNode);
  graph.last_link_id = idFromBig(pass.nextLink);
}

// Expands placed subgraphs into plain nodes. Never changes its argument.
// objectInfo (optional) tells which subgraph inputs of older files are widgets.
export function flattenSubgraphs(uiWorkflow, objectInfo = null) {
  const { graph, defs } = prepareFlatGraph(uiWorkflow);
  if (defs.size === 0) return graph;
  const owned = new WeakSet();
  const skipLogged = new Set();
  const logSkippedHost = (n) => {
    if (skipLogged.has(n)) return;
    skipLogged.add(n);
    log(`ℹ️ 無効なサブグラフノードをスキップ: ${n.type} (ID: ${n.id})`);
  };

  for (let passNo = 1; passNo <= MAX_PASSES; passNo++) {
    const hosts = graph.nodes.filter((n) => n && isHostType(n, defs) && (!isDisabled(n) || !skipLogged.has(n)));
    if (!hosts.some((n) => isActiveHost(n, defs))) {
      hosts.forEach(logSkippedHost);
      break;
    }
    log(`ℹ️ サブグラフ展開ループ開始: イテレーション ${passNo} (展開対象: ${hosts.length}件)`);
    const pass = startPass(graph, defs, owned);
    for (const host of hosts) {
      if (isDisabled(host)) logSkippedHost(host);
      else if (Array.isArray(defs.get(host.type).nodes)) expandHost(pass, host, defs.get(host.type), objectInfo);
    }
    finishPass(pass);
  }
  return graph;
}

function widgetDeclarations(objectInfo, cls) {
  if (!objectInfo || typeof objectInfo !== 'object') return null;
  const info = objectInfo[cls];
  return info && typeof info === 'object' && info.input && typeof info.input === 'object' ? info : null;
}

function isWidgetSpec(spec) {
  if (!Array.isArray(spec)) return false;
  const opts = spec[1] && typeof spec[1] === 'object' ? spec[1] : {};
  return (Array.isArray(spec[0]) || WIDGET_TYPES.has(spec[0])) && !opts.forceInput;
}

function orderedInputs(info, group) {
  const specs = info.input[group];
  if (!specs || typeof specs !== 'object') return [];
  const order =
    info.input_order && Array.isArray(info.input_order[group]) ? info.input_order[group] : Object.keys(specs);
  return order.map((name) => [name, specs[name]]);
}

// Widget names of a class as the editor lays them out, from /object_info.
// Entries are names or null for an editor-only value (control_after_generate).
const widgetLayoutCache = new WeakMap();
function widgetLayoutFromObjectInfo(objectInfo, cls) {
  const info = widgetDeclarations(objectInfo, cls);
  if (!info) return null;
  let perInfo = widgetLayoutCache.get(objectInfo);
  if (!perInfo) {
    perInfo = new Map();
    widgetLayoutCache.set(objectInfo, perInfo);
  }
  if (perInfo.has(cls)) return perInfo.get(cls);
  const layout = [];
  for (const group of ['required', 'optional']) {
    for (const [name, spec] of orderedInputs(info, group)) {
      if (!isWidgetSpec(spec)) continue;
      layout.push(name);
      const opts = spec[1] && typeof spec[1] === 'object' ? spec[1] : {};
      if (spec[0] === 'INT' && (opts.control_after_generate || name === 'seed' || name === 'noise_seed'))
        layout.push(null);
    }
  }
  perInfo.set(cls, layout);
  return layout;
}

// The value the editor gives a widget it creates: the declared default, else
// the first choice, else the type's empty value.
function widgetDefault(spec) {
  const opts = spec[1] && typeof spec[1] === 'object' ? spec[1] : {};
  if (opts.default !== undefined) return opts.default;
  const choices = Array.isArray(spec[0]) ? spec[0] : Array.isArray(opts.options) ? opts.options : null;
  if (choices) return choices.length ? choices[0] : undefined;
  if (spec[0] === 'INT' || spec[0] === 'FLOAT') return typeof opts.min === 'number' && opts.min > 0 ? opts.min : 0;
  if (spec[0] === 'STRING') return '';
  if (spec[0] === 'BOOLEAN') return false;
  return undefined;
}

// Required widgets that the saved values do not reach (added to the class after
// the file was saved), with their defaults.
const missingWidgetCache = new WeakMap();
function requiredWidgetDefaults(objectInfo, cls) {
  const info = widgetDeclarations(objectInfo, cls);
  if (!info) return [];
  let perInfo = missingWidgetCache.get(objectInfo);
  if (!perInfo) {
    perInfo = new Map();
    missingWidgetCache.set(objectInfo, perInfo);
  }
  if (!perInfo.has(cls)) {
    const list = [];
    for (const [name, spec] of orderedInputs(info, 'required')) {
      if (!isWidgetSpec(spec)) continue;
      const value = widgetDefault(spec);
      if (value !== undefined) list.push([name, value]);
    }
    perInfo.set(cls, list);
  }
  return perInfo.get(cls);
}

function widgetNamesFor(cls, objectInfo) {
  if (Object.prototype.hasOwnProperty.call(widgetMapping, cls)) return widgetMapping[cls];
  return widgetLayoutFromObjectInfo(objectInfo, cls);
}

function isEditorOnly(type, objectInfo) {
  return EDITOR_ONLY.has(type) && !(objectInfo && typeof objectInfo === 'object' && objectInfo[type]);
}

function indexConversionGraph(wf, objectInfo) {
  const links = new Map();
  if (Array.isArray(wf.links)) {
    for (const raw of wf.links) {
      const l = normLink(raw);
      if (l) links.set(key(l.id), l);
    }
  }
  const nodes = wf.nodes.filter((n) => n && typeof n === 'object');
  const byId = new Map();
  const setters = new Map(); // SetNode name -> node (the first one wins)
  const editorOnly = new Set();
  for (const n of nodes) {
    byId.set(key(n.id), n);
    if (typeof n.type !== 'string' || !isEditorOnly(n.type, objectInfo)) continue;
    editorOnly.add(n);
    if (n.type === SET_NODE) {
      const name = firstWidgetValue(n);
      if (name !== undefined && !setters.has(name)) setters.set(name, n);
    }
  }
  return { links, nodes, byId, setters, editorOnly };
}

function firstWidgetValue(n) {
  const wv = n.widgets_values;
  if (Array.isArray(wv)) return wv[0];
  if (wv && typeof wv === 'object') return wv.value !== undefined ? wv.value : Object.values(wv)[0];
  return undefined;
}

const firstLinkedInput = (n) => (Array.isArray(n.inputs) ? n.inputs.find((i) => i && i.link != null) : null) || null;

function primitiveValue(src) {
  let value = src.promotedValues && 'value' in src.promotedValues ? src.promotedValues.value : undefined;
  if (value === undefined) value = firstWidgetValue(src);
  return value === undefined ? null : { value };
}

// The input of a bypassed node that stands in for its output at `slot`.
function bypassInput(src, slot, linkType) {
  const outs = Array.isArray(src.outputs) ? src.outputs : [];
  const outType = (outs[slot] && outs[slot].type) || linkType;
  const ins = Array.isArray(src.inputs) ? src.inputs : [];
  if (ins[slot] && ins[slot].type === outType) return ins[slot];
  return ins.find((i) => i && i.type === outType) || null;
}

// Follows a link to the node that really produces the value: through reroutes,
// SetNode/GetNode pairs and bypassed nodes; an editor primitive yields its
// value; a muted or other editor-only node nothing.
function makeResolver(idx) {
  const resolve = (linkId, depth = 0) => {
    if (depth > MAX_CHAIN) return null; // a loop of reroutes or bypassed nodes
    const l = idx.links.get(key(linkId));
    if (!l) return null;
    const src = idx.byId.get(key(l.origin));
    if (!src || typeof src.type !== 'string') return null;
    const follow = (inp) => (inp && inp.link != null ? resolve(inp.link, depth + 1) : null);
    if (idx.editorOnly.has(src)) {
      if (REROUTES.has(src.type)) return follow(Array.isArray(src.inputs) ? src.inputs[0] : null);
      if (src.type === GET_NODE) {
        const setter = idx.setters.get(firstWidgetValue(src));
        return setter ? follow(firstLinkedInput(setter)) : null;
      }
      if (src.type === PRIMITIVE_NODE) return primitiveValue(src);
      return null;
    }
    if (src.mode === MUTED) return null;
    if (src.mode === BYPASSED) return follow(bypassInput(src, l.oslot, l.type));
    return { node: src, slot: l.oslot };
  };
  return resolve;
}

// Resolved links of every node's inputs, computed once per node.
function makeInputResolver(resolve) {
  const resolved = new Map(); // node id -> [[input name, resolution]]
  return (n) => {
    const nk = key(n.id);
    if (resolved.has(nk)) return resolved.get(nk);
    const out = [];
    for (const inp of Array.isArray(n.inputs) ? n.inputs : []) {
      if (!inp || typeof inp !== 'object' || inp.link == null) continue;
      const r = resolve(inp.link);
      if (r) out.push([inp.name, r]);
    }
    resolved.set(nk, out);
    return out;
  };
}

function isEndNode(n) {
  if (END_NODE_CLASSES.includes(n.type)) return true;
  const feedsSomething =
    Array.isArray(n.outputs) && n.outputs.some((o) => o && Array.isArray(o.links) && o.links.length > 0);
  const hasInputs = Array.isArray(n.inputs) && n.inputs.length > 0;
  return !feedsSomething && hasInputs && !n.type.toLowerCase().includes('note');
}

// Every node that an end node needs, through the resolved links.
function findNeededNodes(idx, inputsOf) {
  const needed = new Set();
  const stack = [];
  const add = (n) => {
    const nk = key(n.id);
    if (!needed.has(nk)) {
      needed.add(nk);
      stack.push(n);
    }
  };
  for (const n of idx.nodes) {
    if (typeof n.type === 'string' && !isDisabled(n) && !idx.editorOnly.has(n) && isEndNode(n)) add(n);
  }
  while (stack.length) {
    for (const [, r] of inputsOf(stack.pop())) if (r.node) add(r.node);
  }
  return needed;
}

function widgetInputs(n, names, linked, inputs) {
  const wv = n.widgets_values;
  if (Array.isArray(wv)) {
    if (!names) return;
    names.forEach((name, i) => {
      if (name === null || wv[i] === undefined || linked.has(name)) return;
      inputs[name] = wv[i];
    });
  } else if (wv && typeof wv === 'object') {
    // Saved by name: every key, also widgets the node adds at run time.
    for (const [name, value] of Object.entries(wv)) {
      if (!linked.has(name) && value !== undefined) inputs[name] = value;
    }
  }
}

function buildApiNode(n, inputsOf, objectInfo) {
  const inputs = dict();
  const linked = new Set();
  const literals = [];
  for (const [name, r] of inputsOf(n)) {
    if (r.node) {
      inputs[name] = [String(r.node.id), r.slot];
      linked.add(name);
    } else {
      literals.push([name, r.value]);
    }
  }
  widgetInputs(n, widgetNamesFor(n.type, objectInfo), linked, inputs);
  if (n.promotedValues) {
    for (const [name, value] of Object.entries(n.promotedValues)) if (!linked.has(name)) inputs[name] = value;
  }
  for (const [name, value] of literals) inputs[name] = value;
  for (const [name, value] of requiredWidgetDefaults(objectInfo, n.type)) {
    if (!(name in inputs)) inputs[name] = structuredClone(value);
  }
  if (n.type === 'ImageScaleToTotalPixels' && inputs.resolution_steps === undefined) inputs.resolution_steps = 1;
  // Built without a prototype, handed on as a plain record: spreading defines own keys only.
  const apiNode = { inputs: { ...inputs }, class_type: n.type };
  if (n.properties && typeof n.properties === 'object') {
    apiNode._meta = { title: n.title || n.properties['Node name for S&R'] || n.type };
    if (n.properties.models !== undefined) apiNode.properties = { models: structuredClone(n.properties.models) };
  }
  return apiNode;
}

// Converts a UI-format workflow. objectInfo (ComfyUI's /object_info) lets classes
// outside the widget table keep their widget values and fills widgets newer than the file.
export function convertUiWorkflowToApiFormat(uiWorkflow, objectInfo = null) {
  if (!uiWorkflow || !Array.isArray(uiWorkflow.nodes)) throw new Error(INVALID_UI_WORKFLOW_MESSAGE);
  let wf = uiWorkflow;
  const subs = uiWorkflow.definitions && uiWorkflow.definitions.subgraphs;
  if (Array.isArray(subs) && subs.length > 0) {
    wf = flattenSubgraphs(uiWorkflow, objectInfo);
    log('サブグラフを展開しました。');
  }
  const idx = indexConversionGraph(wf, objectInfo);
  const inputsOf = makeInputResolver(makeResolver(idx));
  const needed = findNeededNodes(idx, inputsOf);

  const api = dict();
  for (const n of idx.nodes) {
    if (typeof n.type !== 'string') continue;
    if (isDisabled(n)) {
      log(`ℹ️ 無効/バイパスされたノードを除外しました: ${n.type} (ID: ${n.id}, mode: ${n.mode})`);
      continue;
    }
    // Reroutes and primitives are wires, not nodes: they leave no line.
    if (idx.editorOnly.has(n) && (REROUTES.has(n.type) || n.type === PRIMITIVE_NODE)) continue;
    if (!needed.has(key(n.id))) {
      log(`ℹ️ 実行に関係のないノードを除外しました: ${n.type} (ID: ${n.id})`);
      continue;
    }
    api[String(n.id)] = buildApiNode(n, inputsOf, objectInfo);
  }
  return { ...api };
}
