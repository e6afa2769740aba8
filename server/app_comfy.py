"""Talking to ComfyUI over HTTP, and running the ComfyUI process we start."""

import json
import mimetypes
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

# The page's own origin inside the desktop shell. Its host is the loopback address,
# so ComfyUI's own origin check lets it in without ComfyUI's CORS flag, which we
# never pass: that flag would switch the check off for every web site.
PAGE_ORIGIN = "app://127.0.0.1"
DEFAULT_PORT = 8188


class ComfyError(Exception):
    """ComfyUI could not be reached or answered with an error status."""

    def __init__(self, message, status=None, body=None):
        super().__init__(message)
        self.status = status
        self.body = body


def parse_port(value, default=None):
    """A port from a request: decimal text or a number, 1..65535."""
    if value is None or value == "":
        return default
    if isinstance(value, bool):
        raise ValueError("port")
    try:
        port = int(str(value).strip(), 10)
    except ValueError:
        raise ValueError("port")
    if not 1 <= port <= 65535:
        raise ValueError("port")
    return port


class ComfyClient:
    """Plain HTTP calls to one ComfyUI at 127.0.0.1:port."""

    def __init__(self, port, timeout=30.0):
        self.port = port
        self.timeout = timeout
        self.client_id = uuid.uuid4().hex

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def _open(self, method, path, body=None, headers=None, timeout=None):
        req = urllib.request.Request(self.base + path, data=body, method=method, headers=headers or {})
        try:
            return urllib.request.urlopen(req, timeout=timeout or self.timeout)
        except urllib.error.HTTPError as e:
            return e
        except (urllib.error.URLError, OSError) as e:
            raise ComfyError("ComfyUI (port %d) に接続できません: %s" % (self.port, getattr(e, "reason", e)))

    def request(self, method, path, body=None, headers=None, timeout=None):
        """Returns (status, headers, body bytes)."""
        resp = self._open(method, path, body, headers, timeout)
        with resp:
            return resp.status if hasattr(resp, "status") else resp.code, resp.headers, resp.read()

    def get_json(self, path, timeout=None):
        status, _, data = self.request("GET", path, timeout=timeout)
        if status >= 400:
            raise ComfyError("ComfyUI %s が HTTP %d を返しました" % (path, status), status, data)
        return json.loads(data.decode("utf-8"))

    def post_json(self, path, obj, timeout=None):
        """Returns (status, parsed body or None)."""
        body = json.dumps(obj).encode("utf-8")
        status, _, data = self.request("POST", path, body, {"Content-Type": "application/json"}, timeout)
        try:
            parsed = json.loads(data.decode("utf-8")) if data else None
        except ValueError:
            parsed = None
        return status, parsed

    def is_up(self, timeout=2.0):
        try:
            status, _, _ = self.request("GET", "/system_stats", timeout=timeout)
            return status == 200
        except ComfyError:
            return False

    def upload(self, data, filename):
        """Uploads a file into ComfyUI's input folder; returns the stored name."""
        boundary = "----kq7" + uuid.uuid4().hex
        ctype = mimetypes.guess_type(filename)[0] or "application/octet-stream"
        safe_name = filename.replace('"', "_").replace("\r", "_").replace("\n", "_")
        head = (
            "--%s\r\nContent-Disposition: form-data; name=\"image\"; filename=\"%s\"\r\n"
            "Content-Type: %s\r\n\r\n" % (boundary, safe_name, ctype)
        ).encode("utf-8")
        tail = ("\r\n--%s--\r\n" % boundary).encode("ascii")
        status, _, body = self.request(
            "POST", "/upload/image", head + data + tail,
            {"Content-Type": "multipart/form-data; boundary=" + boundary})
        if status != 200:
            raise ComfyError("アップロード失敗 (%s): HTTP %d" % (filename, status), status, body)
        return json.loads(body.decode("utf-8"))["name"]

    def view(self, filename, subfolder, kind, extra_headers=None):
        query = urllib.parse.urlencode({"filename": filename, "subfolder": subfolder, "type": kind})
        return self._open("GET", "/view?" + query, headers=extra_headers or {})

    def fetch_file(self, filename, subfolder, kind):
        resp = self.view(filename, subfolder, kind)
        with resp:
            status = getattr(resp, "status", None) or resp.code
            data = resp.read()
        if status != 200:
            raise ComfyError("ComfyUI から %s を取得できません (HTTP %d)" % (filename, status), status)
        return data


# ComfyUI's folders that take files from outside (uploads, results, user data): code
# found there is never ComfyUI's own.
COMFYUI_DATA_FOLDERS = ("input", "output", "temp", "user")


def holds_comfyui(folder):
    """The folder holds ComfyUI: its main.py and its comfy package."""
    return (bool(folder) and os.path.isfile(os.path.join(folder, "main.py"))
            and os.path.isdir(os.path.join(folder, "comfy")))


def inside_comfyui_data(folder):
    """True when folder lies in the input, output, temp or user folder of a ComfyUI above it."""
    child = os.path.realpath(folder)
    parent = os.path.dirname(child)
    while parent != child:
        if os.path.basename(child).lower() in COMFYUI_DATA_FOLDERS and holds_comfyui(parent):
            return True
        child, parent = parent, os.path.dirname(parent)
    return False


def comfyui_dir_problem(folder):
    """Why folder cannot be used as the ComfyUI to start, or None when it can."""
    if not holds_comfyui(folder):
        return "ComfyUI のフォルダー（main.py と comfy フォルダーのある場所）ではありません。"
    if inside_comfyui_data(folder):
        return "ComfyUI の input / output / temp / user フォルダーの中は指定できません。"
    return None


def find_comfyui_dir(candidates):
    """The first candidate folder that is a usable ComfyUI."""
    for folder in candidates:
        if folder and comfyui_dir_problem(folder) is None:
            return os.path.abspath(folder)
    return None


def _descendants(pid):
    """Child process ids of pid, deepest last (Linux /proc walk)."""
    children = {}
    try:
        entries = os.listdir("/proc")
    except OSError:
        return []
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read().decode("utf-8", "replace")
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def kill_tree(proc, grace=5.0):
    """Ends a process we started and everything it started."""
    if proc.poll() is not None:
        return
    if os.name == "nt":
        # The job object of the desktop shell also ends the tree when we go away.
        subprocess.run(["taskkill", "/PID", str(proc.pid), "/T", "/F"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       creationflags=getattr(subprocess, "CREATE_NO_WINDOW", 0))
        proc.wait(grace)
        return
    pids = [proc.pid] + _descendants(proc.pid)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        try:
            proc.wait(grace)
            break
        except subprocess.TimeoutExpired:
            pass
    # Grandchildren that ignored the polite signal.
    for pid in pids[1:]:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class ComfyProcess:
    """The ComfyUI that this server started (at most one)."""

    def __init__(self, log_path=None):
        self._lock = threading.Lock()
        self.proc = None
        self.port = None
        self.log_path = log_path
        self._log_start = 0

    def running(self):
        with self._lock:
            return self.proc is not None and self.proc.poll() is None

    def start(self, comfy_dir, port, cpu=False, python=None):
        with self._lock:
            if self.proc is not None and self.proc.poll() is None:
                return self.proc
            args = [python or sys.executable, os.path.join(comfy_dir, "main.py"),
                    "--port", str(port)]
            if cpu:
                args.append("--cpu")
            out = None
            if self.log_path:
                os.makedirs(os.path.dirname(self.log_path), exist_ok=True)
                out = open(self.log_path, "ab")
                self._log_start = out.tell()
            kwargs = {}
            if os.name == "nt":
                kwargs["creationflags"] = getattr(subprocess, "CREATE_NO_WINDOW", 0)
            try:
                self.proc = subprocess.Popen(args, cwd=comfy_dir, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=subprocess.STDOUT if out else None, **kwargs)
            finally:
                if out:
                    out.close()
            self.port = port
            return self.proc

    def log_tail(self, limit=4000):
        """The end of what the last started ComfyUI wrote."""
        if not self.log_path:
            return ""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(max(self._log_start, size - limit))
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        with self._lock:
            proc, self.proc = self.proc, None
        if proc is None:
            return False
        kill_tree(proc)
        return True


def wait_until(predicate, seconds, step=0.25):
    deadline = time.monotonic() + seconds
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
