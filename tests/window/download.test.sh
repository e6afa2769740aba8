#!/usr/bin/env bash
# A file the page saves lands where the user chose (tests name the folder instead of a
# dialog), and the page is told once it is written; a cancelled dialog writes nothing and
# is told as cancelled.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export KL_TEST_DOWNLOAD_DIR=$(mktemp -d)
trap 'rm -rf "$KL_TEST_DOWNLOAD_DIR"' EXIT
KL_TEST_DOWNLOAD_CANCEL=1 "$here/run-in-xvfb.sh" "$1" --self-test "$here/download-cancel.selftest.js" --self-test-timeout 60
if [ -n "$(ls -A "$KL_TEST_DOWNLOAD_DIR")" ]; then
  echo "FAIL a cancelled save wrote a file"; ls -la "$KL_TEST_DOWNLOAD_DIR"; echo "0 passed, 1 failed"; exit 1
fi
"$here/run-in-xvfb.sh" "$1" --self-test "$here/download.selftest.js" --self-test-timeout 60
if [ "$(cat "$KL_TEST_DOWNLOAD_DIR/state.json" 2>/dev/null)" = '{"type":"x"}' ]; then
  echo "ok saved file has the page's bytes"; echo "1 passed, 0 failed"
else
  echo "FAIL saved file missing or wrong"; ls -la "$KL_TEST_DOWNLOAD_DIR"; echo "0 passed, 1 failed"; exit 1
fi
