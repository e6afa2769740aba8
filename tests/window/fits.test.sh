#!/usr/bin/env bash
# At the program's 1280 x 800 every control of the memory-error, download and editor
# dialogs and of the assistant dock (with and without the debug panel) lies inside its
# dialog or dock, measured in the page. With KL_SHOT_DIR set, a screenshot of each view
# lands there (the page asks a small loopback helper to take it before going on).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/run-in-xvfb.sh" bash "$0" --inside "$1"; fi
prog=$2
root=$(cd "$here/../.." && pwd)
source "$here/lib.sh"
require_free_ports 8188 8388 8399
work=$(mktemp -d)
mkdir -p "$work/comfy/models/checkpoints"
/usr/bin/python3 "$root/tests/fakes/fake_comfyui.py" --port 8188 --base-directory "$work/comfy" \
  --object-info "$root/../shared/fixtures/object_info.json" >/dev/null 2>&1 &
fake=$!
shots=
if [ -n "${KL_SHOT_DIR:-}" ]; then
  mkdir -p "$KL_SHOT_DIR"
  /usr/bin/python3 - "$KL_SHOT_DIR" <<'PY' &
import http.server, re, subprocess, sys, urllib.parse
out = sys.argv[1]
class Shot(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).get("name", ["x"])[0]
        name = re.sub(r"[^A-Za-z0-9_-]", "_", name)
        subprocess.run(["scrot", "-o", "-a", "0,0,1280,800", f"{out}/{name}.png"], check=False)
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", 8399), Shot).serve_forever()
PY
  shots=$!
fi
trap 'stop_child $fake "fake ComfyUI"; [ -n "$shots" ] && stop_child $shots "screenshot helper"; rm -rf "$work"' EXIT
selftest_with_checks fits "$work/selftest.js"
"$prog" --self-test "$work/selftest.js" --self-test-timeout 200
