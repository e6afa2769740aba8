"""Where ComfyUI's folder is, as this server and the program both find it.

Kept apart from the server's other modules and to the light part of the standard
library: the program asks `app.py --comfyui-folder` at every start, and the answer
must not wait for what only the running server needs.
"""

import collections
import json
import os
import stat
import sys

SCRIPT_DIR = os.path.dirname(os.path.realpath(__file__))
STATE_FILE = "app_server_state.json"
DEFAULT_PORT = 8188


# ComfyUI's folders that take files from outside (uploads, results, user data): code
# found there is never ComfyUI's own.
COMFYUI_DATA_FOLDERS = ("input", "output", "temp", "user")


def holds_comfyui(folder):
    """The folder holds ComfyUI: its main.py and its comfy package."""
    return (
        bool(folder)
        and os.path.isfile(os.path.join(folder, "main.py"))
        and os.path.isdir(os.path.join(folder, "comfy"))
    )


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
    return comfyui_trust_problem(folder)


def comfyui_trust_problem(folder):
    """Why the code of ComfyUI in folder is not ours to run, naming the path, or None:
    its main.py, its comfy package and its own interpreter must be such that no other
    user can change them."""
    python = comfyui_python(folder)
    for path in [os.path.join(folder, "main.py"), os.path.join(folder, "comfy")] + ([python] if python else []):
        if not only_we_can_change(path):
            return (
                "他のユーザーが変更できるため実行しません: %s"
                "（このファイルと上のフォルダー、リンク先を自分か root のものにし、"
                "他のユーザーの書き込み権限を外してください）" % path
            )
    return None


def find_comfyui_dir(candidates):
    """The first candidate folder that is a usable ComfyUI."""
    for folder in candidates:
        if folder and comfyui_dir_problem(folder) is None:
            return os.path.abspath(folder)
    return None


def refused_comfyui_dirs(candidates):
    """(folder, why) of each candidate that holds ComfyUI but is not used."""
    refused = []
    for folder in candidates:
        if folder and holds_comfyui(folder):
            problem = comfyui_dir_problem(folder)
            if problem:
                refused.append((folder, problem))
    return refused


# Labels of the places where ComfyUI is looked for, in order (shown when none holds it).
PLACE_SAVED = "指定されたフォルダー"
PLACE_RUNNING = "起動中の ComfyUI のフォルダー"
PLACE_SCRIPT = "app.py と同じフォルダー"
PLACE_CWD = "作業フォルダー"
PLACE_HOME = "ホームフォルダー"


def comfyui_places(saved, script_dir, cwd, home, running=None):
    """(label, folder) in search order: the folder set through set_comfyui_path, the
    folder of a running ComfyUI, ComfyUI beside app.py and beside the working folder,
    ~/ComfyUI and ~/comfy/ComfyUI (where the command-line installer puts it)."""
    places = []
    if saved:
        places.append((PLACE_SAVED, saved))
    if running:
        places.append((PLACE_RUNNING, running))
    places.append((PLACE_SCRIPT, os.path.join(script_dir, "ComfyUI")))
    places.append((PLACE_CWD, os.path.join(cwd, "ComfyUI")))
    if home:
        places.append((PLACE_HOME, os.path.join(home, "ComfyUI")))
        places.append((PLACE_HOME, os.path.join(home, "comfy", "ComfyUI")))
    return places


def _net_namespace(proc_root, pid):
    try:
        return os.readlink(os.path.join(proc_root, pid, "ns", "net"))
    except OSError:
        return None


def _chain_is_ours(path):
    mine = (os.geteuid(), 0)
    current = path
    while True:
        try:
            st = os.lstat(current)
        except OSError:
            return False
        if st.st_uid not in mine:
            return False
        if not stat.S_ISLNK(st.st_mode):
            sticky = stat.S_ISDIR(st.st_mode) and st.st_mode & stat.S_ISVTX
            if st.st_mode & stat.S_IWOTH and not sticky:
                return False
            if st.st_mode & stat.S_IWGRP and st.st_gid not in (os.getegid(), 0) and not sticky:
                return False
        parent = os.path.dirname(current)
        if parent == current:
            return True
        current = parent


def only_we_can_change(path):
    """True when no user but us (or root) can change the file at path: it, each folder
    above it, and the same for the file a link leads to, belong to one of us and are not
    writable by others (a sticky folder such as /tmp keeps others from replacing what is
    ours)."""
    if not hasattr(os, "geteuid"):
        return True
    return _chain_is_ours(os.path.abspath(path)) and _chain_is_ours(os.path.realpath(path))


def _ours(proc_root, pid):
    """The process runs as our own user, from an interpreter only we can change."""
    try:
        if os.stat(os.path.join(proc_root, pid)).st_uid != os.geteuid():
            return False
        exe = os.readlink(os.path.join(proc_root, pid, "exe"))
    except (OSError, AttributeError):
        return False
    return only_we_can_change(exe)


# ComfyUI's own options that say where it listens and where its files go.
COMFYUI_OPTIONS = ("--port", "--base-directory", "--output-directory", "--input-directory")

# A ComfyUI process: its folder, its port (None when its --port is no number) and the
# folders its options name (absolute, or None when not given).
RunningComfyUI = collections.namedtuple("RunningComfyUI", "folder port base_dir output_dir input_dir")


def comfyui_options(args):
    """ComfyUI's port and folder options in its arguments, as --name=value or
    --name value; the last one given wins, as in ComfyUI's own parser."""
    found = {}
    i = 0
    while i < len(args):
        name, eq, value = args[i].partition("=")
        if name in COMFYUI_OPTIONS:
            if not eq:
                if i + 1 >= len(args):
                    break
                i += 1
                value = args[i]
            found[name] = value
        i += 1
    return found


def running_comfyui_record(folder, args, cwd):
    """What a ComfyUI started with args (after main.py) in cwd listens on and uses;
    relative folders count from cwd, as ComfyUI makes them absolute."""
    options = comfyui_options(args)

    def where(name):
        value = options.get(name)
        return os.path.normpath(os.path.join(cwd, value)) if value else None

    try:
        port = int(options.get("--port", DEFAULT_PORT))
    except ValueError:
        port = None
    return RunningComfyUI(
        folder, port, where("--base-directory"), where("--output-directory"), where("--input-directory")
    )


def comfyui_folders(folder, running=(), port=None):
    """The models, input and output folders of the ComfyUI in folder. A running ComfyUI
    started from that folder (the one on port first) decides them through its
    --base-directory, --output-directory and --input-directory; else they are the
    folder's own."""
    same = [r for r in running if os.path.realpath(r.folder) == os.path.realpath(folder)]
    run = next((r for r in same if r.port == port), same[0] if same else None)
    base = (run and run.base_dir) or folder
    return {
        "models": os.path.join(base, "models"),
        "input": (run and run.input_dir) or os.path.join(base, "input"),
        "output": (run and run.output_dir) or os.path.join(base, "output"),
    }


def running_comfyui_dir(proc_root="/proc"):
    """The folder of a running ComfyUI, or None."""
    for run in running_comfyuis(proc_root):
        return run.folder
    return None


def running_comfyuis(proc_root="/proc"):
    """The ComfyUI processes that run (a process running the main.py of a ComfyUI
    folder), as RunningComfyUI records in process order. Only our own user's processes
    count, run by an interpreter and a main.py only we can change, and only those that
    share our loopback: a ComfyUI behind another network namespace is not one we can
    reach."""
    try:
        entries = sorted((e for e in os.listdir(proc_root) if e.isdigit()), key=int)
    except OSError:
        return
    own = str(os.getpid())
    own_net = _net_namespace(proc_root, "self")
    for pid in entries:
        if pid == own:
            continue
        try:
            with open(os.path.join(proc_root, pid, "cmdline"), "rb") as f:
                args = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if not any(os.path.basename(a) == "main.py" for a in args[1:]):
            continue
        if own_net and _net_namespace(proc_root, pid) != own_net:
            continue
        if not _ours(proc_root, pid):
            continue
        try:
            cwd = os.readlink(os.path.join(proc_root, pid, "cwd"))
        except OSError:
            cwd = None
        for at, arg in enumerate(args[1:], 1):
            if os.path.basename(arg) != "main.py":
                continue
            if not os.path.isabs(arg) and cwd is None:
                continue
            folder = os.path.dirname(os.path.normpath(os.path.join(cwd or "/", arg)))
            if holds_comfyui(folder) and only_we_can_change(os.path.join(folder, "main.py")):
                yield running_comfyui_record(folder, args[at + 1 :], cwd or folder)
                break


def comfyui_python(folder):
    """The interpreter of ComfyUI's own environment in its folder, or None."""
    if os.name == "nt":
        candidates = [
            os.path.join(folder, ".venv", "Scripts", "python.exe"),
            os.path.join(folder, "venv", "Scripts", "python.exe"),
            os.path.join(os.path.dirname(folder), "python_embeded", "python.exe"),
        ]
    else:
        candidates = [os.path.join(folder, ".venv", "bin", "python3"), os.path.join(folder, "venv", "bin", "python3")]
    for path in candidates:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def open_private(path, mode="ab", **kw):
    """Opens a file for appending, created readable by us alone; never through a link."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND | getattr(os, "O_NOFOLLOW", 0)
    return os.fdopen(os.open(path, flags, 0o600), mode, **kw)


def home_dir():
    return os.environ.get("USERPROFILE") or os.environ.get("HOME") or "."


def profile_dir():
    return os.path.join(home_dir(), ".kq7-studio")


def read_state(path):
    """(state, broken) of this server's state file: broken when a file is there that
    holds no state object."""
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        return {}, False
    except (OSError, ValueError):
        return {}, True
    return (data, False) if isinstance(data, dict) else ({}, True)


def current_comfyui_places(store, running=None):
    """(label, folder) where ComfyUI is looked for now, in order. The one search for
    ComfyUI's folder: the program asks it too (--comfyui-folder). running: the
    running ComfyUIs when the caller has them already."""
    if running is None:
        running = list(running_comfyuis())
    first = running[0].folder if running else None
    return comfyui_places(store.get("comfyui_dir"), SCRIPT_DIR, os.getcwd(), home_dir(), first)


def stored_port(store):
    port = store.get("comfyui_port")
    return port if type(port) is int and 1 <= port <= 65535 else DEFAULT_PORT


def comfyui_source(store, places, folder):
    for label, place in places:
        if folder and find_comfyui_dir([place]) == folder:
            return "ユーザー指定設定" if place == store.get("comfyui_dir") else label
    return "未検出"


def comfyui_answer(store):
    """The ComfyUI folder this server runs (or would start), its models folder and the
    interpreter it starts ComfyUI with, as the program reads them. store is anything
    with the state's get: the server's Store or the state as read."""
    running = list(running_comfyuis())
    places = current_comfyui_places(store, running)
    folder = find_comfyui_dir([place for _, place in places])
    return {
        "comfyui_dir": folder or "",
        "models_dir": comfyui_folders(folder, running, stored_port(store))["models"] if folder else "",
        "python": (comfyui_python(folder) or "") if folder else "",
        "source": comfyui_source(store, places, folder),
        "searched": [place for _, place in places],
    }


def print_comfyui_answer():
    """The answer to `app.py --comfyui-folder`, for the saved state of this user."""
    state, _ = read_state(os.path.join(profile_dir(), STATE_FILE))
    sys.stdout.write(json.dumps(comfyui_answer(state), ensure_ascii=False) + "\n")
    return 0
