// Controlled clock for page tests: replaces the global timer functions and
// runs due timers in order while letting pending promise work settle between.
const realSetImmediate = globalThis.setImmediate;

export async function settle(rounds = 30) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => realSetImmediate(r));
}

export function installFakeTimers() {
  const real = {
    setTimeout: globalThis.setTimeout,
    clearTimeout: globalThis.clearTimeout,
    setInterval: globalThis.setInterval,
    clearInterval: globalThis.clearInterval,
  };
  let now = 0;
  let seq = 0;
  const timers = new Map();
  const add = (fn, ms, args, interval) => {
    const id = ++seq;
    timers.set(id, { fn, at: now + Math.max(0, Number(ms) || 0), args, interval });
    return id;
  };
  globalThis.setTimeout = (fn, ms, ...args) => add(fn, ms, args, null);
  globalThis.setInterval = (fn, ms, ...args) => add(fn, ms, args, Math.max(1, Number(ms) || 0));
  globalThis.clearTimeout = (id) => timers.delete(id);
  globalThis.clearInterval = (id) => timers.delete(id);

  const nextDue = (end) => {
    let best = null;
    for (const [id, t] of timers) if (t.at <= end && (!best || t.at < best[1].at)) best = [id, t];
    return best;
  };

  return {
    get now() {
      return now;
    },
    pending: () => timers.size,
    intervals: () => [...timers.values()].filter((t) => t.interval !== null).length,
    async advance(ms) {
      const end = now + ms;
      await settle();
      for (let due = nextDue(end); due; due = nextDue(end)) {
        const [id, t] = due;
        now = t.at;
        if (t.interval !== null) t.at += t.interval;
        else timers.delete(id);
        t.fn(...t.args);
        await settle();
      }
      now = end;
      await settle();
    },
    uninstall() {
      Object.assign(globalThis, real);
    },
  };
}
