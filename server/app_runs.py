"""Jobs that this server runs through ComfyUI: batch runs, reproduction-script runs,
model downloads; plus the graph edits they need."""

import copy
import errno
import functools
import os
import random
import re
import stat
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from app_comfy import ComfyClient, ComfyError

IMAGE_EXTS = (".png", ".jpg", ".jpeg", ".webp", ".bmp", ".gif", ".tif", ".tiff")
VIDEO_EXTS = (".mp4", ".webm", ".mov", ".mkv", ".avi", ".m4v", ".gif")
AUDIO_EXTS = (".wav", ".mp3", ".flac", ".ogg", ".m4a", ".aac", ".opus")
MEDIA_INPUTS = (("image", IMAGE_EXTS), ("video", VIDEO_EXTS), ("audio", AUDIO_EXTS))
PROMPT_KEYS = ("text", "prompt", "value", "string")
OUTPUT_LISTS = ("images", "gifs", "videos", "audio")


class RunError(Exception):
    """A run failed; validation carries ComfyUI's node_errors when the graph was refused."""

    def __init__(self, message, validation=None, interrupted=False):
        super().__init__(message)
        self.validation = validation
        self.interrupted = interrupted


# ---------------------------------------------------------------- names ---


def safe_name(name):
    """A bare file name: no folder parts, no parent steps, nothing hidden in it."""
    if not isinstance(name, str) or not name or name in (".", ".."):
        return False
    if "/" in name or "\\" in name or "\0" in name or ":" in name:
        return False
    return True


def safe_subfolder(sub):
    """A relative folder below a ComfyUI folder kind (may be empty)."""
    if sub is None or sub == "":
        return True
    if not isinstance(sub, str) or "\0" in sub or ":" in sub:
        return False
    if sub.startswith(("/", "\\")):
        return False
    parts = sub.replace("\\", "/").split("/")
    return all(p not in ("..",) for p in parts)


def chosen_folder(path):
    """A folder the user chose: must be an absolute path."""
    if not isinstance(path, str) or not path.strip() or "\0" in path:
        return None
    path = os.path.expanduser(path.strip())
    return path if os.path.isabs(path) else None


def _numbered(folder, name, n):
    stem, ext = os.path.splitext(name)
    return os.path.join(folder, name if n == 0 else "%s (%d)%s" % (stem, n, ext))


def current_umask():
    """The process's umask, read without changing it (os.umask can only set it, and
    setting it for a moment would race with files other threads create)."""
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return _START_UMASK


def _read_umask_once():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# Read at import, before any thread runs: the fallback where /proc does not say it.
_START_UMASK = _read_umask_once()


def save_new_file(folder, name, data):
    """Writes data as folder/name, or folder/stem (n).ext when that is taken, and returns
    the path. The name is claimed atomically, so saves running at the same moment never
    overwrite each other, and a file only appears once it is whole. The file gets the
    mode of any new file of the user (mkstemp's own 0600 would hide it from others who
    may read ComfyUI's outputs beside it)."""
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            if hasattr(os, "fchmod"):
                os.fchmod(f.fileno(), 0o666 & ~current_umask())
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        for n in range(100000):
            path = _numbered(folder, name, n)
            try:
                os.link(tmp, path)
                return path
            except FileExistsError:
                continue
            except OSError:
                # No hard links here (FAT, some network shares): each system says so its own way.
                return _save_exclusive(folder, name, data, n)
        raise FileExistsError(errno.EEXIST, "空いているファイル名がありません", os.path.join(folder, name))
    finally:
        try:
            os.remove(tmp)
        except OSError:
            pass


def _save_exclusive(folder, name, data, first):
    """For file systems without hard links: create the file exclusively, then fill it."""
    for n in range(first, 100000):
        path = _numbered(folder, name, n)
        try:
            f = open(path, "xb")
        except FileExistsError:
            continue
        try:
            with f:
                f.write(data)
        except BaseException:
            os.remove(path)
            raise
        return path
    raise FileExistsError(errno.EEXIST, "空いているファイル名がありません", os.path.join(folder, name))


# ---------------------------------------------------------------- graph ---


# The graph rules below are the page's (js/studio/graph.js), case for case:
# tests/cases/graph-rules.json holds both to the same cases.

_CANONICAL_INT = re.compile(r"0|[1-9][0-9]*")
_DIGIT_RUNS = re.compile(r"[0-9]+|[^0-9]+")


def node_order(graph):
    """Canonical integer ids ascending, then the others in file order."""
    ints = sorted((k for k in graph if _CANONICAL_INT.fullmatch(k)), key=int)
    taken = set(ints)
    return ints + [k for k in graph if k not in taken]


def prompt_key(inputs):
    """The first input of PROMPT_KEYS that holds text, or None."""
    return next((key for key in PROMPT_KEYS if isinstance(inputs.get(key), str)), None)


def apply_prompts(graph, prompts):
    for node_id, text in (prompts or {}).items():
        node = graph.get(str(node_id))
        if not isinstance(node, dict) or not isinstance(node.get("inputs"), dict) or not isinstance(text, str):
            continue
        key = prompt_key(node["inputs"])
        if key:
            node["inputs"][key] = text


def apply_numbers(graph, params):
    for key, value in (params or {}).items():
        if "." not in key or isinstance(value, bool) or not isinstance(value, (int, float)):
            continue
        node_id, name = key.split(".", 1)
        node = graph.get(node_id)
        if isinstance(node, dict) and isinstance(node.get("inputs"), dict):
            node["inputs"][name] = value


def apply_seed(graph, seed):
    for node_id in node_order(graph):
        inputs = graph[node_id].get("inputs") if isinstance(graph[node_id], dict) else None
        if isinstance(inputs, dict):
            for name in ("seed", "noise_seed"):
                if name in inputs:
                    inputs[name] = seed


def media_input(node):
    """(input name, accepted extensions) of a loader node, or None."""
    inputs = node.get("inputs") if isinstance(node, dict) else None
    if not isinstance(inputs, dict):
        return None
    for name, exts in MEDIA_INPUTS:
        if name in inputs and not isinstance(inputs[name], list):
            return name, exts
    return None


_FULL_WIDTH_DIGITS = {0xFF10 + d: str(d) for d in range(10)}


def _given(value):
    """A title the page takes: not missing, false, zero or empty."""
    return value not in (None, False, "")


def slot_priority(node):
    """1 when the node's title holds the digit 1 (full-width too), else 2, 3 or 4 for
    the first of those it holds, else 99. The title is _meta.title, else title, else
    properties["Node name for S&R"]."""
    if not isinstance(node, dict):
        return 99
    meta, props = node.get("_meta"), node.get("properties")
    titles = (
        meta.get("title") if isinstance(meta, dict) else None,
        node.get("title"),
        props.get("Node name for S&R") if isinstance(props, dict) else None,
    )
    title = str(next((t for t in titles if _given(t)), "")).translate(_FULL_WIDTH_DIGITS)
    return next((d for d in (1, 2, 3, 4) if str(d) in title), 99)


def _compare_int_text(a, b):
    return len(a) - len(b) if len(a) != len(b) else (a > b) - (a < b)


def natural_compare(a, b):
    """Node ids compared as texts whose digit runs compare by value ("9" before "10")."""
    ra, rb = _DIGIT_RUNS.findall(a), _DIGIT_RUNS.findall(b)
    for x, y in zip(ra, rb):
        if x == y:
            continue
        if x[0] in "0123456789" and y[0] in "0123456789":
            c = _compare_int_text(x.lstrip("0") or "0", y.lstrip("0") or "0")
            if c:
                return c
            continue
        return -1 if x < y else 1
    return len(ra) - len(rb)


def image_nodes(graph):
    """Image inputs in the page's slot order: title number, then node id."""
    ids = [k for k in node_order(graph) if isinstance(graph[k], dict) and graph[k].get("class_type") == "LoadImage"]
    keys = {k: slot_priority(graph[k]) for k in ids}
    return sorted(ids, key=functools.cmp_to_key(lambda a, b: keys[a] - keys[b] or natural_compare(a, b)))


def prompt_nodes(graph):
    out = []
    for k in node_order(graph):
        node = graph[k]
        if not isinstance(node, dict) or node.get("class_type") == "LoadImage":
            continue
        inputs = node.get("inputs")
        key = prompt_key(inputs) if isinstance(inputs, dict) else None
        if key:
            out.append((k, key))
    return out


def output_records(history_entry):
    """Every file a finished job wrote, in node order, temp previews left out."""
    out = []
    for node_out in (history_entry.get("outputs") or {}).values():
        for key in OUTPUT_LISTS:
            for rec in node_out.get(key) or []:
                if isinstance(rec, dict) and rec.get("filename") and rec.get("type", "output") != "temp":
                    out.append(rec)
    return out


# ------------------------------------------------------------------ run ---


def _error_text(messages):
    for event, data in messages or []:
        if event == "execution_error":
            text = "%s: %s" % (data.get("exception_type", ""), data.get("exception_message", ""))
            node = data.get("node_type") or data.get("node_id")
            return ("%s (ノード %s)" % (text.strip(), node)) if node else text.strip()
    return None


def _validation_text(node_errors):
    """The node errors of a /prompt reply as "message: details" lines."""
    lines = []
    for node_id, entry in node_errors.items():
        errors = entry.get("errors") if isinstance(entry, dict) else None
        for err in errors if isinstance(errors, list) else []:
            if isinstance(err, dict):
                lines.append("%s: %s (ノード %s)" % (err.get("message", ""), err.get("details", ""), node_id))
    return "\n".join(lines)


def _cancel(client, prompt_id):
    """Takes our job out of ComfyUI's queue, or interrupts it when it runs, and
    leaves other clients' jobs alone."""
    try:
        queue = client.get_json("/queue", timeout=10)
        running = any(
            isinstance(item, list) and len(item) > 1 and item[1] == prompt_id
            for item in queue.get("queue_running") or []
        )
        if running:
            client.post_json("/interrupt", {"prompt_id": prompt_id})
        else:
            client.post_json("/queue", {"delete": [prompt_id]})
    except (ComfyError, ValueError, AttributeError):
        pass


def run_graph(client, graph, stop=None, poll=0.25, lost_after=60.0):
    """Queues one graph and waits for its end; returns ComfyUI's history entry."""
    status, reply = client.post_json("/prompt", {"prompt": graph, "client_id": client.client_id})
    if status != 200 or not isinstance(reply, dict) or not reply.get("prompt_id"):
        reply = reply if isinstance(reply, dict) else {}
        err = reply.get("error")
        if isinstance(err, dict):
            msg = err.get("message") or err.get("type") or "validation error"
            if err.get("details"):
                msg += ": " + str(err["details"])
        else:
            msg = str(err or "ComfyUI がワークフローを受け付けませんでした (HTTP %d)" % status)
        node_errors = reply.get("node_errors")
        raise RunError(msg, validation={"node_errors": node_errors} if node_errors else None)
    prompt_id = reply["prompt_id"]
    node_errors = reply.get("node_errors")
    if node_errors and isinstance(node_errors, dict):
        # ComfyUI dropped the failing outputs and would run only the rest: a
        # partial result is no success, so the job goes and the errors are shown.
        _cancel(client, prompt_id)
        raise RunError(
            "一部の出力ノードが検証に失敗しました: " + _validation_text(node_errors),
            validation={"node_errors": node_errors},
        )
    interrupted_at = None
    last_seen = time.monotonic()
    while True:
        if stop is not None and stop.is_set() and interrupted_at is None:
            interrupted_at = time.monotonic()
            _cancel(client, prompt_id)
        try:
            hist = client.get_json("/history/" + urllib.parse.quote(prompt_id), timeout=10)
            last_seen = time.monotonic()
        except (ComfyError, ValueError):
            if time.monotonic() - last_seen > lost_after:
                raise RunError("ComfyUI との接続が切れました。")
            hist = {}
        entry = hist.get(prompt_id) if isinstance(hist, dict) else None
        st = (entry or {}).get("status") or {}
        if entry and (st.get("completed") or st.get("status_str") in ("success", "error")):
            events = [m[0] for m in st.get("messages") or [] if isinstance(m, list) and m]
            if "execution_interrupted" in events:
                raise RunError("中断されました。", interrupted=True)
            if st.get("status_str") == "error" or "execution_error" in events:
                raise RunError(_error_text(st.get("messages")) or "ComfyUI の実行でエラーが発生しました。")
            return entry
        if interrupted_at is not None and time.monotonic() - interrupted_at > 10:
            # Deleted from the queue before it ran: it never reaches the history.
            raise RunError("中断されました。", interrupted=True)
        time.sleep(poll)


def save_outputs(client, entry, folder, stem):
    """Copies a job's files into folder as stem.ext, stem_2.ext, ...; returns the paths."""
    os.makedirs(folder, exist_ok=True)
    saved = []
    for i, rec in enumerate(output_records(entry)):
        data = client.fetch_file(rec["filename"], rec.get("subfolder", ""), rec.get("type", "output"))
        ext = os.path.splitext(rec["filename"])[1] or ".png"
        name = "%s%s%s" % (stem, "" if i == 0 else "_%d" % (i + 1), ext)
        saved.append(save_new_file(folder, name, data))
    return saved


# ---------------------------------------------------------------- batch ---


class BatchRunner:
    """One batch at a time: every matching file of a folder through ComfyUI."""

    def __init__(self):
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        self._status = self._idle()

    @staticmethod
    def _idle():
        return {
            "active": False,
            "current": 0,
            "total": 0,
            "current_filename": "",
            "error": None,
            "validation_error": None,
            "interrupted": False,
        }

    def status(self):
        with self._lock:
            return dict(self._status)

    def _set(self, **kw):
        with self._lock:
            self._status.update(kw)

    def prepare(self, body):
        """Checks a start request; returns the job or raises ValueError with the reason."""
        graph = body.get("workflow")
        if not isinstance(graph, dict) or not graph:
            raise ValueError("ワークフローがありません。")
        in_dir = chosen_folder(body.get("inputFolder"))
        out_dir = chosen_folder(body.get("outputFolder"))
        if not in_dir or not out_dir:
            raise ValueError("入力フォルダと出力フォルダは絶対パスで指定してください。")
        if not os.path.isdir(in_dir):
            raise ValueError("入力フォルダが見つかりません: %s" % in_dir)
        target = str(body.get("targetNodeId") or "")
        spec = media_input(graph.get(target)) if target else None
        if not spec:
            raise ValueError("バッチ対象のノードがワークフローにありません: %s" % (target or "(未指定)"))
        files = sorted(
            f
            for f in os.listdir(in_dir)
            if os.path.isfile(os.path.join(in_dir, f)) and f.lower().endswith(spec[1]) and not f.startswith(".")
        )
        if not files:
            raise ValueError("入力フォルダに処理できるファイルがありません: %s" % in_dir)
        seed = body.get("seed")
        if isinstance(seed, bool) or not isinstance(seed, (int, float)):
            seed = -1
        return {
            "graph": graph,
            "in_dir": in_dir,
            "out_dir": out_dir,
            "target": target,
            "input": spec[0],
            "files": files,
            "prompts": body.get("prompts") or {},
            "numbers": body.get("numericParams") or {},
            "seed": int(seed),
        }

    def start(self, job, port):
        with self._lock:
            if self._thread is not None and self._thread.is_alive():
                raise RuntimeError("バッチ処理は既に実行中です。")
            self._stop.clear()
            self._status = self._idle()
            self._status.update(active=True, total=len(job["files"]), current_filename=job["files"][0])
            self._thread = threading.Thread(target=self._run, args=(job, port), daemon=True)
            self._thread.start()

    def stop(self):
        self._stop.set()
        return self.status()["active"]

    def wait(self, timeout=None):
        t = self._thread
        if t is not None:
            t.join(timeout)

    def _run(self, job, port):
        client = ComfyClient(port)
        done = 0
        try:
            for i, name in enumerate(job["files"]):
                if self._stop.is_set():
                    self._set(interrupted=True)
                    break
                self._set(current=i, current_filename=name)
                path = os.path.join(job["in_dir"], name)
                with open(path, "rb") as f:
                    uploaded = client.upload(f.read(), name)
                graph = copy.deepcopy(job["graph"])
                graph[job["target"]]["inputs"][job["input"]] = uploaded
                apply_prompts(graph, job["prompts"])
                apply_numbers(graph, job["numbers"])
                seed = job["seed"] if job["seed"] >= 0 else random.randrange(10**12)
                apply_seed(graph, seed)
                entry = run_graph(client, graph, stop=self._stop)
                save_outputs(client, entry, job["out_dir"], os.path.splitext(name)[0])
                done = i + 1
                self._set(current=done)
        except RunError as e:
            if e.interrupted:
                self._set(interrupted=True)
            else:
                self._set(error=str(e), validation_error=e.validation)
        except Exception as e:  # any other failure must still end as an error, never as success
            self._set(error="%s" % (e or type(e).__name__))
        finally:
            self._set(active=False, current=done)


# -------------------------------------------------- reproduction scripts ---


def _is_step_primitive(node):
    title = str((node.get("_meta") or {}).get("title", "")).lower()
    return node.get("class_type") == "PrimitiveInt" and any(w in title for w in ("lightning", "lora", "ステップ"))


def fill_script_payload(graph, payload, upload):
    """Writes a reproduction payload into a graph; upload(path) -> stored name."""
    prompt = payload.get("prompt")
    nodes = prompt_nodes(graph)
    if isinstance(prompt, str) and nodes:
        node_id, key = nodes[0]
        graph[node_id]["inputs"][key] = prompt
    images = image_nodes(graph)
    for n in range(1, 10):
        path = payload.get("image%d_path" % n)
        if not path:
            continue
        if not isinstance(path, str) or not os.path.isabs(path) or not os.path.isfile(path):
            raise ValueError("image%d_path は存在するファイルの絶対パスで指定してください: %s" % (n, path))
        if n > len(images):
            raise ValueError("ワークフローに %d 番目の画像入力がありません。" % n)
        graph[images[n - 1]]["inputs"]["image"] = upload(path)
    for key in ("width", "height", "megapixels", "steps", "duration", "aspect_ratio"):
        value = payload.get(key)
        if value is None or isinstance(value, bool):
            continue
        for node_id in node_order(graph):
            inputs = graph[node_id].get("inputs") if isinstance(graph[node_id], dict) else None
            if not isinstance(inputs, dict):
                continue
            if key == "steps" and _is_step_primitive(graph[node_id]):
                inputs["value"] = value
            elif key == "duration":
                title = str((graph[node_id].get("_meta") or {}).get("title", "")).lower()
                if graph[node_id].get("class_type") == "PrimitiveFloat" and any(
                    w in title for w in ("duration", "秒", "時間")
                ):
                    inputs["value"] = value
            elif key in inputs and not isinstance(inputs[key], list):
                inputs[key] = value
    seed = payload.get("seed")
    if isinstance(seed, (int, float)) and not isinstance(seed, bool):
        apply_seed(graph, int(seed))


# ------------------------------------------------------------ downloads ---


def same_file(a, b):
    return b is not None and (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def open_new_file(path):
    """Opens path for writing as a new file: never through a link, never into a file
    someone else put there. A regular file of ours left by an earlier try is replaced."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags, 0o644)
    except FileExistsError:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode) or (hasattr(os, "geteuid") and st.st_uid != os.geteuid()):
            raise OSError("%s はリンクまたは他のユーザーのファイルのため使いません" % path)
        os.remove(path)
        fd = os.open(path, flags, 0o644)
    return os.fdopen(fd, "wb")


class ModelDownload:
    """One model download at a time into the ComfyUI models folder. Its record has the
    form the page's download client reads from this server as it stands (the native
    side's record in the client's names: progress and speed); tests/cases/
    download-progress.json holds the fields of both forms."""

    def __init__(self):
        self._lock = threading.Lock()
        self._record = {
            "active": False,
            "filename": "",
            "target_folder": "",
            "downloaded_bytes": 0,
            "total_bytes": 0,
            "progress": 0,
            "speed": "",
            "status": "idle",
            "retry_count": 0,
            "max_retries": 10,
            "message": "",
            "error": None,
        }
        self._thread = None

    def record(self):
        with self._lock:
            return dict(self._record)

    def _set(self, **kw):
        with self._lock:
            self._record.update(kw)

    @staticmethod
    def check_names(folder, filename):
        for value in (folder, filename):
            if not isinstance(value, str) or not value:
                return False
            if os.path.isabs(value) or value.startswith(("/", "\\")) or ":" in value or "\0" in value:
                return False
            if ".." in value.replace("\\", "/").split("/"):
                return False
        return True

    def start(self, models_dir, filename, folder, url):
        folder = folder or "diffusion_models"
        if not self.check_names(folder, filename):
            return False, "フォルダ名またはファイル名が不正です（絶対パスや .. は使えません）。"
        if not isinstance(url, str) or urllib.parse.urlsplit(url).scheme not in ("http", "https"):
            return False, "ダウンロードURLが不正です（http または https のみ）。"
        target_dir = os.path.join(models_dir, folder)
        target = os.path.join(target_dir, filename)
        with self._lock:
            if self._thread is not None and self._thread.is_alive():
                # Nothing starts: a success here would send the page after the other file's record.
                return False, "別のダウンロードが実行中です。完了してからもう一度お試しください。"
            if os.path.isfile(target) and os.path.getsize(target) > 0:
                size = os.path.getsize(target)
                self._record.update(
                    active=False,
                    filename=filename,
                    target_folder=target_dir,
                    downloaded_bytes=size,
                    total_bytes=size,
                    progress=100,
                    status="completed",
                    error=None,
                    message="既にダウンロード済みです。",
                )
                return True, "既にダウンロード済みです。"
            self._record.update(
                active=True,
                filename=filename,
                target_folder=target_dir,
                downloaded_bytes=0,
                total_bytes=0,
                progress=0,
                status="downloading",
                error=None,
                message="ダウンロード中...",
                speed="",
            )
            self._thread = threading.Thread(target=self._run, args=(url, target), daemon=True)
            self._thread.start()
        return True, "ダウンロードを開始しました"

    def wait(self, timeout=None):
        if self._thread is not None:
            self._thread.join(timeout)

    def _run(self, url, target):
        tmp = target + ".part"
        started = time.monotonic()
        ours = None
        try:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open_new_file(tmp) as out:
                ours = os.fstat(out.fileno())
                with urllib.request.urlopen(url, timeout=60) as resp:
                    total = int(resp.headers.get("Content-Length") or 0)
                    got = 0
                    self._set(total_bytes=total)
                    while True:
                        chunk = resp.read(1 << 20)
                        if not chunk:
                            break
                        out.write(chunk)
                        got += len(chunk)
                        rate = got / max(time.monotonic() - started, 1e-3)
                        pct = round(100.0 * got / total, 1) if total else 0
                        self._set(
                            downloaded_bytes=got,
                            progress=pct,
                            speed="%.1f MB/s" % (rate / 1e6),
                        )
            if total and got != total:
                raise OSError("途中で切断されました (%d / %d バイト)" % (got, total))
            # Placed only while the name still holds the file written above; the rename
            # replaces a link at the target, never the file it leads to.
            if not same_file(os.lstat(tmp), ours):
                raise OSError("%s が書き込み中に置き換えられました" % tmp)
            os.replace(tmp, target)
            self._set(
                active=False,
                status="completed",
                progress=100,
                total_bytes=got,
                downloaded_bytes=got,
                message="ダウンロードが完了しました。",
            )
        except (OSError, urllib.error.URLError, ValueError) as e:
            try:
                # Only our own file: what someone else put under that name stays.
                if ours is not None and same_file(os.lstat(tmp), ours):
                    os.remove(tmp)
            except OSError:
                pass
            self._set(
                active=False,
                status="error",
                error="ダウンロードに失敗しました: %s" % e,
                message="ダウンロードに失敗しました: %s" % e,
            )
