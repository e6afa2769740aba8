"""A file server for download tests that can misbehave on request.

Run with /usr/bin/python3 (standard library only). It binds 127.0.0.1 on the
port given by --port (0 picks a free one) and prints the port on the first line
of standard output.

Files are made up: GET /f/<name> serves `size` bytes whose byte i is
pattern(seed)[i % 65521]. The size and seed come from the query (size=, seed=)
unless /_set changed them for that name ("the file changed on the server").

Faults, as query parameters of /f/<name>:
  noranges=1     Range is ignored: every GET answers 200 with the whole file, no Accept-Ranges
  nohead=1       HEAD answers 405
  headlen=0      HEAD answers Content-Length: 0; headlen=none leaves it out
  nolen=1        a 200 answer has no Content-Length (the body ends when the connection closes)
  noaccept=1     HEAD has no Accept-Ranges (ranges still work)
  range200=1     a range not starting at 0 answers 200 with the whole file
  badcr=1        206 whose Content-Range starts one byte later than asked
  overlong=1     206 that carries 4096 bytes more than asked
  short=N        206 bodies end cleanly after at most N bytes (Content-Range says so)
  dropafter=K    a ranged GET sends K bytes of its body, then the connection is cut
  dropcount=N    only the first N such GETs are cut (default: every one)
  fail=N         the first N ranged GETs (not the 0-0 probe) answer `failstatus` (500)
  rangestatus=S  every ranged GET (not the probe) answers status S
  stallafter=K   a ranged GET sends K bytes and then stalls until the client goes away
  redirect=N     N hops of 302 (each with a body of its own) before the file
  rate=B         at most B bytes per second per connection
  etag=0         no ETag / Last-Modified validators
Counters are kept per full request path, so every test uses its own file name.

Control: GET /_set?name=<name>&size=N&seed=S changes a file, and
/_set?name=<name>&faults=<query> sets faults for it that its address does not show
(faults= empty clears them), so one address can misbehave in one run and not the
next. Fault counters then count per address and fault set. GET /_log answers
the request log as JSON lines {method, path, range, if_range}; GET /_clear
empties it.
"""

import argparse
import json
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PERIOD = 65521
_patterns = {}
_lock = threading.Lock()
_counters = {}
_overrides = {}
_faults = {}
_log = []


def pattern(seed):
    with _lock:
        p = _patterns.get(seed)
        if p is None:
            p = bytes(((j * 131 + seed * 7 + (j >> 8)) % 251) for j in range(PERIOD))
            _patterns[seed] = p
        return p


def content(seed, start, end):
    """Bytes start..end inclusive of the file with this seed."""
    p = pattern(seed)
    out = bytearray()
    i = start
    while i <= end:
        off = i % PERIOD
        take = min(PERIOD - off, end - i + 1)
        out += p[off : off + take]
        i += take
    return bytes(out)


def bump(key):
    with _lock:
        _counters[key] = _counters.get(key, 0) + 1
        return _counters[key]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # -- helpers --
    def params(self):
        u = urllib.parse.urlsplit(self.path)
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(u.query, keep_blank_values=True).items()}
        if u.path.startswith("/f/"):
            with _lock:
                q.update(_faults.get(u.path[len("/f/") :], {}))
        return u.path, q

    def file_of(self, path, q):
        name = path[len("/f/") :]
        size = int(q.get("size", "1000"))
        seed = int(q.get("seed", "1"))
        with _lock:
            if name in _overrides:
                size, seed = _overrides[name]
        return size, seed

    def validators(self, q, size, seed):
        if q.get("etag") == "0":
            return None
        return '"%d-%d"' % (size, seed)

    def send_plain(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

    def stream(self, seed, start, end, q, cut_after=None, stall_after=None):
        rate = int(q.get("rate", "0"))
        sent = 0
        pos = start
        t0 = time.monotonic()
        chunk = 65536
        while pos <= end:
            n = min(chunk, end - pos + 1)
            if cut_after is not None and sent + n > cut_after:
                n = cut_after - sent
            if stall_after is not None and sent + n > stall_after:
                n = stall_after - sent
            if n > 0:
                self.wfile.write(content(seed, pos, pos + n - 1))
                self.wfile.flush()
                sent += n
                pos += n
            if cut_after is not None and sent >= cut_after:
                self.cut()
                return
            if stall_after is not None and sent >= stall_after:
                self.stall()
                return
            if rate > 0:
                due = t0 + sent / rate
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)

    def cut(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def stall(self):
        self.close_connection = True
        self.connection.settimeout(0.2)
        while True:
            try:
                if self.connection.recv(1) == b"":
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    # -- methods --
    def do_HEAD(self):
        self.handle_file(head=True)

    def do_GET(self):
        path, q = self.params()
        if path == "/_set":
            with _lock:
                if "size" in q:
                    _overrides[q["name"]] = (int(q["size"]), int(q.get("seed", "1")))
                if "faults" in q:
                    _faults[q["name"]] = {k: v[-1] for k, v in urllib.parse.parse_qs(q["faults"]).items()}
            return self.send_plain(200, b"ok")
        if path == "/_log":
            with _lock:
                body = "".join(json.dumps(e) + "\n" for e in _log).encode()
            return self.send_plain(200, body)
        if path == "/_clear":
            with _lock:
                _log.clear()
            return self.send_plain(200, b"ok")
        self.handle_file(head=False)

    def handle_file(self, head):
        path, q = self.params()
        rng = self.headers.get("Range")
        with _lock:
            _log.append(
                {
                    "method": self.command,
                    "path": path,
                    "range": rng,
                    "if_range": self.headers.get("If-Range"),
                }
            )
        if not path.startswith("/f/"):
            return self.send_plain(404, b"not found")
        hops = int(q.get("redirect", "0"))
        hop = int(q.get("hop", "0"))
        if hop < hops:
            q2 = dict(q)
            q2["hop"] = str(hop + 1)
            loc = path + "?" + urllib.parse.urlencode(q2)
            return self.send_plain(302, b"moved along" * 7, [("Location", loc)])
        size, seed = self.file_of(path, q)
        tag = self.validators(q, size, seed)
        vheaders = [("ETag", tag), ("Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT")] if tag else []
        noranges = q.get("noranges") == "1"

        if head:
            if q.get("nohead") == "1":
                return self.send_plain(405, b"")
            self.send_response(200)
            hl = q.get("headlen")
            if hl != "none":
                self.send_header("Content-Length", "0" if hl == "0" else str(size))
            if not noranges and q.get("noaccept") != "1":
                self.send_header("Accept-Ranges", "bytes")
            for k, v in vheaders:
                self.send_header(k, v)
            self.end_headers()
            return

        probe = rng == "bytes=0-0"
        key = self.path + "|" + json.dumps(sorted(q.items()))

        def cut_point():
            if "dropafter" not in q or probe:
                return None
            limit = int(q.get("dropcount", "0"))
            n = bump(key + "#drop")
            return int(q["dropafter"]) if limit == 0 or n <= limit else None

        def whole():
            self.send_response(200)
            if q.get("nolen") == "1":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(size))
            for k, v in vheaders:
                self.send_header(k, v)
            self.end_headers()
            try:
                self.stream(seed, 0, size - 1, q, cut_after=cut_point())
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

        if noranges or not rng or not rng.startswith("bytes="):
            return whole()
        a, _, b = rng[len("bytes=") :].partition("-")
        start = int(a)
        end = min(int(b) if b else size - 1, size - 1)
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range != tag:
            return whole()
        if not probe:
            n = bump(key + "#get")
            if "fail" in q and n <= int(q["fail"]):
                return self.send_plain(int(q.get("failstatus", "500")), b"server trouble")
            if "rangestatus" in q:
                return self.send_plain(int(q["rangestatus"]), b"no")
            if q.get("range200") == "1" and start > 0:
                return whole()
        if start >= size:
            return self.send_plain(416, b"", [("Content-Range", "bytes */%d" % size)])
        if "short" in q and not probe:
            end = min(end, start + int(q["short"]) - 1)
        body_start, body_end = start, end
        if q.get("badcr") == "1" and not probe:
            body_start = start + 1
        if q.get("overlong") == "1" and not probe:
            body_end = min(end + 4096, size - 1)
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (body_start, body_end, size))
        self.send_header("Content-Length", str(body_end - body_start + 1))
        for k, v in vheaders:
            self.send_header(k, v)
        self.end_headers()
        if probe:
            self.wfile.write(content(seed, 0, 0))
            return
        cut = cut_point()
        stall = int(q["stallafter"]) if "stallafter" in q else None
        try:
            self.stream(seed, body_start, body_end, q, cut_after=cut, stall_after=stall)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that hangs up mid-answer is what these tests do on purpose.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    srv = Server(("127.0.0.1", args.port), Handler)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
