// A scriptable stand-in for the global fetch used by page tests.
export function installFetch(handler) {
  const calls = [];
  globalThis.fetch = async (url, init = {}) => {
    const call = { url: String(url), method: (init.method || 'GET').toUpperCase(), init, body: init.body };
    calls.push(call);
    return handler(call, calls.length);
  };
  return calls;
}

export function jsonResponse(value, status = 200) {
  return new Response(JSON.stringify(value), { status, headers: { 'content-type': 'application/json' } });
}

export function textResponse(text, status = 200, type = 'text/plain') {
  return new Response(text, { status, headers: { 'content-type': type } });
}

export function refused() {
  return Promise.reject(new TypeError('fetch failed'));
}

// A peer that accepts the request and never answers; only an abort ends it.
export function hanging(call) {
  return new Promise((_, reject) => {
    const signal = call.init.signal;
    if (signal) signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
  });
}

export const bodyOf = (call) => (call.body === undefined ? undefined : JSON.parse(call.body));
