// UI-format (editor) workflow -> API-format graph that ComfyUI executes.
// Pure: no DOM, no network. Log lines go through a replaceable logger.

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
    'garment_photo_type', 'category', 'skip_cfg_last_n_steps', 'segmentation_free', 'steps', 'cfg',
    'seed', 'control_after_generate', 'keep_model_loaded', 'pose_source', 'parser_backend',
  ],
  FashnPoseKeypointsAdapter: ['single_person'],
  FashnMaskToLabelmap: ['category', 'mask_threshold', 'label_id_override'],
};

export const END_NODE_CLASSES = ['SaveImage', 'PreviewImage', 'SaveAnimatedWEBP', 'VHS_VideoCombine', 'SaveImageWebp'];

// Editor-only node classes: never sent to ComfyUI.
const REROUTE = 'Reroute';
const PRIMITIVE_NODE = 'PrimitiveNode';
const MUTED = 2;
const BYPASSED = 4;
const SUBGRAPH_INPUT = -10;
const SUBGRAPH_OUTPUT = -20;
const MAX_PASSES = 10;
const MAX_CHAIN = 1000;
const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const WIDGET_TYPES = new Set(['INT', 'FLOAT', 'STRING', 'BOOLEAN', 'COMBO']);

// Links come as [id, origin, originSlot, target, targetSlot, type] or as objects.
function normLink(l) {
  if (Array.isArray(l)) {
    if (l.length < 5) return null;
    return { id: l[0], origin: l[1], oslot: l[2], target: l[3], tslot: l[4], type: l[5] };
  }
  if (l && typeof l === 'object' && l.id !== undefined) {
    return { id: l.id, origin: l.origin_id, oslot: l.origin_slot, target: l.target_id, tslot: l.target_slot, type: l.type };
  }
  return null;
}
// Map key of an id: numbers as they are, numeric texts as numbers ("107" and 107 meet).
function key(v) {
  if (typeof v === 'number') return v;
  if (typeof v === 'string' && v !== '' && !Number.isNaN(Number(v))) return Number(v);
  return v;
}
const linkToArray = (l) => [l.id, l.origin, l.oslot, l.target, l.tslot, l.type];

function numOr0(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

function copyNode(n) {
  const c = { ...n };
  if (Array.isArray(n.inputs)) c.inputs = n.inputs.map((i) => ({ ...i }));
  if (Array.isArray(n.outputs)) {
    c.outputs = n.outputs.map((o) => ({ ...o, links: Array.isArray(o.links) ? o.links.slice() : o.links }));
  }
  if (Array.isArray(n.widgets_values)) c.widgets_values = n.widgets_values.slice();
  if (n.promotedValues) c.promotedValues = { ...n.promotedValues };
  return c;
}

function isActiveHost(node, defs) {
  return typeof node.type === 'string' && UUID_RE.test(node.type) && defs.has(node.type)
    && node.mode !== MUTED && node.mode !== BYPASSED;
}

function maxLinkIdEverywhere(graph, defs) {
  let max = numOr0(graph.last_link_id);
  const scan = (links) => {
    if (!Array.isArray(links)) return;
    for (const raw of links) {
      const id = Array.isArray(raw) ? raw[0] : raw && raw.id;
      const v = numOr0(id);
      if (v > max) max = v;
    }
  };
  scan(graph.links);
  for (const d of defs.values()) scan(d.links);
  return max;
}

function maxNodeId(graph) {
  let max = numOr0(graph.last_node_id);
  for (const n of graph.nodes) if (n && numOr0(n.id) > max) max = numOr0(n.id);
  return max;
}

// Expands placed subgraphs into plain nodes. Never changes its argument.
export function flattenSubgraphs(uiWorkflow) {
  const graph = { ...uiWorkflow };
  // Top-level nodes are copied only when they change (rare); expanded ones always are.
  graph.nodes = (uiWorkflow.nodes || []).slice();
  const owned = new WeakSet();
  const skipLogged = new Set();
  graph.links = Array.isArray(uiWorkflow.links) ? uiWorkflow.links.map(normLink).filter(Boolean).map(linkToArray) : [];
  const defs = new Map();
  const list = uiWorkflow.definitions && Array.isArray(uiWorkflow.definitions.subgraphs) ? uiWorkflow.definitions.subgraphs : [];
  for (const d of list) if (d && d.id !== undefined) defs.set(d.id, d);
  delete graph.definitions;
  if (defs.size === 0) return graph;

  for (let pass = 1; pass <= MAX_PASSES; pass++) {
    const hosts = graph.nodes.filter((n) => n && (isActiveHost(n, defs) || (
      typeof n.type === 'string' && defs.has(n.type) && UUID_RE.test(n.type) && (n.mode === MUTED || n.mode === BYPASSED) && !skipLogged.has(n))));
    if (!hosts.some((n) => isActiveHost(n, defs))) {
      for (const n of hosts) logSkippedHost(n);
      break;
    }
    log(`ℹ️ サブグラフ展開ループ開始: イテレーション ${pass} (展開対象: ${hosts.length}件)`);
    // Fresh ids must stay clear of every id in use, whatever the counters claim.
    let nextLink = maxLinkIdEverywhere(graph, defs) + 1;
    let nextNode = maxNodeId(graph) + 1;
    const topLinks = new Map();
    const linksFrom = new Map(); // origin node id -> top links leaving it
    for (const l of graph.links) {
      topLinks.set(key(l[0]), l);
      const o = key(l[1]);
      const bucket = linksFrom.get(o);
      if (bucket) bucket.push(l);
      else linksFrom.set(o, [l]);
    }
    const removed = new Set();
    const added = [];
    const nodeById = new Map();
    for (const n of graph.nodes) if (n) nodeById.set(key(n.id), n);

    for (const host of hosts) {
      if (!isActiveHost(host, defs)) {
        logSkippedHost(host);
        continue;
      }
      const def = defs.get(host.type);
      if (!Array.isArray(def.nodes)) continue;
      log(`🔄 サブグラフを展開中: "${def.name}" (ノードID: ${host.id})`);
      removed.add(key(host.id));
      const idMap = new Map();
      for (const inner of def.nodes) if (inner) idMap.set(key(inner.id), nextNode++);
      const hostInputs = new Map();
      for (const inp of host.inputs || []) if (inp && inp.name !== undefined) hostInputs.set(inp.name, inp);
      const hostOut = new Map(); // host output slot -> top links leaving it (taken before rewiring)
      for (const l of linksFrom.get(key(host.id)) || []) {
        if (key(l[1]) !== key(host.id)) continue;
        const k = key(l[2]);
        if (!hostOut.has(k)) hostOut.set(k, []);
        hostOut.get(k).push(l);
      }
      const replace = new Map(); // inner link id -> new top link id, or null when cut
      const unconnectedTargets = new Map(); // subgraph input name -> [[new node id, input slot]]
      const innerById = new Map();
      for (const inner of def.nodes) if (inner) innerById.set(key(inner.id), inner);
      const innerLinks = Array.isArray(def.links) ? def.links.map(normLink).filter(Boolean) : [];
      const innerOriginNew = new Map(); // for -10 -> inner links fed from outside: which top links feed
      for (const l of innerLinks) {
        const lid = key(l.id);
        if (l.origin === SUBGRAPH_INPUT && l.target === SUBGRAPH_OUTPUT) {
          // A subgraph input wired straight to an output.
          const defIn = (def.inputs || [])[l.oslot];
          const hostIn = defIn && hostInputs.get(defIn.name);
          const feed = hostIn && hostIn.link != null ? topLinks.get(key(hostIn.link)) : null;
          for (const out of hostOut.get(key(l.tslot)) || []) {
            if (!feed) continue;
            out[1] = feed[1];
            out[2] = feed[2];
            const bucket = linksFrom.get(key(feed[1]));
            if (bucket) bucket.push(out);
            else linksFrom.set(key(feed[1]), [out]);
          }
          replace.set(lid, null);
          continue;
        }
        if (l.origin === SUBGRAPH_INPUT) {
          const defIn = (def.inputs || [])[l.oslot];
          const target = idMap.get(key(l.target));
          if (!defIn || target === undefined) { replace.set(lid, null); continue; }
          const hostIn = hostInputs.get(defIn.name);
          const top = hostIn && hostIn.link != null ? topLinks.get(key(hostIn.link)) : null;
          if (top) {
            let useId;
            if (!innerOriginNew.has(defIn.name)) {
              innerOriginNew.set(defIn.name, top);
              top[3] = target;
              top[4] = l.tslot;
              useId = top[0];
            } else {
              // One subgraph input feeding several inner nodes: one top link each.
              const copy = [nextLink++, top[1], top[2], target, l.tslot, top[5]];
              graph.links.push(copy);
              topLinks.set(key(copy[0]), copy);
              let origin = nodeById.get(key(top[1]));
              if (origin && !owned.has(origin)) {
                const copy2 = copyNode(origin);
                owned.add(copy2);
                graph.nodes[graph.nodes.indexOf(origin)] = copy2;
                nodeById.set(key(top[1]), copy2);
                origin = copy2;
              }
              const out = origin && Array.isArray(origin.outputs) ? origin.outputs[top[2]] : null;
              if (out && Array.isArray(out.links)) out.links.push(copy[0]);
              useId = copy[0];
            }
            replace.set(lid, useId);
          } else {
            replace.set(lid, null);
            if (!unconnectedTargets.has(defIn.name)) unconnectedTargets.set(defIn.name, []);
            unconnectedTargets.get(defIn.name).push([target, l.tslot]);
          }
          continue;
        }
        if (l.target === SUBGRAPH_OUTPUT) {
          const origin = idMap.get(key(l.origin));
          if (origin === undefined) { replace.set(lid, null); continue; }
          const outs = hostOut.get(key(l.tslot)) || [];
          for (const out of outs) { out[1] = origin; out[2] = l.oslot; }
          replace.set(lid, outs.length ? outs[0][0] : null);
          continue;
        }
        const o = idMap.get(key(l.origin));
        const t = idMap.get(key(l.target));
        if (o === undefined || t === undefined) { replace.set(lid, null); continue; }
        const nl = [nextLink++, o, l.oslot, t, l.tslot, l.type];
        graph.links.push(nl);
        topLinks.set(key(nl[0]), nl);
        replace.set(lid, nl[0]);
      }

      const copies = new Map();
      const copyByNewId = new Map();
      for (const inner of def.nodes) {
        if (!inner) continue;
        const c = copyNode(inner);
        owned.add(c);
        c.id = idMap.get(key(inner.id));
        if (Array.isArray(c.inputs)) {
          for (const inp of c.inputs) {
            if (inp.link == null) continue;
            const r = replace.get(key(inp.link));
            inp.link = r === undefined ? null : r;
          }
        }
        if (Array.isArray(c.outputs)) {
          for (const out of c.outputs) {
            if (!Array.isArray(out.links)) continue;
            // Cut links keep their old id: the node still counts as feeding something.
            out.links = out.links.map((id) => {
              const r = replace.get(key(id));
              return r == null ? id : r;
            });
          }
        }
        copies.set(key(inner.id), c);
        copyByNewId.set(c.id, c);
        added.push(c);
      }

      // Promoted widget values of this host go into its own copies.
      const promoteInput = (name, value) => {
        const hostIn = hostInputs.get(name);
        if (hostIn && hostIn.link != null && topLinks.has(key(hostIn.link))) return;
        for (const [nid, slot] of unconnectedTargets.get(name) || []) {
          const c = copyByNewId.get(nid);
          const inName = c && Array.isArray(c.inputs) && c.inputs[slot] ? c.inputs[slot].name : undefined;
          if (inName === undefined) continue;
          c.promotedValues = { ...(c.promotedValues || {}), [inName]: value };
        }
      };
      const proxies = host.properties && Array.isArray(host.properties.proxyWidgets) ? host.properties.proxyWidgets : null;
      const hv = host.widgets_values;
      if (proxies && Array.isArray(hv) && hv.length > 0) {
        proxies.forEach((entry, i) => {
          if (!Array.isArray(entry) || entry.length < 2) return;
          const value = hv[i];
          if (value === undefined) return;
          const [nid, wname] = entry;
          if (key(nid) === -1) {
            promoteInput(wname, value);
            return;
          }
          const c = copies.get(key(nid));
          if (!c) return;
          log(`  プロキシウィジェット注入: ノード ${nid}→${c.id} "${wname}" = ${String(value).slice(0, 50)}`);
          c.promotedValues = { ...(c.promotedValues || {}), [wname]: value };
        });
      }
      // Values promoted into this host from its parent win over its own.
      if (host.promotedValues) {
        for (const [name, value] of Object.entries(host.promotedValues)) promoteInput(name, value);
      }
    }

    graph.nodes = graph.nodes.filter((n) => !(n && removed.has(key(n.id)))).concat(added);
    graph.links = graph.links.filter((l) => !removed.has(key(l[1])) && !removed.has(key(l[3])));
    graph.last_node_id = nextNode;
    graph.last_link_id = nextLink;
  }
  return graph;

  function logSkippedHost(n) {
    if (skipLogged.has(n)) return;
    skipLogged.add(n);
    log(`ℹ️ 無効なサブグラフノードをスキップ: ${n.type} (ID: ${n.id})`);
  }
}

// Widget names of a class as the editor lays them out, from /object_info.
// Entries are names or null for an editor-only value (control_after_generate).
const widgetLayoutCache = new WeakMap();
function widgetLayoutFromObjectInfo(objectInfo, cls) {
  if (!objectInfo || typeof objectInfo !== 'object') return null;
  const info = objectInfo[cls];
  if (!info || typeof info !== 'object' || !info.input) return null;
  let perInfo = widgetLayoutCache.get(objectInfo);
  if (!perInfo) { perInfo = new Map(); widgetLayoutCache.set(objectInfo, perInfo); }
  if (perInfo.has(cls)) return perInfo.get(cls);
  const layout = [];
  for (const group of ['required', 'optional']) {
    const specs = info.input[group];
    if (!specs || typeof specs !== 'object') continue;
    const order = info.input_order && Array.isArray(info.input_order[group]) ? info.input_order[group] : Object.keys(specs);
    for (const name of order) {
      const spec = specs[name];
      if (!Array.isArray(spec)) continue;
      const type = spec[0];
      const opts = spec[1] && typeof spec[1] === 'object' ? spec[1] : {};
      const isWidget = Array.isArray(type) || WIDGET_TYPES.has(type);
      if (!isWidget || opts.forceInput) continue;
      layout.push(name);
      if (type === 'INT' && (opts.control_after_generate || name === 'seed' || name === 'noise_seed')) layout.push(null);
    }
  }
  perInfo.set(cls, layout);
  return layout;
}

function widgetNamesFor(cls, objectInfo) {
  if (Object.prototype.hasOwnProperty.call(widgetMapping, cls)) return widgetMapping[cls];
  return widgetLayoutFromObjectInfo(objectInfo, cls);
}

// Converts a UI-format workflow. objectInfo (ComfyUI's /object_info) lets classes
// outside the widget table keep their widget values.
export function convertUiWorkflowToApiFormat(uiWorkflow, objectInfo = null) {
  if (!uiWorkflow || !Array.isArray(uiWorkflow.nodes)) throw new Error(INVALID_UI_WORKFLOW_MESSAGE);
  let wf = uiWorkflow;
  const subs = uiWorkflow.definitions && uiWorkflow.definitions.subgraphs;
  if (Array.isArray(subs) && subs.length > 0) {
    wf = flattenSubgraphs(uiWorkflow);
    log('サブグラフを展開しました。');
  }

  const links = new Map();
  if (Array.isArray(wf.links)) {
    for (const raw of wf.links) {
      const l = normLink(raw);
      if (l) links.set(key(l.id), l);
    }
  }
  const nodes = wf.nodes.filter((n) => n && typeof n === 'object');
  const byId = new Map();
  for (const n of nodes) byId.set(key(n.id), n);

  // Follows a link to the node that really produces the value: through reroutes
  // and bypassed nodes; an editor primitive yields its value; a muted node nothing.
  const resolve = (linkId, depth = 0) => {
    if (depth > MAX_CHAIN) return null; // a loop of reroutes or bypassed nodes
    const l = links.get(key(linkId));
    if (!l) return null;
    const src = byId.get(key(l.origin));
    if (!src || typeof src.type !== 'string') return null;
    if (src.type === REROUTE) {
      const inp = Array.isArray(src.inputs) ? src.inputs[0] : null;
      return inp && inp.link != null ? resolve(inp.link, depth + 1) : null;
    }
    if (src.mode === MUTED) return null;
    if (src.mode === BYPASSED) {
      const outType = (Array.isArray(src.outputs) && src.outputs[l.oslot] && src.outputs[l.oslot].type) || l.type;
      const ins = Array.isArray(src.inputs) ? src.inputs : [];
      let pick = ins[l.oslot] && ins[l.oslot].type === outType ? ins[l.oslot] : null;
      if (!pick) pick = ins.find((i) => i && i.type === outType) || null;
      return pick && pick.link != null ? resolve(pick.link, depth + 1) : null;
    }
    if (src.type === PRIMITIVE_NODE) {
      let value = src.promotedValues && 'value' in src.promotedValues ? src.promotedValues.value : undefined;
      if (value === undefined) {
        const wv = src.widgets_values;
        value = Array.isArray(wv) ? wv[0] : wv && typeof wv === 'object' ? wv.value : undefined;
      }
      return value === undefined ? null : { value };
    }
    return { node: src, slot: l.oslot };
  };

  const isVirtual = (n) => n.type === REROUTE || n.type === PRIMITIVE_NODE;
  const isRunnable = (n) => typeof n.type === 'string' && n.mode !== MUTED && n.mode !== BYPASSED && !isVirtual(n);

  const resolved = new Map(); // node id -> [[input name, resolution]]
  const resolvedFor = (n) => {
    const nk = key(n.id);
    if (resolved.has(nk)) return resolved.get(nk);
    const out = [];
    for (const inp of Array.isArray(n.inputs) ? n.inputs : []) {
      if (!inp || inp.link == null) continue;
      const r = resolve(inp.link);
      if (r) out.push([inp.name, r]);
    }
    resolved.set(nk, out);
    return out;
  };

  const needed = new Set();
  const stack = [];
  for (const n of nodes) {
    if (!isRunnable(n)) continue;
    const isOutputClass = END_NODE_CLASSES.includes(n.type);
    const feedsNothing = !(Array.isArray(n.outputs) && n.outputs.some((o) => o && Array.isArray(o.links) && o.links.length > 0));
    const hasInputs = Array.isArray(n.inputs) && n.inputs.length > 0;
    if (isOutputClass || (feedsNothing && hasInputs && !n.type.toLowerCase().includes('note'))) {
      const nk = key(n.id);
      if (!needed.has(nk)) { needed.add(nk); stack.push(n); }
    }
  }
  while (stack.length) {
    const n = stack.pop();
    for (const [, r] of resolvedFor(n)) {
      if (!r.node) continue;
      const nk = key(r.node.id);
      if (!needed.has(nk)) { needed.add(nk); stack.push(r.node); }
    }
  }

  const api = {};
  for (const n of nodes) {
    if (typeof n.type !== 'string') continue;
    if (n.mode === MUTED || n.mode === BYPASSED) {
      log(`ℹ️ 無効/バイパスされたノードを除外しました: ${n.type} (ID: ${n.id}, mode: ${n.mode})`);
      continue;
    }
    if (isVirtual(n)) continue;
    if (!needed.has(key(n.id))) {
      log(`ℹ️ 実行に関係のないノードを除外しました: ${n.type} (ID: ${n.id})`);
      continue;
    }
    const inputs = {};
    const linked = new Set();
    const literals = [];
    for (const [name, r] of resolvedFor(n)) {
      if (r.node) {
        inputs[name] = [String(r.node.id), r.slot];
        linked.add(name);
      } else {
        literals.push([name, r.value]);
      }
    }
    const names = widgetNamesFor(n.type, objectInfo);
    const wv = n.widgets_values;
    if (names && Array.isArray(wv)) {
      names.forEach((name, i) => {
        if (name === null || wv[i] === undefined || linked.has(name)) return;
        inputs[name] = wv[i];
      });
    } else if (names && wv && typeof wv === 'object') {
      for (const name of names) {
        if (name === null || linked.has(name) || !Object.prototype.hasOwnProperty.call(wv, name)) continue;
        if (wv[name] !== undefined) inputs[name] = wv[name];
      }
    }
    if (n.promotedValues) {
      for (const [name, value] of Object.entries(n.promotedValues)) if (!linked.has(name)) inputs[name] = value;
    }
    for (const [name, value] of literals) inputs[name] = value;
    if (n.type === 'ImageScaleToTotalPixels' && inputs.resolution_steps === undefined) inputs.resolution_steps = 1;
    const apiNode = { inputs, class_type: n.type };
    if (n.properties && typeof n.properties === 'object') {
      apiNode._meta = { title: n.title || n.properties['Node name for S&R'] || n.type };
      if (n.properties.models !== undefined) apiNode.properties = { models: structuredClone(n.properties.models) };
    }
    api[String(n.id)] = apiNode;
  }
  return api;
}
