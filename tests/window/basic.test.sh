#!/usr/bin/env bash
# The real program opens window `main`, shows the embedded page and answers commands.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
script=$(mktemp --suffix=.js)
trap 'rm -f "$script"' EXIT
selftest_with_checks basic "$script"
"$here/run-in-xvfb.sh" "$1" --self-test "$script" --self-test-timeout 90
