#!/usr/bin/env bash
# ComfyUI installed the usual Linux way (~/ComfyUI with its own .venv), while the
# Python first on PATH lacks ComfyUI's packages: the program runs app.py and ComfyUI
# with ComfyUI's own interpreter and the studio connects. A ComfyUI that exits at once,
# and one that refuses the page (403), are shown in the page instead of a silent wait.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=$1
source "$here/lib.sh"
require_free_ports 8188 8388
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A Python without aiohttp first on PATH.
/usr/bin/python3 -m venv --without-pip "$work/plain-python"
export PATH="$work/plain-python/bin:$PATH"
if python3 -c 'import aiohttp' 2>/dev/null; then echo "the python3 on PATH must lack aiohttp"; exit 1; fi

fake_main() { ln -s "$root/tests/fakes/fake_comfyui.py" "$1"; }
exits_main() {
  printf '%s\n' 'import sys' 'print("Starting server")' 'print("Traceback (most recent call last):")' \
    'print("RuntimeError: the GPU driver is too old")' 'sys.exit(1)' >"$1"
}
refusing_main() {
  cat >"$1" <<'PY'
import argparse
from http.server import BaseHTTPRequestHandler, HTTPServer
p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=8188)
class Refuse(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_POST = do_GET
HTTPServer(("127.0.0.1", p.parse_known_args()[0].port), Refuse).serve_forever()
PY
}

fail=0
# scenario <name> <main.py maker> <expected outcome> <texts the page must show...>
scenario() {
  local name=$1 make=$2 want=$3
  shift 3
  local home="$work/$name" out ok=1
  mkdir -p "$home/ComfyUI/comfy"
  /usr/bin/python3 -m venv --system-site-packages --without-pip "$home/ComfyUI/.venv"
  "$make" "$home/ComfyUI/main.py"
  out=$(KL_TEST_HOME="$home" "$here/run-in-xvfb.sh" "$program" --self-test "$here/comfyui-outcome.selftest.js" \
        --self-test-timeout 150 2>"$work/$name-stderr.txt") || true
  grep -q "outcome: $want" <<<"$out" || ok=0
  for text in "$@"; do grep -qF -- "$text" <<<"$out" || ok=0; done
  # ComfyUI's own interpreter ran app.py, and app.py started ComfyUI with it.
  grep -qF "[Shell] Python : $home/ComfyUI/.venv/bin/python3" "$work/$name-stderr.txt" || ok=0
  grep -qF "Python: $home/ComfyUI/.venv/bin/python3)" "$work/$name-stderr.txt" || ok=0
  if [ "$ok" = 1 ]; then
    echo "ok $name"
  else
    echo "FAIL $name"
    echo "$out"
    grep -E "\[Shell\]|\[app.py\]" "$work/$name-stderr.txt" | head -40
    fail=1
  fi
}

scenario connects fake_main connected
scenario exits exits_main problem "title: ComfyUI を起動できませんでした" "終了コード 1" \
  "RuntimeError: the GPU driver is too old"
scenario refuses refusing_main problem "title: ComfyUI に接続できません" "HTTP 403"
exit $fail
