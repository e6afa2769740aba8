#!/usr/bin/env bash
# ComfyUI in ~/ComfyUI fails to start for a missing package: the page names the
# package and the pip command of ComfyUI's own interpreter; once the package is put in
# place on disk, the start-up dialog's retry brings ComfyUI up in the same program run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
require_free_ports 8188 8388
root=$(cd "$here/../.." && pwd) work=$(mktemp -d) watcher=
trap '[ -n "$watcher" ] && stop_child "$watcher" watcher; rm -rf "$work"' EXIT
home="$work/home"
comfy="$home/ComfyUI"
mkdir -p "$comfy/comfy"
/usr/bin/python3 -m venv --system-site-packages --without-pip "$comfy/.venv"
site=$("$comfy/.venv/bin/python3" -c 'import site; print(site.getsitepackages()[0])')
cat >"$comfy/main.py" <<PY
import runpy, sys
import kl_retry_probe  # noqa: F401  missing until the test puts it in place
sys.argv[0] = "$root/tests/fakes/fake_comfyui.py"
runpy.run_path(sys.argv[0], run_name="__main__")
PY

# Puts the package in place once ComfyUI has failed for it.
(
  log="$home/.kq7-studio/comfyui.log"
  until grep -qs "No module named 'kl_retry_probe'" "$log"; do sleep 0.2; done
  echo "VALUE = 1" >"$site/kl_retry_probe.py"
) &
watcher=$!

selftest_with_checks comfyui-retry "$work/selftest.js"
fail=0
KL_TEST_HOME="$home" "$here/run-in-xvfb.sh" "$1" --self-test "$work/selftest.js" \
  --self-test-timeout 200 2>"$work/stderr.txt" || fail=1
starts=$(grep -c "ComfyUI を起動しました: $comfy " "$work/stderr.txt" || true)
if [ "$starts" -ge 2 ]; then echo "ok app.py started ComfyUI again ($starts starts) in one program run"; else
  echo "FAIL app.py started ComfyUI $starts times"; fail=1; fi
if [ "$fail" != 0 ]; then grep -E "\[Shell\]|\[app.py\]" "$work/stderr.txt" | tail -40; fi
exit $fail
