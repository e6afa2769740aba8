#!/usr/bin/env bash
# Only our own page reaches the command channel: frames of other origins are never loaded.
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/run-in-xvfb.sh" "$1" --self-test "$here/channel-guard.selftest.js" --self-test-timeout 60
