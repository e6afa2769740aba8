#!/usr/bin/env bash
# The real program plays an H.264 MP4 that the real ComfyUI made from a model-free
# graph (its video nodes encode with PyAV): the studio shows the result and the web
# view's media framework plays it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
require_free_ports 8188 8388
work=$(mktemp -d) comfy=
trap '[ -n "$comfy" ] && stop_child $comfy "real ComfyUI"; rm -rf "$work"' EXIT
mkdir -p "$work/comfy"
start_real_comfy "$work/comfy" "$work/comfy.log"
selftest_with_checks real-comfy-video "$work/selftest.js"
fail=0
"$here/run-in-xvfb.sh" "$1" --self-test "$work/selftest.js" --self-test-timeout 280 || fail=1
# What the page played is H.264 in MP4.
clip=$(find "$work/comfy/output" -name 'kl_clip_*.mp4' | head -n1)
codec=$([ -n "$clip" ] && /usr/bin/python3 -c 'import av, sys; print(av.open(sys.argv[1]).streams.video[0].codec_context.name)' "$clip" || true)
if [ "$codec" = h264 ]; then echo "ok ComfyUI's result is H.264 in MP4"; else echo "FAIL ComfyUI's result: ${clip:-none} ($codec)"; fail=1; fi
exit $fail
