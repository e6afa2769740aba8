# Helpers shared by the window tests (sourced, run inside run-in-xvfb.sh).

# Whether process $1 runs (a zombie has ended).
running() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  [ "${s%% *}" != Z ]
}

# Ends child $1 (named $2 in the report): SIGTERM, up to 15 s, then SIGKILL; says so
# when the kill was needed. Always waits for it.
stop_child() {
  local pid=$1 what=${2:-child} until=$((SECONDS + 15))
  kill "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  while running "$pid" && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
  if running "$pid"; then
    echo "$what (pid $pid) was still running 15 s after SIGTERM; killed" >&2
    kill -9 "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null || true
}

# The visible top-level window of process $1 (waits up to 30 s); prints its X id.
main_window_of() {
  local pid=$1 id
  for _ in $(seq 1 300); do
    id=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Asks window $1 to close the way a window manager does (WM_DELETE_WINDOW), so the
# program sees a close request, not a vanished window.
request_close() {
  /usr/bin/python3 - "$1" <<'PY'
import ctypes, sys
from ctypes import c_int, c_long, c_ulong, c_void_p, c_char_p
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = c_void_p
x.XOpenDisplay.argtypes = [c_char_p]
x.XInternAtom.restype = c_ulong
x.XInternAtom.argtypes = [c_void_p, c_char_p, c_int]
x.XSendEvent.argtypes = [c_void_p, c_ulong, c_int, c_long, c_void_p]
x.XFlush.argtypes = [c_void_p]
x.XCloseDisplay.argtypes = [c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", c_int), ("serial", c_ulong), ("send_event", c_int), ("display", c_void_p),
                ("window", c_ulong), ("message_type", c_ulong), ("format", c_int), ("data", c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", c_long * 24)]
dpy = x.XOpenDisplay(None)
if not dpy:
    sys.exit("no display")
win = int(sys.argv[1])
ev = Event()
ev.xclient.type = 33  # ClientMessage
ev.xclient.window = win
ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
ev.xclient.format = 32
ev.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
ev.xclient.data[1] = 0  # CurrentTime
x.XSendEvent(dpy, win, 0, 0, ctypes.byref(ev))
x.XFlush(dpy)
x.XCloseDisplay(dpy)
PY
}

# Opens menu number $2 (1 = ファイル, 2 = ヘルプ) of window $1 with the mouse and picks
# item $3 (counted without separators) with the keyboard.
choose_menu_item() {
  local win=$1 menu=$2 item=$3 x pid
  x=$([ "$menu" = 1 ] && echo 30 || echo 95)
  pid=$(xdotool getwindowpid "$win")
  # Keys go to the menu only once it is open, and a click while the last menu is still
  # closing may not open the next: wait for each (a loaded machine can take seconds).
  wait_visible_windows "$pid" le 1 || return 1
  xdotool mousemove --window "$win" "$x" 14 click 1
  wait_visible_windows "$pid" gt 1 || return 1
  for _ in $(seq 1 "$item"); do xdotool key Down; done
  xdotool key Return
  wait_visible_windows "$pid" le 1
}

# Waits up to 20 s until the count of process $1's visible windows (the main window, and
# a menu while one is open) compares `$2` (le or gt) to $3.
wait_visible_windows() {
  local pid=$1 op=$2 n=$3 count
  for _ in $(seq 1 200); do
    count=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l)
    [ "$count" -"$op" "$n" ] && return 0
    sleep 0.1
  done
  echo "menu: $count visible windows, wanted $op $n" >&2
  return 1
}

# "pid:starttime" of process $1 and of every process below it.
process_tree() {
  local root=$1
  /usr/bin/python3 - "$root" <<'PY'
import os, sys
root = int(sys.argv[1])
children, start = {}, {}
for d in os.listdir("/proc"):
    if not d.isdigit():
        continue
    try:
        with open(f"/proc/{d}/stat") as f:
            s = f.read()
    except OSError:
        continue
    rest = s[s.rindex(")") + 2:].split()
    children.setdefault(int(rest[1]), []).append(int(d))
    start[int(d)] = rest[19]
todo, seen = [root], []
while todo:
    p = todo.pop()
    if p in start:
        seen.append(f"{p}:{start[p]}")
    todo.extend(children.get(p, []))
print(" ".join(seen))
PY
}

# Of the "pid:starttime" entries given, those still running (zombies count as ended).
still_running() {
  local e pid st s rest
  for e in "$@"; do
    pid=${e%%:*}
    st=${e#*:}
    s=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${s##*) }
    set -- $rest
    [ "$1" = Z ] && continue
    shift 19
    [ "$1" = "$st" ] && printf '%s ' "$pid"
  done
  return 0
}

# A folder $2 holding a copy of program $1 and, beside it, a fake app.py that starts
# grandchildren (one in its own session, one whose parent exits at once), writes
# app.json (its pid, arguments, folder, grandchildren) and listens on 127.0.0.1:8388.
make_program_folder() {
  cp "$1" "$2/korvel-lumeria"
  cat >"$2/app.py" <<'PY'
import json, os, socket, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
if "--comfyui-folder" in sys.argv:  # the program's question which ComfyUI it runs: none here
    print(json.dumps({"comfyui_dir": "", "models_dir": "", "python": ""}))
    sys.exit(0)
kids = [subprocess.Popen(["sleep", "1000"]), subprocess.Popen(["setsid", "sleep", "1001"])]
subprocess.run(["sh", "-c", "sleep 1002 & echo $! > daemon.pid"], cwd=here)
with open(os.path.join(here, "daemon.pid")) as f:
    daemon = int(f.read())
with open(os.path.join(here, "app.json.tmp"), "w") as f:
    json.dump({"pid": os.getpid(), "argv": sys.argv, "cwd": os.getcwd(),
               "grandchildren": [k.pid for k in kids] + [daemon]}, f)
os.rename(os.path.join(here, "app.json.tmp"), os.path.join(here, "app.json"))
try:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 8388))
    s.listen(8)
    while True:
        s.accept()[0].close()
except OSError:
    time.sleep(100000)
PY
}

# Fails the test when one of the given loopback ports is already taken.
require_free_ports() {
  local port
  for port in "$@"; do
    if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then echo "port $port is taken; stop what uses it"; exit 1; fi
  done
}

# Starts the real ComfyUI (KL_COMFYUI_REAL, else ../shared/comfyui-real beside the clone)
# on 8188 with base folder $1, its log in $2, and waits until it answers. Sets comfy to
# its pid; the caller stops it (stop_child $comfy).
start_real_comfy() {
  local real="${KL_COMFYUI_REAL:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/../shared/comfyui-real}"
  local until=$((SECONDS + 240))
  COMFY_PORT=8188 COMFY_BASE="$1" "$real/start.sh" >"$2" 2>&1 &
  comfy=$!
  while [ "$SECONDS" -lt "$until" ]; do
    running "$comfy" || { echo "FAIL ComfyUI exited:"; cat "$2"; exit 1; }
    /usr/bin/python3 -c 'import urllib.request; urllib.request.urlopen("http://127.0.0.1:8188/system_stats", timeout=5)' 2>/dev/null && return 0
    sleep 0.5
  done
  echo "FAIL ComfyUI did not answer in 240 s"; cat "$2"; exit 1
}

# Writes self-test $1 (tests/window/$1.selftest.js) to file $2 behind the check helpers
# it uses (selftest-checks.js).
selftest_with_checks() {
  local dir
  dir=$(dirname "${BASH_SOURCE[0]}")
  cat "$dir/selftest-checks.js" "$dir/$1.selftest.js" >"$2"
}
