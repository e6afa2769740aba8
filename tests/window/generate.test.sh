#!/usr/bin/env bash
# The real program generates one picture end to end: the page posts a filled graph to
# a fake ComfyUI (default port, no CORS flag), follows the job over its WebSocket,
# shows the picture through app.py's /view and saves it into the output folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib.sh"
require_free_ports 8188 8388
work=$(mktemp -d)
base="$work/comfy" out="$work/out"
mkdir -p "$base/models/checkpoints" "$out"
: > "$base/models/checkpoints/window-test.safetensors"
/usr/bin/python3 "$root/tests/fakes/fake_comfyui.py" --port 8188 --base-directory "$base" \
  --object-info "$root/../shared/fixtures/object_info.json" >/dev/null 2>&1 &
fake=$!
trap 'stop_child $fake "fake ComfyUI"; rm -rf "$work"' EXIT
selftest_with_checks generate "$work/selftest.js"
sed -i "s#__OUT_DIR__#$out#" "$work/selftest.js"
"$here/run-in-xvfb.sh" "$1" --self-test "$work/selftest.js" --self-test-timeout 150
saved=$(find "$out" -maxdepth 1 -name '*.png' | wc -l)
if [ "$saved" -ne 1 ]; then echo "FAIL expected one saved picture in the output folder, found $saved"; exit 1; fi
if [ "$(head -c 4 "$(find "$out" -name '*.png')" | tail -c 3)" != "PNG" ]; then echo "FAIL the saved file is no PNG"; exit 1; fi
echo "ok the picture is saved in the output folder"
