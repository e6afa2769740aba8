"""Application API server of Korvel Lumeria for ComfyUI.

Listens on 127.0.0.1:8388, serves the studio page and its workflow files, keeps
its own small state, starts and stops ComfyUI, and runs batch jobs through it.
Standard library only: it runs under whatever Python the program finds.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

if __name__ == "__main__" and sys.argv[1:] == ["--comfyui-folder"]:
    # The program asks this several times at each start: answered before the
    # server's own imports, which would take most of the time.
    from app_folders import print_comfyui_answer

    sys.exit(print_comfyui_answer())

import argparse
import base64
import copy
import io
import json
import mimetypes
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from app_comfy import (
    PAGE_ORIGIN,
    ComfyClient,
    ComfyError,
    ComfyProcess,
    failure_record,
    repair_commands,
    forbidden_record,
    not_found_record,
    other_user_record,
    port_taken_record,
    refusal_lines,
    wait_until,
)
from app_folders import (
    SCRIPT_DIR,
    STATE_FILE,
    comfyui_answer as comfyui_answer,
    comfyui_dir_problem,
    comfyui_folders,
    comfyui_python,
    current_comfyui_places,
    comfyui_source,
    find_comfyui_dir,
    home_dir as home_dir,
    open_private,
    print_comfyui_answer,
    profile_dir,
    read_state,
    running_comfyuis,
    stored_port,
)
from app_peer import peer_is_own_user, socket_owner
from app_runs import (
    BatchRunner,
    ModelDownload,
    RunError,
    chosen_folder,
    fill_script_payload,
    run_graph,
    safe_name,
    safe_subfolder,
    save_new_file,
    save_outputs,
)

HOST = "127.0.0.1"
PORT = 8388
MAX_BODY = 512 * 1024 * 1024
MAX_JSON_BODY = 8 * 1024 * 1024  # every JSON request of the page is far below this
SPOOL_LIMIT = 1024 * 1024  # request bodies past this go to a temporary file while read
MAX_CONNECTIONS = 64  # connections served at once; more wait briefly, then are closed
LISTEN_BACKLOG = 128
IDLE_TIMEOUT = 30.0  # seconds a connection may sit without sending or taking data
# Seconds a ComfyUI that is starting, or a port held without an answer, gets before
# we give up waiting for it; we start no second ComfyUI meanwhile.
COMFYUI_STARTING_WAIT = 30.0
HEADER_TIMEOUT = 10.0  # seconds from a request's first byte to the end of its headers
BODY_TIMEOUT = 120.0  # seconds to send a request's body
PRESET_FILES = {
    "image": ("presets_jp.json", "presets_en.json"),
    "movie": ("wizard_genre_presets_jp.json", "wizard_genre_presets_en.json"),
}
VIEW_KINDS = ("output", "input", "temp")
# The only types shown inline from ComfyUI's folders and our samples: media a page
# cannot run. Anything else (HTML, SVG, scripts, ...) goes out as a download.
MEDIA_TYPES = {
    ".png": "image/png",
    ".jpg": "image/jpeg",
    ".jpeg": "image/jpeg",
    ".gif": "image/gif",
    ".webp": "image/webp",
    ".bmp": "image/bmp",
    ".avif": "image/avif",
    ".tif": "image/tiff",
    ".tiff": "image/tiff",
    ".mp4": "video/mp4",
    ".m4v": "video/mp4",
    ".webm": "video/webm",
    ".mov": "video/quicktime",
    ".mkv": "video/x-matroska",
    ".wav": "audio/wav",
    ".mp3": "audio/mpeg",
    ".flac": "audio/flac",
    ".ogg": "audio/ogg",
    ".opus": "audio/ogg",
    ".m4a": "audio/mp4",
    ".aac": "audio/aac",
}
# Headers on every file that comes from ComfyUI's folders or our samples.
PASSIVE_HEADERS = {"X-Content-Type-Options": "nosniff", "Content-Security-Policy": "sandbox"}

mimetypes.add_type("text/javascript", ".js")
mimetypes.add_type("text/javascript", ".mjs")
mimetypes.add_type("application/json", ".json")
mimetypes.add_type("font/woff2", ".woff2")
mimetypes.add_type("image/webp", ".webp")
mimetypes.add_type("image/svg+xml", ".svg")


def has_japanese(text):
    """Hiragana, katakana or CJK unified ideographs: the page's and the native side's
    test too (tests/cases/japanese-text.json)."""
    return any("\u3040" <= c <= "\u30ff" or "\u4e00" <= c <= "\u9fff" for c in text)


class Store:
    """This server's own state file; config.json is only ever read."""

    def __init__(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, STATE_FILE)
        self._lock = threading.Lock()

    def _read(self):
        """(state, broken): broken when a file is there that holds no state object."""
        return read_state(self.path)

    def load(self):
        return self._read()[0]

    def get(self, key, default=None):
        with self._lock:
            return self.load().get(key, default)

    def update(self, **values):
        with self._lock:
            data, broken = self._read()
            if broken:
                # Kept for the user to look at, never written over.
                aside = set_aside(self.path)
                log("%s を読み取れないため %s に退避しました。" % (self.path, aside))
            data.update(values)
            write_atomic(self.path, json.dumps(data, ensure_ascii=False, indent=2).encode("utf-8"))

    def make_private(self):
        """The folder is ours alone (0700), and so is each file this server keeps in it
        (0600); what an earlier version left open is tightened. A folder we cannot
        tighten is said in the log; the server still starts."""
        if not hasattr(os, "geteuid"):
            return
        presets = os.path.join(self.folder, "presets")
        try:
            private_dir(self.folder)
            folders = [self.folder] + ([presets] if os.path.isdir(presets) and not os.path.islink(presets) else [])
            paths = list(folders)
            for folder in folders:
                names = os.listdir(folder)
                paths += [os.path.join(folder, n) for n in names if folder == presets or n.startswith(OWN_FILES)]
        except OSError as e:
            log("%s を確認できません: %s" % (self.folder, e))
            return
        for path in paths:
            try:
                st = os.lstat(path)
                mode = 0o700 if stat.S_ISDIR(st.st_mode) else 0o600
                if (stat.S_ISDIR(st.st_mode) or stat.S_ISREG(st.st_mode)) and st.st_uid == os.geteuid():
                    if stat.S_IMODE(st.st_mode) & 0o077:
                        os.chmod(path, stat.S_IMODE(st.st_mode) & mode)
            except OSError as e:
                log("%s の権限を変更できません: %s" % (path, e))

    def remove_leftovers(self):
        """Temporary files of writes that an earlier run did not finish."""
        for folder in (self.folder, os.path.join(self.folder, "presets")):
            try:
                names = os.listdir(folder)
            except OSError:
                continue
            for name in names:
                if name.startswith(TEMP_PREFIX):
                    try:
                        os.remove(os.path.join(folder, name))
                    except OSError:
                        pass

    def debug(self):
        try:
            with open(os.path.join(self.folder, "config.json"), "r", encoding="utf-8") as f:
                return bool(json.load(f).get("debug"))
        except (OSError, ValueError, AttributeError):
            return False


TEMP_PREFIX = ".tmp-"
# The files this server keeps in its folder (names or their beginnings).
OWN_FILES = (STATE_FILE, "frontend.log", "comfyui.log")


def private_dir(path):
    os.makedirs(path, 0o700, exist_ok=True)


def set_aside(path):
    """Renames path to path.bad, or path.bad.N when that is taken; returns the new name."""
    aside, n = path + ".bad", 1
    while os.path.lexists(aside):
        aside = "%s.bad.%d" % (path, n)
        n += 1
    os.rename(path, aside)
    return aside


def write_atomic(path, data):
    """Writes a whole file readable by us alone (mkstemp makes it 0600)."""
    private_dir(os.path.dirname(path))
    fd, tmp = tempfile.mkstemp(prefix=TEMP_PREFIX, dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


class HttpError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def parse_port(value, default=None):
    """A port from a request: decimal text or a number, 1..65535; anything else is a 400."""
    if value is None or value == "":
        return default
    try:
        port = int(str(value).strip(), 10) if not isinstance(value, bool) else 0
    except ValueError:
        port = 0
    if not 1 <= port <= 65535:
        raise HttpError(400, "ポート番号が不正です。")
    return port


# ------------------------------------------------------------------ desktop ---


def pick_folder():
    """Opens the desktop's folder chooser; returns a path, '' when cancelled, None when there is none."""
    title = "フォルダを選択してください"
    if os.name == "nt":
        ps = (
            "Add-Type -AssemblyName System.Windows.Forms;"
            "$d=New-Object System.Windows.Forms.FolderBrowserDialog;$d.Description=$env:KQ7_PICK_TITLE;"
            "if($d.ShowDialog() -eq 'OK'){[Console]::OutputEncoding=[Text.Encoding]::UTF8;$d.SelectedPath}"
        )
        try:
            res = subprocess.run(
                ["powershell", "-NoProfile", "-NonInteractive", "-STA", "-Command", ps],
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                env=dict(os.environ, KQ7_PICK_TITLE=title),
                creationflags=getattr(subprocess, "CREATE_NO_WINDOW", 0),
            )
            if res.returncode == 0:
                return res.stdout.decode("utf-8", "replace").strip()
        except OSError:
            pass
    if os.name == "nt" or sys.platform == "darwin" or os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
        for cmd in (
            ["zenity", "--file-selection", "--directory", "--title=" + title],
            ["kdialog", "--getexistingdirectory", os.path.expanduser("~"), "--title", title],
        ):
            if shutil.which(cmd[0]):
                res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                return res.stdout.decode("utf-8", "replace").strip() if res.returncode == 0 else ""
        script = (
            "import tkinter, tkinter.filedialog as d\n"
            "r = tkinter.Tk(); r.withdraw(); r.attributes('-topmost', True)\n"
            "print(d.askdirectory(title=%r) or '')\n" % title
        )
        try:
            res = subprocess.run(
                [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=3600
            )
        except (OSError, subprocess.TimeoutExpired):
            return None
        if res.returncode == 0:
            return res.stdout.decode("utf-8", "replace").strip()
    return None


def capture_screen_png():
    """The whole desktop as PNG bytes; raises RuntimeError when the desktop allows none."""
    out = os.path.join(tempfile.mkdtemp(prefix="kq7-cap-"), "screen.png")
    if os.name == "nt":
        ps = (
            "Add-Type -AssemblyName System.Windows.Forms,System.Drawing;"
            "$b=[System.Windows.Forms.SystemInformation]::VirtualScreen;"
            "$i=New-Object System.Drawing.Bitmap $b.Width,$b.Height;"
            "$g=[System.Drawing.Graphics]::FromImage($i);$g.CopyFromScreen($b.Left,$b.Top,0,0,$i.Size);"
            "$i.Save($env:KQ7_CAPTURE_OUT,[System.Drawing.Imaging.ImageFormat]::Png)"
        )
        tools = [["powershell", "-NoProfile", "-NonInteractive", "-Command", ps]]
    elif sys.platform == "darwin":
        tools = [["screencapture", "-x", out]]
    else:
        # scrot is the one the install script brings (X11); the others cover desktops without it.
        tools = [
            ["scrot", "-o", out],
            ["grim", out],
            ["gnome-screenshot", "-f", out],
            ["import", "-window", "root", out],
        ]
    env = dict(os.environ, KQ7_CAPTURE_OUT=out)
    try:
        for cmd in tools:
            if not shutil.which(cmd[0]):
                continue
            try:
                subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, env=env)
            except (OSError, subprocess.TimeoutExpired):
                continue
            if os.path.isfile(out) and os.path.getsize(out) > 0:
                with open(out, "rb") as f:
                    return f.read()
        raise RuntimeError(
            "この環境では画面キャプチャを取得できません"
            "（scrot / grim / gnome-screenshot / import のいずれも使えません）。"
        )
    finally:
        shutil.rmtree(os.path.dirname(out), ignore_errors=True)


# ------------------------------------------------------------------- server ---


class AppServer(ThreadingHTTPServer):
    daemon_threads = True
    # On Windows this flag would let a second server take a port already in use.
    allow_reuse_address = os.name != "nt"
    request_queue_size = LISTEN_BACKLOG
    slot_wait = 5.0  # seconds a connection past the bound waits for a free slot
    header_timeout = HEADER_TIMEOUT
    body_timeout = BODY_TIMEOUT

    def __init__(self, address, workflows_dir=None, public_dir=None, state_dir=None, cpu=False):
        super().__init__(address, Handler)
        self._slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self.workflows_dir = workflows_dir or os.path.join(SCRIPT_DIR, "workflows")
        self.public_dir = public_dir
        self.store = Store(state_dir or profile_dir())
        self.store.make_private()
        # The port is ours now, so no other app.py is writing there.
        self.store.remove_leftovers()
        self.cpu = cpu
        self.comfy_port = stored_port(self.store)
        self.comfy = ComfyProcess(os.path.join(self.store.folder, "comfyui.log"))
        self.comfy_missing = False  # the last start found no ComfyUI folder
        self.port_taken = None  # the port the last start found held by something that is not ComfyUI
        self.refused_note = ""  # the folders the last start passed over, and why
        self._launch_lock = threading.Lock()
        self.batch = BatchRunner()
        self.download = ModelDownload()
        self._log_lock = threading.Lock()

    def verify_request(self, request, client_address):
        # Any local user can reach the loopback; only our own user's processes are served.
        if peer_is_own_user(client_address, self.server_address):
            return True
        if socket_owner(tuple(client_address[:2]), tuple(self.server_address[:2])) is None:
            # Mostly a client that closed at once, as a port probe does.
            log("接続元のプロセスを確認できない接続を閉じました: %s:%d" % client_address[:2])
        else:
            log("他のユーザーのプロセスからの接続を拒否しました: %s:%d" % client_address[:2])
        return False

    def process_request(self, request, client_address):
        # Past the bound a connection waits a little for a free slot, then is closed.
        if not self._slots.acquire(timeout=self.slot_wait):
            log("同時接続数の上限 (%d) に達したため接続を閉じました: %s" % (MAX_CONNECTIONS, client_address[0]))
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()

    def handle_error(self, request, client_address):
        # A client that went away or broke the protocol: one line, no traceback.
        e = sys.exc_info()[1]
        log("接続エラー (%s): %s: %s" % (client_address[0], type(e).__name__, e))

    # Origins allowed to call us: the shell's page and our own page. Not localhost: a
    # browser may reach that name on [::1], where another user can listen.
    def allowed_origins(self):
        return {PAGE_ORIGIN, "http://127.0.0.1:%d" % self.server_address[1]}

    def comfyui_places(self):
        """(label, folder) where ComfyUI is looked for, in order."""
        return current_comfyui_places(self.store)

    def comfyui_dir(self):
        return find_comfyui_dir([folder for _, folder in self.comfyui_places()])

    def comfyui_source(self, folder):
        return comfyui_source(self.store, self.comfyui_places(), folder)

    def comfyui_layout(self):
        """(ComfyUI folder or None, its models / input / output folders or None): those
        of a running ComfyUI started from that folder follow its own options."""
        running = list(running_comfyuis())
        folder = find_comfyui_dir([place for _, place in current_comfyui_places(self.store, running)])
        return folder, (comfyui_folders(folder, running, self.comfy_port) if folder else None)

    def comfyui_presence(self, port):
        """What is on the port before we would start ComfyUI there: "up" or "forbidden"
        (a ComfyUI answers), "starting" (a ComfyUI process of ours for that port that
        does not answer yet), "held" (something else listens there without answering)
        or None (nothing: free to start on)."""
        state = self.client(port).probe(timeout=1.0)
        if state != "down":
            return state
        if any(run.port == port for run in running_comfyuis()):
            return "starting"
        return "held" if self.client(port).listening() else None

    def await_comfyui(self, port, seconds=None):
        """Waits while a ComfyUI is starting on the port or the port is held without an
        answer; returns the last presence."""
        deadline = time.monotonic() + (COMFYUI_STARTING_WAIT if seconds is None else seconds)
        while True:
            presence = self.comfyui_presence(port)
            if presence in (None, "up", "forbidden", "other_user") or time.monotonic() >= deadline:
                self.port_taken = port if presence == "held" else None
                return presence
            time.sleep(0.5)

    def client(self, port=None):
        return ComfyClient(port or self.comfy_port)

    def set_port(self, port):
        """The port ComfyUI is started, checked and reported on; kept for the next start."""
        if port != self.comfy_port or self.store.get("comfyui_port") != port:
            self.comfy_port = port
            self.store.update(comfyui_port=port)

    def start_comfy_process(self, folder, port):
        """Starts ComfyUI from its folder with its own environment's interpreter, on the
        port that was just found free (the stored port may have changed meanwhile)."""
        python = comfyui_python(folder)
        proc = self.comfy.start(folder, port, cpu=self.cpu, python=python)
        log("ComfyUI を起動しました: %s (port %d, Python: %s)" % (folder, port, python or sys.executable))
        self.refused_note = refusal_lines(self.comfyui_places())
        if self.refused_note:
            log(self.refused_note.strip())
        return proc

    def start_comfyui(self, port):
        """Starts ComfyUI unless one answers there already; returns a message."""
        self.set_port(port)
        # Under the lock: a launch of ours under way is waited for like any other.
        with self._launch_lock:
            state = self.await_comfyui(port)
            if state == "up":
                return "ComfyUI は既に起動しています (port %d)。" % port
            if state in PROBE_PROBLEMS:
                raise HttpError(409, json.dumps(PROBE_PROBLEMS[state](port), ensure_ascii=False))
            if state == "starting":
                return "ComfyUI の起動を待っています (port %d)..." % port
            if state == "held":
                raise HttpError(500, json.dumps(port_taken_record(port), ensure_ascii=False))
            folder = self.comfyui_dir()
            self.comfy_missing = not folder
            if not folder:
                raise HttpError(404, json.dumps(not_found_record(self.comfyui_places()), ensure_ascii=False))
            if self.comfy.running() and self.comfy.port != port:
                self.comfy.stop()
            proc = self.start_comfy_process(folder, port)
        # A ComfyUI that cannot import its dependencies ends within seconds.
        wait_until(lambda: proc.poll() is not None or self.client().is_up(timeout=1.0), 8.0)
        if proc.poll() is not None:
            record = self.comfy.failure() or failure_record(proc.returncode, self.comfy.log_tail(), folder)
            raise HttpError(500, json.dumps(record, ensure_ascii=False))
        return "ComfyUI を起動しています (port %d)...%s" % (port, self.refused_note)

    def launch(self):
        """Brings up ComfyUI when a ComfyUI folder is known and nothing is on the port: a
        ComfyUI that is starting there, or a port held by anything, is waited for instead."""
        with self._launch_lock:
            if self.comfy.running():
                return
            port = self.comfy_port
            state = self.await_comfyui(port)
            if state == "starting":
                log("起動中の ComfyUI (port %d) を待ちましたが、まだ応答しません。" % port)
            if state == "other_user":
                log(other_user_record(port)["message"])
            if state is not None:
                return
            folder = self.comfyui_dir()
            self.comfy_missing = not folder
            if not folder:
                log("ComfyUI が見つかりません。探した場所: %s" % ", ".join(place for _, place in self.comfyui_places()))
                return
            self.start_comfy_process(folder, port)

    def comfy_problem(self, port):
        """Why ComfyUI does not answer on the port, as a record for the page, or None
        while it may still come up."""
        failure = self.comfy.failure()
        if failure is not None and self.comfy.port == port:
            return failure
        if self.comfy.running() and self.comfy.port != port:
            return {
                "error_type": "comfyui_other_port",
                "port": self.comfy.port,
                "message": "ComfyUI はポート %d で起動しています（ページはポート %d を使います）。"
                % (self.comfy.port, port),
            }
        if self.port_taken == port:
            return port_taken_record(port)
        if self.comfy_missing:
            # Even when one has been put in place since, only a POST starts it.
            return not_found_record(self.comfyui_places())
        return None

    def log_frontend(self, line):
        path = os.path.join(self.store.folder, "frontend.log")
        with self._log_lock:
            private_dir(self.store.folder)
            try:
                if os.path.getsize(path) > 5 * 1024 * 1024:
                    os.replace(path, path + ".old")
            except OSError:
                pass
            with open_private(path, "a", encoding="utf-8") as f:
                f.write(line.replace("\r", " ").replace("\n", " ") + "\n")

    def preset_path(self, name):
        return os.path.join(self.store.folder, "presets", name)

    def preset_asset(self, name):
        for folder in (os.path.join(SCRIPT_DIR, "presets"), self.public_dir):
            if folder and os.path.isfile(os.path.join(folder, name)):
                return os.path.join(folder, name)
        return None


def passive_type(filename):
    """(Content-Type, extra headers) for a file from outside the page's folder."""
    ctype = MEDIA_TYPES.get(os.path.splitext(filename)[1].lower())
    if ctype:
        return ctype, dict(PASSIVE_HEADERS)
    return "application/octet-stream", dict(
        PASSIVE_HEADERS,
        **{"Content-Disposition": "attachment; filename*=UTF-8''" + urllib.parse.quote(filename, safe="")},
    )


def log(text):
    sys.stderr.write("[app.py] %s\n" % text)
    sys.stderr.flush()


# What a ComfyUI probe's answer tells the page, as a record.
PROBE_PROBLEMS = {"forbidden": forbidden_record, "other_user": other_user_record}

# (method, path) -> function called with the request's Handler.
ROUTES = {}


def route(method, path):
    def deco(fn):
        ROUTES[(method, path)] = fn
        return fn

    return deco


class DeadlineReader(io.RawIOBase):
    """The connection's incoming bytes. Each read waits at most `idle` seconds, and none
    runs past `deadline` (time.monotonic()), however slowly the bytes trickle in."""

    def __init__(self, sock, idle):
        super().__init__()
        self._sock = sock
        self.idle = idle
        self.deadline = None

    def readable(self):
        return True

    def readinto(self, buf):
        wait = self.idle
        if self.deadline is not None:
            wait = min(wait, self.deadline - time.monotonic())
            if wait <= 0:
                raise TimeoutError("time limit for the request passed")
        self._sock.settimeout(wait)
        return self._sock.recv_into(buf)


class Handler(BaseHTTPRequestHandler):
    server_version = "kq7-app/1.0"
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT
    _failure = None
    _body_read = False
    _responded = False

    def log_message(self, fmt, *args):
        if self.server.store.debug():
            sys.stderr.write("[app.py] %s - %s\n" % (self.address_string(), fmt % args))

    def log_request(self, code="-", size="-"):
        # Every failed request leaves exactly one line; the rest only in debug mode.
        status = getattr(code, "value", code)
        if isinstance(status, int) and status >= 400:
            line = getattr(self, "requestline", "") or "-"
            log(
                "%s %s -> %d%s"
                % (self.address_string(), line[:300], status, ": " + self._failure if self._failure else "")
            )
            self._failure = None
        else:
            super().log_request(code, size)

    # ---- plumbing ----
    def setup(self):
        super().setup()
        self.rfile.close()
        self._reader = DeadlineReader(self.connection, self.timeout)
        self.rfile = io.BufferedReader(self._reader, 1 << 16)

    def handle_one_request(self):
        # Between requests a connection may idle; once a request begins, its headers
        # must be in within the header time limit.
        self._reader.deadline = None
        try:
            if not self.rfile.peek(1):
                self.close_connection = True
                return
        except OSError:
            self.close_connection = True
            return
        self._reader.deadline = time.monotonic() + self.server.header_timeout
        super().handle_one_request()

    def _end_deadline(self):
        self._reader.deadline = None
        self.connection.settimeout(self.timeout)

    def _origin(self):
        """(allowed, origin to echo)."""
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0].strip("[]").lower()
        if host and host not in ("127.0.0.1", "localhost", "::1"):
            return False, None
        origin = self.headers.get("Origin")
        if origin is None:
            return True, None
        if origin in self.server.allowed_origins():
            return True, origin
        return False, None

    def _cors(self):
        if self._allow_origin:
            self.send_header("Access-Control-Allow-Origin", self._allow_origin)
            self.send_header("Vary", "Origin")

    def start_response(self, status, headers):
        self._responded = True
        self.send_response(status)
        # A body left unread would be taken for the next request: end the connection.
        if self._has_body() and not self._body_read:
            self.send_header("Connection", "close")
        self._cors()
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()

    def send_body(self, status, data, ctype, headers=None):
        self.start_response(
            status,
            dict(
                {"Content-Type": ctype, "Content-Length": str(len(data)), "Cache-Control": "no-store"},
                **(headers or {}),
            ),
        )
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_json(self, obj, status=200):
        self.send_body(status, json.dumps(obj, ensure_ascii=False).encode("utf-8"), "application/json; charset=utf-8")

    def send_text(self, text, status=200):
        self.send_body(status, text.encode("utf-8"), "text/plain; charset=utf-8")

    def _has_body(self):
        return bool(self.headers.get("Transfer-Encoding")) or self.headers.get("Content-Length", "0") not in ("", "0")

    def read_body(self, limit=MAX_BODY):
        """The request body as a file: in memory while small, on disk beyond SPOOL_LIMIT."""
        if self.headers.get("Transfer-Encoding"):
            raise HttpError(411, "Content-Length のない要求は受け付けません。")
        try:
            length = int(self.headers.get("Content-Length") or 0)
            if length < 0:
                raise ValueError
        except ValueError:
            raise HttpError(400, "Content-Length が不正です。")
        if length > limit:
            raise HttpError(413, "リクエストが大きすぎます。")
        body = tempfile.SpooledTemporaryFile(max_size=SPOOL_LIMIT)
        self._reader.deadline = time.monotonic() + self.server.body_timeout
        try:
            left = length
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    raise ConnectionResetError("接続が途中で切れました")
                body.write(chunk)
                left -= len(chunk)
        except BaseException:
            body.close()
            raise
        finally:
            self._end_deadline()
        self._body_read = True
        body.seek(0)
        return body

    def read_object(self, refusal=None):
        """The request's JSON object. Any other JSON value is refused with 400 and `refusal`;
        without a refusal it reads as an empty object (every field absent)."""
        body = self.read_json()
        if isinstance(body, dict):
            return body
        if refusal is not None:
            raise HttpError(400, refusal)
        return {}

    def read_json(self):
        with self.read_body(MAX_JSON_BODY) as body:
            try:
                text = io.TextIOWrapper(body, encoding="utf-8").read()
            except UnicodeDecodeError:
                raise HttpError(400, "リクエストの JSON を読み取れません。")
        if not text.strip():
            return {}
        try:
            return json.loads(text)
        except ValueError:
            raise HttpError(400, "リクエストの JSON を読み取れません。")

    def _dispatch(self):
        self._end_deadline()
        self._body_read = False
        try:
            self._route()
        finally:
            if self._has_body() and not self._body_read:
                self.close_connection = True

    def _route(self):
        self._allow_origin = None
        self._responded = False
        ok, origin = self._origin()
        if not ok:
            self._failure = "Origin %s / Host %s" % (self.headers.get("Origin"), self.headers.get("Host"))
            return self.send_text("Forbidden: この Origin からの要求は受け付けません。", 403)
        self._allow_origin = origin
        url = urllib.parse.urlsplit(self.path)
        self.query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path
        try:
            fn = ROUTES.get((self.command if self.command != "HEAD" else "GET", path))
            if fn is not None:
                return fn(self)
            if self.command in ("GET", "HEAD"):
                if path.startswith("/workflows/"):
                    return self.serve_workflow(urllib.parse.unquote(path[len("/workflows/") :]))
                return self.serve_static(urllib.parse.unquote(path))
            if self.command == "POST" and path.startswith("/api/"):
                return self.send_text("未対応のコマンドです: %s" % path[5:], 404)
            return self.send_text("Not found", 404)
        except HttpError as e:
            return self.fail(e.status, str(e))
        except ComfyError as e:
            return self.fail(502, str(e))
        except (OSError, TimeoutError) as e:
            if isinstance(e, (BrokenPipeError, ConnectionResetError, TimeoutError)) or self._responded:
                # The client went away or stalled: nothing more can be said on this connection.
                self.close_connection = True
                log("%s %s: 接続が切れました (%s)" % (self.command, path, type(e).__name__))
                return None
            return self.fail(500, "サーバー内部エラー: %s" % e, repr(e))
        except Exception as e:  # keep serving; tell the page what went wrong
            return self.fail(500, "サーバー内部エラー: %s" % e, repr(e))

    def fail(self, status, text, note=None):
        """Answers a failed request (its one log line comes from log_request)."""
        self._failure = (note or text).replace("\n", " ")[:300]
        if self._responded:
            self.close_connection = True
            log("%s %s -> %d: %s (応答の途中)" % (self.command, self.path[:300], status, self._failure))
            return None
        return self.send_text(text, status)

    do_GET = do_POST = do_HEAD = _dispatch

    def do_OPTIONS(self):
        self._end_deadline()
        self._body_read = False
        self._allow_origin = None
        ok, origin = self._origin()
        if not ok:
            self._failure = "Origin %s / Host %s" % (self.headers.get("Origin"), self.headers.get("Host"))
            self.send_text("Forbidden", 403)
        else:
            self._allow_origin = origin
            headers = {
                "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
                "Access-Control-Allow-Headers": "Content-Type",
                "Access-Control-Max-Age": "600",
            }
            if origin and self.headers.get("Access-Control-Request-Private-Network") == "true":
                headers["Access-Control-Allow-Private-Network"] = "true"
            headers["Content-Length"] = "0"
            self.start_response(204, headers)
        if self._has_body():
            self.close_connection = True

    # ---- files ----
    def serve_file(self, path, ctype=None, headers=None):
        with open(path, "rb") as f:
            data = f.read()
        self.send_body(200, data, ctype or mimetypes.guess_type(path)[0] or "application/octet-stream", headers)

    def serve_passive_file(self, path):
        """A file that is not the page's own: media inline, anything else as a download."""
        ctype, headers = passive_type(os.path.basename(path))
        self.serve_file(path, ctype, headers)

    def serve_static(self, rel):
        root = self.server.public_dir
        if rel in ("", "/"):
            rel = "/index.html"
        name = rel.lstrip("/")
        if name in sum(PRESET_FILES.values(), ()):
            return self.serve_preset(name)
        if name.startswith("samples/"):
            sample = name[len("samples/") :]
            if safe_name(sample) and os.path.isfile(os.path.join(SCRIPT_DIR, "samples", sample)):
                return self.serve_passive_file(os.path.join(SCRIPT_DIR, "samples", sample))
        if not root or "\0" in name:
            return self.send_text("Not found", 404)
        full = os.path.realpath(os.path.join(root, name))
        base = os.path.realpath(root)
        if os.path.commonpath([full, base]) != base or not os.path.isfile(full):
            return self.send_text("Not found", 404)
        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        if ctype.startswith("text/") or ctype in ("application/json", "text/javascript"):
            ctype += "; charset=utf-8"
        return self.serve_file(full, ctype)

    def serve_workflow(self, name):
        if not safe_name(name) or not name.lower().endswith(".json"):
            return self.send_text("ファイル名が不正です。", 400)
        path = os.path.join(self.server.workflows_dir, name)
        if not os.path.isfile(path):
            return self.send_text("ワークフローが見つかりません: %s" % name, 404)
        return self.serve_file(path, "application/json; charset=utf-8", PASSIVE_HEADERS)

    def serve_preset(self, name):
        saved = self.server.preset_path(name)
        path = saved if os.path.isfile(saved) else self.server.preset_asset(name)
        if not path:
            return self.send_text("プリセットファイルがありません: %s" % name, 404)
        return self.serve_file(path, "application/json; charset=utf-8", PASSIVE_HEADERS)


# ------------------------------------------------------------------ routes ---


@route("GET", "/api/check_comfyui_status")
def check_comfyui_status(handler):
    """true or false; when ComfyUI cannot come up (not found, ended, refusing us, on
    another port) a 409 whose body is a record with error_type and message."""
    port = parse_port(handler.query.get("port"), handler.server.comfy_port)
    state = handler.server.client(port).probe(timeout=2.0)
    if state == "up":
        return handler.send_json(True)
    problem = PROBE_PROBLEMS[state](port) if state in PROBE_PROBLEMS else handler.server.comfy_problem(port)
    if problem:
        raise HttpError(409, json.dumps(problem, ensure_ascii=False))
    handler.send_json(False)


@route("POST", "/api/start_comfyui")
def start_comfyui(handler):
    body = handler.read_object()
    port = parse_port(body.get("port"), handler.server.comfy_port)
    handler.send_json({"success": True, "message": handler.server.start_comfyui(port)})


@route("POST", "/api/stop_comfyui")
def stop_comfyui(handler):
    handler.read_json()
    if handler.server.comfy.stop():
        return handler.send_json({"success": True, "message": "ComfyUI を停止しました。"})
    handler.send_json(
        {"success": True, "message": "このアプリが起動した ComfyUI はありません（外部の ComfyUI は停止しません）。"}
    )


@route("POST", "/api/check_and_install_nodes")
def check_and_install_nodes(handler):
    body = handler.read_object()
    graph = body.get("workflow")
    if not isinstance(graph, dict):
        return handler.send_json({"success": False, "installed": [], "message": "ワークフローがありません。"})
    try:
        port = parse_port(body.get("port"), handler.server.comfy_port)
        handler.server.set_port(port)
        known = handler.server.client(port).get_json("/object_info", timeout=60)
    except (HttpError, ComfyError) as e:
        return handler.send_json(
            {"success": False, "installed": [], "message": "ComfyUI のノード一覧を取得できません: %s" % e}
        )
    missing = sorted(
        {n.get("class_type") for n in graph.values() if isinstance(n, dict) and isinstance(n.get("class_type"), str)}
        - set(known)
    )
    if missing:
        # Installing third-party code is left to the user: report what is missing.
        return handler.send_json(
            {
                "success": False,
                "installed": [],
                "missing": missing,
                "message": "不足しているカスタムノードがあります: %s（自動インストールは行いません。"
                "内容を確認のうえ ComfyUI Manager などでインストールしてください）" % ", ".join(missing),
            }
        )
    handler.send_json(
        {"success": True, "installed": [], "missing": [], "message": "必要なカスタムノードはすべて揃っています。"}
    )


@route("GET", "/api/detected_models")
def detected_models(handler):
    dirs = []
    base = os.environ.get("LOCALAPPDATA")
    installs = os.path.join(base, "Comfy-Desktop", "ComfyUI-Installs") if base else None
    if installs and os.path.isdir(installs):
        for entry in sorted(os.listdir(installs)):
            for sub in ("models", os.path.join("ComfyUI", "models")):
                path = os.path.join(installs, entry, sub)
                if os.path.isdir(path):
                    dirs.append(path)
    handler.send_json({"desktop_dirs": dirs})


def comfyui_info(handler):
    folder = handler.server.comfyui_dir()
    return {
        "base_dir": folder or "",
        "script_path": os.path.join(folder, "main.py") if folder else "",
        "source": handler.server.comfyui_source(folder),
    }


@route("GET", "/api/get_comfyui_info")
def get_comfyui_info(handler):
    handler.send_json(comfyui_info(handler))


@route("POST", "/api/rescan_comfyui")
def rescan_comfyui(handler):
    handler.read_json()
    handler.send_json(comfyui_info(handler))


@route("POST", "/api/set_comfyui_path")
def set_comfyui_path(handler):
    body = handler.read_object()
    folder = chosen_folder(body.get("comfyui_dir"))
    if not folder:
        raise HttpError(400, "ComfyUI のフォルダー（main.py のある絶対パス）を指定してください。")
    problem = comfyui_dir_problem(folder)
    if problem:
        raise HttpError(400, "%s: %s" % (problem, folder))
    folder = os.path.abspath(folder)
    old = handler.server.store.get("comfyui_dir")
    handler.server.store.update(comfyui_dir=folder)
    log(
        "ComfyUI のフォルダーを変更しました: %s -> %s (Origin: %s)"
        % (old or "(未設定)", folder, handler.headers.get("Origin") or "なし")
    )
    handler.send_json({"success": True, "base_dir": folder})


def manual_repair(handler, what):
    """Updating ComfyUI and installing packages download and run code: the user runs
    those steps. On Linux the answer names the exact command for the interpreter that
    runs ComfyUI."""
    if os.name == "nt":
        raise HttpError(
            501,
            "アップデーターは自動では実行しません。ComfyUI フォルダーの update フォルダーにある"
            "アップデート用スクリプトを内容を確認のうえ手動で実行してください。"
            if what == "update_command"
            else "依存パッケージの自動インストールは行いません。ComfyUI の Python で "
            "requirements.txt を確認のうえ pip install を手動で実行してください。",
        )
    failure = handler.server.comfy.failure() or {}
    folder = handler.server.comfy.folder or handler.server.comfyui_dir()
    python = handler.server.comfy.python or (comfyui_python(folder) if folder else None)
    command = failure.get(what) or repair_commands(folder, python, failure.get("missing_packages"))[what]
    raise HttpError(409, "自動では実行しません。端末で次のコマンドを手動で実行してください:\n" + command)


@route("POST", "/api/run_comfyui_updater")
def run_comfyui_updater(handler):
    handler.read_json()
    manual_repair(handler, "update_command")


@route("POST", "/api/fix_comfyui_dependencies")
def fix_comfyui_dependencies(handler):
    handler.read_json()
    manual_repair(handler, "pip_command")


@route("POST", "/api/log_frontend")
def log_frontend(handler):
    body = handler.read_object()
    message = body.get("message")
    if isinstance(message, str):
        handler.server.log_frontend(message[:10000])
    handler.send_json({"success": True})


@route("POST", "/api/save_folder_config")
def save_folder_config(handler):
    body = handler.read_object("フォルダ設定が不正です。")
    values = {k: body[k].strip() for k in ("inputFolder", "outputFolder") if isinstance(body.get(k), str)}
    handler.server.store.update(**values)
    handler.send_json({"success": True})


@route("POST", "/api/select_folder")
def select_folder(handler):
    handler.read_json()
    path = pick_folder()
    if path is None:
        return handler.send_json(
            {"success": False, "error": "フォルダ選択ダイアログを表示できません（デスクトップ環境がありません）。"}
        )
    if not path:
        return handler.send_json({"canceled": True})
    handler.send_json({"success": True, "path": path, "folder": path})


@route("GET", "/api/get_default_folders")
def get_default_folders(handler):
    store = handler.server.store
    _, folders = handler.server.comfyui_layout()
    in_dir = store.get("inputFolder") or (folders["input"] if folders else "")
    out_dir = store.get("outputFolder") or (folders["output"] if folders else "")
    body = {"inputFolder": in_dir, "outputFolder": out_dir, "debug": store.debug()}
    visible = store.get("show_prompt_assistant")
    if isinstance(visible, bool):
        body["show_prompt_assistant"] = visible
    handler.send_json(body)


@route("POST", "/api/save_prompt_assistant_visibility")
def save_prompt_assistant_visibility(handler):
    body = handler.read_object()
    if isinstance(body.get("visible"), bool):
        handler.server.store.update(show_prompt_assistant=body["visible"])
    handler.send_json({"success": True})


@route("GET", "/api/list_workflows")
def list_workflows(handler):
    folder = handler.server.workflows_dir
    try:
        names = sorted(
            n
            for n in os.listdir(folder)
            if n.lower().endswith(".json") and not n.startswith(".") and os.path.isfile(os.path.join(folder, n))
        )
    except OSError:
        return handler.send_json(
            {"success": False, "workflows": [], "error": "ワークフローフォルダーがありません: %s" % folder}
        )
    handler.send_json({"success": True, "workflows": names})


@route("GET", "/api/get_selected_studio")
def get_selected_studio(handler):
    store = handler.server.store
    handler.send_json(
        {
            "success": True,
            "selected_studio": store.get("selected_studio"),
            "selected_workflow": store.get("selected_workflow"),
        }
    )


@route("POST", "/api/save_selected_studio")
def save_selected_studio(handler):
    body = handler.read_object("スタジオ情報が不正です。")
    handler.server.store.update(
        selected_studio=body.get("studio") if isinstance(body.get("studio"), str) else None,
        selected_workflow=body.get("workflow") if isinstance(body.get("workflow"), str) else None,
    )
    handler.send_json({"success": True})


@route("GET", "/api/get_comfyui_history")
def get_comfyui_history(handler):
    port = parse_port(handler.query.get("port"), handler.server.comfy_port)
    # A GET changes nothing here: the port serves this request only.
    handler.send_json(handler.server.client(port).get_json("/history", timeout=30))


@route("POST", "/api/start_batch")
def start_batch(handler):
    body = handler.read_object("バッチ設定が不正です。")
    port = parse_port(body.get("port"), handler.server.comfy_port)
    try:
        job = handler.server.batch.prepare(body)
    except ValueError as e:
        raise HttpError(400, str(e))
    handler.server.set_port(port)
    try:
        handler.server.batch.start(job, port)
    except RuntimeError as e:
        raise HttpError(409, str(e))
    handler.send_json({"success": True, "message": "バッチ処理を開始しました（%d 件）。" % len(job["files"])})


@route("GET", "/api/batch_status")
def batch_status(handler):
    handler.send_json(handler.server.batch.status())


@route("POST", "/api/stop_batch")
def stop_batch(handler):
    handler.read_json()
    active = handler.server.batch.stop()
    handler.send_json(
        {
            "success": True,
            "message": "バッチ処理の中止を要求しました。" if active else "実行中のバッチ処理はありません。",
        }
    )


def checked_file_query(filename, subfolder, kind):
    if not safe_name(filename):
        raise HttpError(400, "ファイル名が不正です。")
    if not safe_subfolder(subfolder):
        raise HttpError(400, "サブフォルダーが不正です。")
    if kind not in VIEW_KINDS:
        raise HttpError(400, "種類 (type) が不正です。")


@route("GET", "/view")
def view(handler):
    filename, subfolder = handler.query.get("filename", ""), handler.query.get("subfolder", "")
    kind = handler.query.get("type") or "output"
    checked_file_query(filename, subfolder, kind)
    headers = {"Range": handler.headers["Range"]} if handler.headers.get("Range") else None
    resp = handler.server.client().view(filename, subfolder, kind, headers)
    with resp:
        status = getattr(resp, "status", None) or resp.code
        # The type follows the name, never ComfyUI's answer: uploads can be anything.
        ctype, extra = passive_type(filename)
        if status >= 400:
            ctype, extra = "text/plain; charset=utf-8", dict(PASSIVE_HEADERS)
        extra.update({k: resp.headers[k] for k in ("Content-Range", "Accept-Ranges") if resp.headers.get(k)})
        length = resp.headers.get("Content-Length")
        if length is None:
            return handler.send_body(status, resp.read(), ctype, extra)
        # Videos can be large: pass them through without holding them in memory.
        handler.start_response(
            status, dict(extra, **{"Content-Type": ctype, "Content-Length": length, "Cache-Control": "no-store"})
        )
        if handler.command != "HEAD":
            shutil.copyfileobj(resp, handler.wfile, 1 << 20)


@route("POST", "/api/save_image")
def save_image(handler):
    body = handler.read_object("保存要求が不正です。")
    filename, subfolder = body.get("filename"), body.get("subfolder") or ""
    kind = body.get("type") or "output"
    checked_file_query(filename, subfolder, kind)
    dest = body.get("destFilename") or filename
    if not safe_name(dest):
        raise HttpError(400, "保存ファイル名が不正です。")
    folder = chosen_folder(body.get("outputFolder"))
    if not folder:
        raise HttpError(400, "出力フォルダは絶対パスで指定してください。")
    data = handler.server.client().fetch_file(filename, subfolder, kind)
    path = save_new_file(folder, dest, data)
    handler.send_json({"success": True, "path": path, "message": "保存しました: %s" % path})


@route("POST", "/api/capture_screen")
def capture_screen(handler):
    handler.read_json()
    try:
        png = capture_screen_png()
    except RuntimeError as e:
        raise HttpError(501, str(e))
    handler.send_json({"success": True, "image": "data:image/png;base64," + base64.b64encode(png).decode("ascii")})


def preset_language(data):
    """'jp' when most prompt texts of a preset set are Japanese, else 'en'."""
    texts = []

    def walk(v, key=None):
        if isinstance(v, dict):
            for k, x in v.items():
                walk(x, k)
        elif isinstance(v, list):
            for x in v:
                walk(x, key)
        elif isinstance(v, str) and key in ("prompt", "subject", "scene", "bgm", "action", "style") and v.strip():
            texts.append(v)

    walk(data)
    jp = sum(1 for t in texts if has_japanese(t))
    return "jp" if texts and jp * 2 >= len(texts) else "en"


def asked_language(value):
    """The preset language a request names ('jp' or 'en'), None when it names none."""
    if value in (None, ""):
        return None
    if value not in ("jp", "en"):
        raise HttpError(400, "lang には jp または en を指定してください。")
    return value


def save_preset(handler, studio):
    body = handler.read_object("プリセットの形式が不正です。")
    lang = asked_language(handler.query.get("lang")) or preset_language(body)
    name = PRESET_FILES[studio][0 if lang == "jp" else 1]
    path = handler.server.preset_path(name)
    if os.path.isfile(path):
        with open(path, "rb") as f:
            write_atomic(path + ".bak", f.read())
    write_atomic(path, json.dumps(body, ensure_ascii=False, indent=2).encode("utf-8"))
    handler.server.store.update(**{"preset_language_" + studio: lang})
    handler.send_json({"success": True, "message": "プリセットを保存しました (%s)。" % name})


@route("POST", "/api/save_presets")
def save_presets(handler):
    save_preset(handler, "image")


@route("POST", "/api/save_wizard_genre_presets")
def save_wizard_genre_presets(handler):
    save_preset(handler, "movie")


@route("POST", "/api/restore_default_presets")
def restore_default_presets(handler):
    body = handler.read_object()
    studio = body.get("studio")
    if studio not in PRESET_FILES:
        raise HttpError(400, "studio には image または movie を指定してください。")
    lang = asked_language(body.get("lang") or handler.query.get("lang"))
    lang = lang or handler.server.store.get("preset_language_" + studio) or "jp"
    name = PRESET_FILES[studio][0 if lang == "jp" else 1]
    asset = handler.server.preset_asset(name)
    if not asset:
        raise HttpError(404, "初期プリセットファイルが見つかりません: %s" % name)
    with open(asset, "r", encoding="utf-8") as f:
        data = json.load(f)
    # Only the restored language's saved set is set aside; the other stays the user's.
    saved = handler.server.preset_path(name)
    if os.path.isfile(saved):
        os.replace(saved, saved + ".bak")
    handler.send_json(
        {
            "success": True,
            "message": "工場出荷状態に戻しました (%s)。直前の設定は .bak に退避しました。" % name,
            "data": data,
        }
    )


@route("POST", "/api/download_model")
def download_model(handler):
    body = handler.read_object("ダウンロード要求が不正です。")
    folder, folders = handler.server.comfyui_layout()
    if not folder:
        return handler.send_json({"success": False, "message": "ComfyUI のフォルダーが見つかりません。"})
    ok, message = handler.server.download.start(
        folders["models"], body.get("filename"), body.get("folder"), body.get("url")
    )
    handler.send_json({"success": ok, "message": message})


@route("GET", "/api/download_status")
def download_status(handler):
    handler.send_json(handler.server.download.record())


@route("POST", "/api/")
def run_reproduction_script(handler):
    """The reproduction scripts: one generation from a workflow file, saved to output_path."""
    body = handler.read_object("リクエストの形式が不正です。")
    name = body.get("workflow")
    if not safe_name(name) or not os.path.isfile(os.path.join(handler.server.workflows_dir, name)):
        raise HttpError(400, "ワークフローが見つかりません: %s" % name)
    with open(os.path.join(handler.server.workflows_dir, name), "r", encoding="utf-8") as f:
        graph = json.load(f)
    if isinstance(graph, dict) and graph.get("type") == "comfyui_control_state":
        graph = graph.get("workflow")
    if not isinstance(graph, dict) or isinstance(graph.get("nodes"), list):
        raise HttpError(400, "API 形式のワークフローのみ実行できます: %s" % name)
    out = body.get("output_path")
    out_dir = chosen_folder(os.path.dirname(out)) if isinstance(out, str) else None
    stem = os.path.splitext(os.path.basename(out))[0] if isinstance(out, str) else ""
    if not out_dir or not stem or os.path.dirname(os.path.abspath(out_dir)) == os.path.abspath(out_dir):
        # An empty output folder in the page gives "/name": never write into a drive root.
        raise HttpError(400, "output_path は出力フォルダを含む絶対パスのファイル名で指定してください。")
    port = parse_port(body.get("port"), handler.server.comfy_port)
    client = handler.server.client(port)
    graph = copy.deepcopy(graph)

    def upload(path):
        with open(path, "rb") as f:
            return client.upload(f.read(), os.path.basename(path))

    try:
        fill_script_payload(graph, body, upload)
        entry = run_graph(client, graph)
        saved = save_outputs(client, entry, out_dir, stem)
    except ValueError as e:
        raise HttpError(400, str(e))
    except RunError as e:
        return handler.send_json({"success": False, "error": str(e), "validation_error": e.validation}, 500)
    handler.send_json({"success": True, "saved": saved, "message": "生成が完了しました: %s" % ", ".join(saved)})


# -------------------------------------------------------------------- start ---


def find_public_dir():
    for folder in (os.path.join(SCRIPT_DIR, "public"), os.path.join(os.path.dirname(SCRIPT_DIR), "public")):
        if os.path.isfile(os.path.join(folder, "index.html")):
            return folder
    return os.path.join(os.path.dirname(SCRIPT_DIR), "public")


def find_workflows_dir(name):
    if name:
        path = name if os.path.isabs(name) else os.path.join(SCRIPT_DIR, name)
        if os.path.isdir(path):
            return path
    return os.path.join(SCRIPT_DIR, "workflows")


def parse_args(argv):
    p = argparse.ArgumentParser(description="Korvel Lumeria application API server")
    p.add_argument("--no-browser", action="store_true")
    p.add_argument("--session-id")
    p.add_argument("--cache-id")
    p.add_argument("--workflows-dir")
    p.add_argument("--cpu", action="store_true")
    p.add_argument("--comfyui-folder", action="store_true", help="print the ComfyUI folder as JSON and exit")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.comfyui_folder:
        return print_comfyui_answer()
    try:
        server = AppServer((HOST, PORT), find_workflows_dir(args.workflows_dir), find_public_dir(), cpu=args.cpu)
    except OSError as e:
        log("127.0.0.1:%d で待ち受けできません: %s" % (PORT, e))
        return 1

    # The handlers only note the signal: an exception raised from a handler lands
    # wherever the main thread happens to be, and inside a callback it is swallowed.
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda signum, frame: stop.append(signum))
    log("listening on http://%s:%d (workflows: %s)" % (HOST, PORT, server.workflows_dir))
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    serving.start()
    launcher = threading.Thread(target=server.launch, daemon=True)
    launcher.start()
    try:
        while not stop and serving.is_alive():
            time.sleep(0.2)
    finally:
        server.shutdown()
        launcher.join(5)
        server.batch.stop()
        server.comfy.stop()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
