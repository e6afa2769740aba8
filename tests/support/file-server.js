// A loopback file server for download tests: HEAD and byte ranges like a model
// host, and a gate that holds every body of a file half-way until the test
// releases it, so a test sees a download running without timing it.
import http from 'node:http';

export async function startFileServer(files) {
  const gates = new Map(); // path -> { promise, release }
  const server = http.createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const body = files[path];
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    const size = body.length;
    if (req.method === 'HEAD') {
      res.writeHead(200, { 'Content-Length': size, 'Accept-Ranges': 'bytes' }).end();
      return;
    }
    let start = 0;
    let end = size - 1;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    if (range) {
      start = Number(range[1]);
      end = range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
      res.writeHead(206, {
        'Content-Length': end - start + 1,
        'Content-Range': `bytes ${start}-${end}/${size}`,
        'Accept-Ranges': 'bytes',
      });
    } else {
      res.writeHead(200, { 'Content-Length': size, 'Accept-Ranges': 'bytes' });
    }
    const gate = gates.get(path);
    if (gate && end > start) {
      const half = start + Math.floor((end - start + 1) / 2);
      res.write(body.subarray(start, half));
      await gate.promise;
      res.end(body.subarray(half, end + 1));
    } else {
      res.end(body.subarray(start, end + 1));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: (path) => `http://127.0.0.1:${port}${path}`,
    // Bodies of `path` stop half-way until the returned function is called.
    hold(path) {
      let release;
      const promise = new Promise((r) => (release = r));
      gates.set(path, { promise, release });
      return () => {
        gates.delete(path);
        release();
      };
    },
    stop: () =>
      new Promise((resolve) => {
        for (const gate of gates.values()) gate.release();
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
