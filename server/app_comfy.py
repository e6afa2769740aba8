"""Talking to ComfyUI over HTTP, and running the ComfyUI process we start."""

import http.client
import json
import mimetypes
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

# The folder search lives in app_folders; its names stay importable from here too.
from app_folders import (
    COMFYUI_DATA_FOLDERS as COMFYUI_DATA_FOLDERS,
    DEFAULT_PORT as DEFAULT_PORT,
    PLACE_CWD as PLACE_CWD,
    PLACE_HOME as PLACE_HOME,
    PLACE_RUNNING as PLACE_RUNNING,
    PLACE_SAVED as PLACE_SAVED,
    PLACE_SCRIPT as PLACE_SCRIPT,
    comfyui_dir_problem as comfyui_dir_problem,
    comfyui_places as comfyui_places,
    comfyui_python as comfyui_python,
    find_comfyui_dir as find_comfyui_dir,
    holds_comfyui as holds_comfyui,
    inside_comfyui_data as inside_comfyui_data,
    only_we_can_change as only_we_can_change,
    open_private,
    refused_comfyui_dirs,
    running_comfyui_dir as running_comfyui_dir,
)
from app_peer import listener_is_ours

# The page's own origin inside the desktop shell. Its host is the loopback address,
# so ComfyUI's own origin check lets it in without ComfyUI's CORS flag, which we
# never pass: that flag would switch the check off for every web site.
PAGE_ORIGIN = "app://127.0.0.1"


class ComfyError(Exception):
    """ComfyUI could not be reached or answered with an error status."""

    def __init__(self, message, status=None, body=None, other_user=False):
        super().__init__(message)
        self.status = status
        self.body = body
        self.other_user = other_user


def other_user_message(port):
    return "ポート %d は別のユーザーのプログラムが使用しています。" % port


class OtherUsersListener(OSError):
    """The server on the port is another user's program."""


class _OwnListenerConnection(http.client.HTTPConnection):
    def connect(self):
        super().connect()
        # Checked once connected and before a byte is sent, so a server that took the
        # port between a check and the connection is caught too.
        if listener_is_ours(self.port) is not True:
            self.sock.close()
            self.sock = None
            raise OtherUsersListener(other_user_message(self.port))


class _OwnListenerHandler(urllib.request.HTTPHandler):
    def http_open(self, req):
        return self.do_open(_OwnListenerConnection, req)


# No proxy: ComfyUI is on our loopback, and the check above looks at the port we connect to.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _OwnListenerHandler)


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
            return _opener.open(req, timeout=timeout or self.timeout)
        except urllib.error.HTTPError as e:
            return e
        except (urllib.error.URLError, OSError) as e:
            reason = getattr(e, "reason", e)
            if isinstance(reason, OtherUsersListener):
                raise ComfyError(str(reason), other_user=True)
            raise ComfyError("ComfyUI (port %d) に接続できません: %s" % (self.port, reason))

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

    def listening(self, timeout=1.0):
        """Something accepts connections on the port (it may not answer HTTP yet)."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=timeout):
                return True
        except OSError:
            return False

    def is_up(self, timeout=2.0):
        return self.probe(timeout) == "up"

    def probe(self, timeout=2.0):
        """ "up", "forbidden" (it answers, but refuses the page's origin), "other_user"
        (another user's program holds the port) or "down"."""
        try:
            status, _, _ = self.request("GET", "/system_stats", headers={"Origin": PAGE_ORIGIN}, timeout=timeout)
        except ComfyError as e:
            return "other_user" if e.other_user else "down"
        if status == 200:
            return "up"
        return "forbidden" if status == 403 else "down"

    def upload(self, data, filename):
        """Uploads a file into ComfyUI's input folder; returns the stored name."""
        boundary = "----kq7" + uuid.uuid4().hex
        ctype = mimetypes.guess_type(filename)[0] or "application/octet-stream"
        safe_name = filename.replace('"', "_").replace("\r", "_").replace("\n", "_")
        head = (
            '--%s\r\nContent-Disposition: form-data; name="image"; filename="%s"\r\n'
            "Content-Type: %s\r\n\r\n" % (boundary, safe_name, ctype)
        ).encode("utf-8")
        tail = ("\r\n--%s--\r\n" % boundary).encode("ascii")
        status, _, body = self.request(
            "POST", "/upload/image", head + data + tail, {"Content-Type": "multipart/form-data; boundary=" + boundary}
        )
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


def last_lines(text, count=20):
    lines = [line.rstrip("\r") for line in text.splitlines() if line.strip()]
    return "\n".join(lines[-count:])


# Import names whose package on PyPI is named otherwise.
PACKAGE_OF_MODULE = {
    "PIL": "pillow",
    "cv2": "opencv-python",
    "skimage": "scikit-image",
    "sklearn": "scikit-learn",
    "yaml": "pyyaml",
}

_EXCEPTION_LINE = re.compile(r"^(?:[A-Za-z_]\w*\.)*[A-Za-z_]\w*(?:Error|Exception|Exit|Interrupt)(?::.*)?$")
_NO_MODULE = re.compile(r"No module named '?([A-Za-z0-9_.\-]+)'?")


FATAL_TRAILING_LINES = 8


def fatal_exception(tail):
    """The exception line of the last traceback in the log tail (the one that ended
    Python), or the last line when it reads like an exception; None otherwise.
    Tracebacks that ComfyUI only logged (a custom node that failed to load) come
    earlier and do not count."""
    lines = [line.rstrip("\r") for line in tail.splitlines()]
    starts = [i for i, line in enumerate(lines) if line.startswith("Traceback (most recent call last):")]
    if starts:
        after = [line for line in lines[starts[-1] + 1 :] if line.strip()]
        at = next((i for i, line in enumerate(after) if not line[0].isspace()), None)
        # Python's last words: the exception's own further lines and a few at-exit
        # notes may follow; a traceback with the start-up going on after it was only logged.
        if at is not None and len(after) - at <= FATAL_TRAILING_LINES:
            return after[at].strip()
    rest = [line.strip() for line in lines if line.strip()]
    if rest and _EXCEPTION_LINE.match(rest[-1]):
        return rest[-1]
    return None


def missing_module(exception):
    """The top-level module a failed import names, or None."""
    if not exception or exception.split(":", 1)[0].rsplit(".", 1)[-1] not in ("ModuleNotFoundError", "ImportError"):
        return None
    found = _NO_MODULE.search(exception)
    return found.group(1).split(".")[0] if found else None


def signal_name(returncode):
    try:
        return signal.Signals(-returncode).name
    except ValueError:
        return "シグナル %d" % -returncode


def repair_commands(folder, python, packages):
    """Shell commands that mend ComfyUI's environment on Linux: installing the missing
    packages with the interpreter that runs ComfyUI, and updating ComfyUI itself."""
    py = shlex.quote(python or sys.executable)
    requirements = shlex.quote(os.path.join(folder, "requirements.txt")) if folder else "requirements.txt"
    if packages:
        pip = "%s -m pip install %s" % (py, " ".join(shlex.quote(PACKAGE_OF_MODULE.get(p, p)) for p in packages))
    else:
        pip = "%s -m pip install -r %s" % (py, requirements)
    update = "%s -m pip install -r %s" % (py, requirements)
    if folder and os.path.isdir(os.path.join(folder, ".git")):
        update = "git -C %s pull && %s" % (shlex.quote(folder), update)
    return {"python": python or sys.executable, "pip_command": pip, "update_command": update}


def failure_record(returncode, tail, folder=None, python=None, port=None):
    """What to tell the page about a ComfyUI that ended: the cause taken from how it
    ended (the signal, the exception that ended Python, a port already taken), with
    its exit code and last log lines."""
    lines = last_lines(tail)
    exception = fatal_exception(tail)
    record = {"exit_code": returncode, "log_tail": lines}
    # Only POSIX reports a signal as a negative exit code.
    if returncode is not None and returncode < 0 and os.name != "nt":
        if -returncode == signal.SIGKILL:
            cause = (
                "ComfyUI は強制終了されました (SIGKILL)。メモリが足りなくなり、システムに終了させられた"
                "可能性があります。ほかのアプリを閉じるか、小さいモデルや解像度で試してください。"
            )
        else:
            cause = "ComfyUI は %s で終了させられました。" % signal_name(returncode)
        record.update(error_type="comfyui_killed", signal=signal_name(returncode), cause=cause)
        record["message"] = "%s\nログの最後の行:\n%s" % (cause, lines)
        return record
    module = missing_module(exception)
    if module:
        record.update(error_type="missing_dependencies", missing_packages=[module], cause=exception)
        record["message"] = (
            "ComfyUI の依存ライブラリが不足しているため起動できませんでした: %s\n%s\nログの最後の行:\n%s"
            % (
                module,
                exception,
                lines,
            )
        )
        if os.name == "nt":
            if folder:
                updater = os.path.join(os.path.dirname(folder), "update", "update_comfyui.bat")
                if os.path.isfile(updater):
                    record["updater_bat"] = updater
        else:
            record.update(repair_commands(folder, python, [module]))
        return record
    # The fatal exception decides; without one, any line of the tail may say it.
    in_use = next(
        (
            line.strip()
            for line in ([exception] if exception else tail.splitlines())
            if "address already in use" in line.lower()
        ),
        None,
    )
    if in_use:
        cause = port_in_use_cause(port)
        record.update(error_type="comfyui_port_in_use", cause=in_use, port=port)
        record["message"] = "%s\n%s\n(終了コード %s)" % (cause, in_use, returncode)
        return record
    record.update(error_type="comfyui_exited", cause=exception or "")
    head = "ComfyUI が終了しました (終了コード %s)" % returncode
    if exception:
        head += ": " + exception
        if "cuda" in exception.lower() or "nvidia" in exception.lower():
            head += "\nGPU (CUDA) を使えませんでした。NVIDIA のドライバーと CUDA 版の PyTorch を確かめてください。"
    record["message"] = "%s\nログの最後の行:\n%s" % (head, lines)
    return record


def port_in_use_cause(port):
    return (
        "ComfyUI の待ち受けポート%s は、ほかのプログラムがすでに使っています。"
        "そのプログラムを終了してから再試行してください。" % (" %s" % port if port else "")
    )


def port_taken_record(port):
    """A port that something else listens on without answering as ComfyUI: we start none there."""
    cause = port_in_use_cause(port)
    return {
        "error_type": "comfyui_port_in_use",
        "port": port,
        "cause": cause,
        "message": "%s\n(127.0.0.1:%d で待ち受けているプログラムが ComfyUI として応答しません)" % (cause, port),
    }


def refusal_lines(places):
    """One line per searched folder that holds ComfyUI but is not run, with why; "" for none."""
    refused = refused_comfyui_dirs([folder for _, folder in places])
    return "".join("\n・使用しないフォルダー %s: %s" % (folder, why) for folder, why in refused)


def not_found_record(places):
    where = "\n".join("・%s: %s" % (label, folder) for label, folder in places)
    return {
        "error_type": "comfyui_not_found",
        "searched": [folder for _, folder in places],
        "message": "ComfyUI が見つかりませんでした（main.py と comfy フォルダーのある ComfyUI フォルダーを"
        "次の場所で探しました）。\n%s%s\n"
        "ComfyUI をこのどこかに置くか、README の手順で ComfyUI のフォルダーを指定してください。"
        % (where, refusal_lines(places)),
    }


def forbidden_record(port):
    return {
        "error_type": "comfyui_forbidden",
        "port": port,
        "message": "ComfyUI (http://127.0.0.1:%d) はこのアプリからの要求を拒否しています (HTTP 403)。"
        "ComfyUI を --enable-cors-header を付けずに起動し直すか、ComfyUI を終了して"
        "本アプリに起動させてください。" % port,
    }


def other_user_record(port):
    return {
        "error_type": "comfyui_other_user",
        "port": port,
        "message": "%sこのアプリはそこへ要求を送りません。そのプログラムを終了するか、"
        "ComfyUI のポートを変えてください。" % other_user_message(port),
    }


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
        subprocess.run(
            ["taskkill", "/PID", str(proc.pid), "/T", "/F"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            creationflags=getattr(subprocess, "CREATE_NO_WINDOW", 0),
        )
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
        self.folder = None
        self.python = None
        self.log_path = log_path
        self._log_start = 0

    def running(self):
        with self._lock:
            return self.proc is not None and self.proc.poll() is None

    def ended(self):
        """(exit code, log tail) of the ComfyUI we started when it has ended on its own
        (not through stop); None while it runs or when we started none."""
        with self._lock:
            proc = self.proc
        if proc is None or proc.poll() is None:
            return None
        return proc.returncode, self.log_tail()

    def failure(self):
        """The record of why the ComfyUI we started ended, or None while it runs."""
        ended = self.ended()
        if ended is None:
            return None
        return failure_record(ended[0], ended[1], self.folder, self.python, self.port)

    def start(self, comfy_dir, port, cpu=False, python=None):
        with self._lock:
            if self.proc is not None and self.proc.poll() is None:
                return self.proc
            args = [python or sys.executable, os.path.join(comfy_dir, "main.py"), "--port", str(port)]
            if cpu:
                args.append("--cpu")
            out = None
            if self.log_path:
                os.makedirs(os.path.dirname(self.log_path), 0o700, exist_ok=True)
                # The log holds prompts and paths: ours alone.
                out = open_private(self.log_path)
                self._log_start = out.tell()
            kwargs = {}
            if os.name == "nt":
                kwargs["creationflags"] = getattr(subprocess, "CREATE_NO_WINDOW", 0)
            try:
                self.proc = subprocess.Popen(
                    args,
                    cwd=comfy_dir,
                    stdin=subprocess.DEVNULL,
                    stdout=out,
                    stderr=subprocess.STDOUT if out else None,
                    **kwargs,
                )
            finally:
                if out:
                    out.close()
            self.port, self.folder, self.python = port, comfy_dir, args[0]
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
