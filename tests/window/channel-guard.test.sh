#!/usr/bin/env bash
# Only our own page reaches the command channel: frames of other origins are never loaded.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
script=$(mktemp --suffix=.js)
trap 'rm -f "$script"' EXIT
selftest_with_checks channel-guard "$script"
"$here/run-in-xvfb.sh" "$1" --self-test "$script" --self-test-timeout 60
