"""Shared pieces of the server tests: app.py in-process on a free port, and a
small stand-in ComfyUI (standard library only, so the tests run under any
python3)."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid
import functools
from http.server import BaseHTTPRequestHandler, SimpleHTTPRequestHandler, ThreadingHTTPServer

SERVER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(SERVER_DIR)
FAKE_COMFY = os.path.join(ROOT, "tests", "fakes", "fake_comfyui.py")
OBJECT_INFO = os.path.join(os.path.dirname(ROOT), "shared", "fixtures", "object_info.json")
if SERVER_DIR not in sys.path:
    sys.path.insert(0, SERVER_DIR)

import app  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24
# shutdown() waits for serve_forever's next look at its flag: by default up to half a
# second per server, which added up to most of many tests' time.
QUICK_STOP = {"poll_interval": 0.02}


def call(base, path, body=None, method=None, headers=None):
    """(status, headers, parsed JSON or text) of one request."""
    data = None
    hdrs = dict(headers or {})
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
        hdrs.setdefault("Content-Type", "application/json")
    req = urllib.request.Request(
        base + path, data=data, method=method or ("POST" if data is not None else "GET"), headers=hdrs
    )
    try:
        resp = urllib.request.urlopen(req, timeout=20)
    except urllib.error.HTTPError as e:
        resp = e
    with resp:
        raw = resp.read()
        status = getattr(resp, "status", None) or resp.code
        try:
            parsed = json.loads(raw.decode("utf-8"))
        except ValueError:
            parsed = raw.decode("utf-8", "replace")
        return status, resp.headers, parsed


class AppCase:
    """Mixin: app.py on 127.0.0.1:<free port> with temporary folders."""

    def start_app(self):
        self.tmp = tempfile.mkdtemp(prefix="kq7-test-")
        self.state = os.path.join(self.tmp, ".kq7-studio")
        self.public = os.path.join(self.tmp, "public")
        self.workflows = os.path.join(self.tmp, "workflows")
        for d in (self.state, self.public, self.workflows):
            os.makedirs(d)
        with open(os.path.join(self.public, "index.html"), "w", encoding="utf-8") as f:
            f.write("<!doctype html><title>studio</title>")
        with open(os.path.join(self.workflows, "13_画像生成.json"), "w", encoding="utf-8") as f:
            json.dump({"1": {"class_type": "SaveImage", "inputs": {}}}, f)
        self.server = app.AppServer(("127.0.0.1", 0), self.workflows, self.public, self.state)
        self.server.comfy_port = 9  # nothing listens there unless a test says so
        threading.Thread(target=self.server.serve_forever, kwargs=QUICK_STOP, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.addCleanup(self.stop_app)

    def stop_app(self):
        self.server.batch.stop()
        self.server.batch.wait(10)
        self.server.comfy.stop()
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def call(self, path, body=None, **kw):
        return call(self.base, path, body, **kw)

    def start_app_with_stub_comfy(self):
        """app.py as above, following a StubComfy."""
        self.start_app()
        self.comfy = StubComfy()
        self.addCleanup(self.comfy.close)
        self.server.comfy_port = self.comfy.port


class FakeComfyCase:
    """Mixin: the fake ComfyUI in a process of its own, in a temporary folder."""

    def start_fake(self, *args, models=(), inputs=()):
        """Starts the fake; models and inputs are files to create first (relative to
        models/ and input/). Sets self.fake_dir and self.proc; returns its URL."""
        base = tempfile.mkdtemp(prefix="fake-comfy-test-")
        self.addCleanup(shutil.rmtree, base, True)
        for rel in [os.path.join("models", m) for m in models] + [os.path.join("input", i) for i in inputs]:
            path = os.path.join(base, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(PNG if rel.endswith(".png") else b"x")
        proc = subprocess.Popen(
            [sys.executable, FAKE_COMFY, "--port", "0", "--base-directory", base, "--object-info", OBJECT_INFO]
            + list(args),
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        self.addCleanup(proc.stdout.close)
        self.addCleanup(stop_process, proc, "fake ComfyUI")
        self.fake_dir, self.proc = base, proc
        return "http://127.0.0.1:%d" % int(proc.stdout.readline())


class StubComfy(ThreadingHTTPServer):
    """Answers the ComfyUI calls that app.py makes. A graph holding the text
    'missing.safetensors' is refused with node errors; one holding 'HOLD' runs
    until it is interrupted."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), StubHandler)
        self.uploads = []
        self.prompts = []
        self.started = []
        self.history = {}
        self.interrupted = threading.Event()
        threading.Thread(target=self.serve_forever, kwargs=QUICK_STOP, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()

    def finish(self, prompt_id, graph):
        texts = json.dumps(graph)
        if "HOLD" in texts:
            self.interrupted.wait(20)
            status = {
                "status_str": "error",
                "completed": False,
                "messages": [["execution_start", {}], ["execution_interrupted", {"prompt_id": prompt_id}]],
            }
            self.history[prompt_id] = {"prompt": [0, prompt_id, graph, {}, []], "outputs": {}, "status": status}
            return
        if "FAIL" in texts:
            status = {
                "status_str": "error",
                "completed": False,
                "messages": [
                    [
                        "execution_error",
                        {"exception_type": "RuntimeError", "exception_message": "boom", "node_type": "KSampler"},
                    ]
                ],
            }
            self.history[prompt_id] = {"prompt": [0, prompt_id, graph, {}, []], "outputs": {}, "status": status}
            return
        out = {"9": {"images": [{"filename": "out_%d.png" % len(self.history), "subfolder": "", "type": "output"}]}}
        self.history[prompt_id] = {
            "prompt": [0, prompt_id, graph, {}, ["9"]],
            "outputs": out,
            "status": {"status_str": "success", "completed": True, "messages": []},
        }


class StubHandler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, status, obj=None, raw=None, ctype="application/json"):
        data = raw if raw is not None else json.dumps(obj).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        s = self.server
        if self.path == "/system_stats":
            return self.reply(200, {"system": {}})
        if self.path == "/object_info":
            return self.reply(200, {"SaveImage": {}, "LoadImage": {}, "KSampler": {}})
        if self.path == "/queue":
            running = [[0, pid] for pid in s.started if pid not in s.history]
            return self.reply(200, {"queue_running": running, "queue_pending": []})
        if self.path == "/history":
            return self.reply(200, s.history)
        if self.path.startswith("/history/"):
            pid = self.path.split("/")[-1]
            return self.reply(200, {pid: s.history[pid]} if pid in s.history else {})
        if self.path.startswith("/view?"):
            return self.reply(200, raw=PNG + self.path.encode("utf-8"), ctype="image/png")
        self.reply(404, {})

    def do_POST(self):
        s = self.server
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/upload/image":
            name = re.search(rb'filename="([^"]*)"', body).group(1).decode("utf-8")
            s.uploads.append(name)
            return self.reply(200, {"name": name, "subfolder": "", "type": "input"})
        if self.path == "/prompt":
            graph = json.loads(body)["prompt"]
            if "missing.safetensors" in json.dumps(graph):
                return self.reply(
                    400,
                    {
                        "error": {
                            "type": "prompt_outputs_failed_validation",
                            "message": "Prompt outputs failed validation",
                        },
                        "node_errors": {"1": {"errors": [{"type": "value_not_in_list"}]}},
                    },
                )
            s.prompts.append(graph)
            pid = uuid.uuid4().hex
            s.started.append(pid)
            threading.Thread(target=s.finish, args=(pid, graph), daemon=True).start()
            return self.reply(200, {"prompt_id": pid, "number": len(s.prompts), "node_errors": {}})
        if self.path == "/interrupt":
            s.interrupted.set()
            return self.reply(200, {})
        if self.path == "/queue":
            return self.reply(200, {})
        self.reply(404, {})


def stop_process(proc, what="child process", grace=10.0):
    """Ends a child we started: SIGTERM, a bounded wait, then SIGKILL and a wait.
    Says so on stderr when the kill was needed; returns True then."""
    if proc.poll() is not None:
        return False
    proc.terminate()
    try:
        proc.wait(grace)
        return False
    except subprocess.TimeoutExpired:
        pass
    sys.stderr.write("\n%s (pid %d) was still running %.0f s after SIGTERM; killed\n" % (what, proc.pid, grace))
    proc.kill()
    proc.wait()
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


OTHER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
CAN_SWITCH_USER = hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv") is not None


def as_other_user(code, *args):
    """Runs Python code as the unprivileged user 65534; returns its standard output."""
    res = subprocess.run(
        OTHER + [sys.executable, "-c", code] + [str(a) for a in args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=30,
        cwd="/",
    )
    if res.returncode != 0:
        raise AssertionError(res.stderr.decode("utf-8", "replace"))
    return res.stdout.decode("utf-8", "replace").strip()


def readable_to_all(path):
    """Opens the test's folders to the other user (they are private to us by default)."""
    while path not in ("/", ""):
        os.chmod(path, 0o755)
        if os.path.dirname(path) == "/tmp":
            break
        path = os.path.dirname(path)


class QuietFiles(SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass


def served_file(test, root, name, data):
    """The address of a file with data, served from root/served until the test ends."""
    served = os.path.join(root, "served")
    os.makedirs(served, exist_ok=True)
    with open(os.path.join(served, name), "wb") as f:
        f.write(data)
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietFiles, directory=served))
    threading.Thread(target=httpd.serve_forever, kwargs=QUICK_STOP, daemon=True).start()
    test.addCleanup(httpd.server_close)
    test.addCleanup(httpd.shutdown)
    return "http://127.0.0.1:%d/%s" % (httpd.server_address[1], name)
