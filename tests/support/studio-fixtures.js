// Shared fixture access and tiny UI-graph builders for the studio tests.
import fs from 'node:fs';

const FIXTURES = new URL('../../../shared/fixtures/', import.meta.url);

export function readFixture(name) {
  return JSON.parse(fs.readFileSync(new URL(`workflows/${name}`, FIXTURES), 'utf8'));
}

export function fixtureNames() {
  return fs
    .readdirSync(new URL('workflows/', FIXTURES))
    .filter((f) => f.endsWith('.json'))
    .sort();
}

let objectInfoCache = null;
export function readObjectInfo() {
  if (!objectInfoCache) objectInfoCache = JSON.parse(fs.readFileSync(new URL('object_info.json', FIXTURES), 'utf8'));
  return objectInfoCache;
}

// n(id, type, { in: [[name, link, type, isWidget]], out: [[type, [linkIds]]], wv, mode, title, props })
export function n(id, type, o = {}) {
  const node = { id, type, mode: o.mode ?? 0 };
  node.inputs = (o.in || []).map(([name, link, t, widget]) => ({
    name,
    link: link ?? null,
    type: t || '*',
    ...(widget ? { widget: { name } } : {}),
  }));
  node.outputs = (o.out || []).map(([t, links]) => ({ type: t, links: links || [] }));
  if (o.wv !== undefined) node.widgets_values = o.wv;
  if (o.title !== undefined) node.title = o.title;
  if (o.props !== undefined) node.properties = o.props;
  return node;
}

// Builds a UI graph; links as [id, origin, originSlot, target, targetSlot, type].
export function ui(nodes, links = [], extra = {}) {
  return {
    last_node_id: Math.max(0, ...nodes.map((x) => x.id)),
    last_link_id: Math.max(0, ...links.map((l) => l[0])),
    nodes,
    links,
    ...extra,
  };
}
