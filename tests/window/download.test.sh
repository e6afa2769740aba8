#!/usr/bin/env bash
# A file the page saves lands where the user chose (tests name the folder instead of a dialog).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export KL_TEST_DOWNLOAD_DIR=$(mktemp -d)
trap 'rm -rf "$KL_TEST_DOWNLOAD_DIR"' EXIT
"$here/run-in-xvfb.sh" "$1" --self-test "$here/download.selftest.js" --self-test-timeout 60
for i in $(seq 50); do [ -f "$KL_TEST_DOWNLOAD_DIR/state.json" ] && break; sleep 0.1; done
if [ "$(cat "$KL_TEST_DOWNLOAD_DIR/state.json" 2>/dev/null)" = '{"type":"x"}' ]; then
  echo "ok saved file has the page's bytes"; echo "1 passed, 0 failed"
else
  echo "FAIL saved file missing or wrong"; ls -la "$KL_TEST_DOWNLOAD_DIR"; echo "0 passed, 1 failed"; exit 1
fi
