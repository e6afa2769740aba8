#!/usr/bin/env bash
# The page's local storage survives a restart of the program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export KL_TEST_HOME=$(mktemp -d)
trap 'rm -rf "$KL_TEST_HOME"' EXIT
"$here/run-in-xvfb.sh" "$1" --self-test "$here/persistence-write.selftest.js" --self-test-timeout 60
"$here/run-in-xvfb.sh" "$1" --self-test "$here/persistence-read.selftest.js" --self-test-timeout 60
