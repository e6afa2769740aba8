#!/usr/bin/env bash
# The real program walks its start-up: it starts app.py itself, the page waits for it,
# then for ComfyUI (a fake on ComfyUI's default port, started without its CORS flag, so
# ComfyUI's own origin check is on), and closes the start-up dialog.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib.sh"
require_free_ports 8188 8388
/usr/bin/python3 "$root/tests/fakes/fake_comfyui.py" --port 8188 \
  --object-info "$root/../shared/fixtures/object_info.json" >/dev/null 2>&1 &
fake=$!
script=$(mktemp --suffix=.js)
trap 'stop_child $fake "fake ComfyUI"; rm -f "$script"' EXIT
selftest_with_checks frame-startup "$script"
"$here/run-in-xvfb.sh" "$1" --self-test "$script" --self-test-timeout 120
