#!/usr/bin/env bash
# The real program opens window `main`, shows the embedded page and answers commands.
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/run-in-xvfb.sh" "$1" --self-test "$here/basic.selftest.js" --self-test-timeout 90
