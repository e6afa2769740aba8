#!/usr/bin/env bash
# The real program with the real ComfyUI on its default port, started without the CORS
# flag: the page (its own origin) uploads, runs a model-free graph, shows the picture,
# gets it again from ComfyUI's cache and saves it; a page of another origin is refused.
# Against 0.3.64 only: the window and the origin check act alike with 0.8.2, whose
# run through the page is in tests/e2e/real-comfy-next.test.js.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib.sh"
require_free_ports 8188 8388
work=$(mktemp -d)
base="$work/comfy" out="$work/out"
mkdir -p "$base" "$out"
comfy=
trap '[ -n "$comfy" ] && stop_child $comfy "real ComfyUI"; rm -rf "$work"' EXIT
start_real_comfy "$base" "$work/comfy.log"
selftest_with_checks real-comfy "$work/selftest.js"
sed -i "s#__OUT_DIR__#$out#" "$work/selftest.js"
"$here/run-in-xvfb.sh" "$1" --self-test "$work/selftest.js" --self-test-timeout 280
fail=0
outputs=$(find "$base/output" -maxdepth 1 -name 'invert_*.png' | wc -l)
if [ "$outputs" -eq 1 ]; then echo "ok ComfyUI saved one file for the run and its cached repeat"; else echo "FAIL ComfyUI saved $outputs files"; fail=1; fi
copy=$(find "$out" -maxdepth 1 -name '*.png')
if [ "$(echo "$copy" | grep -c .)" -eq 1 ] && cmp -s "$copy" "$(find "$base/output" -maxdepth 1 -name 'invert_*.png')"; then
  echo "ok the shown picture is saved in the output folder"
else
  echo "FAIL expected one copy of ComfyUI's output in the output folder, found: $copy"; fail=1
fi
node "$here/real-comfy-origin.mjs" 8188 || fail=1
exit $fail
