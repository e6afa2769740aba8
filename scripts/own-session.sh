#!/usr/bin/env bash
# Runs a command inside a session bus of its own, and checks that nothing the run started
# outlives it. Without a session bus each start of the program launched one (and the
# accessibility bus beside it) that stayed after the program ended. Everything started
# here carries this run's mark in its environment: what still runs once the command and
# its bus have ended is listed, ended, and fails the run.
# Usage: own-session.sh <command> [args...]
set -uo pipefail
if [ $# -eq 0 ]; then echo "usage: $0 command [args...]" >&2; exit 2; fi
mark="KL_RUN_MARK=$$-$(date +%s%N)"
env "$mark" dbus-run-session -- "$@"
rc=$?
# The accessibility bus ends on its own once the session bus is gone: give it that moment.
marked() { grep -lzxF "$mark" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3; }
left=$(marked)
for _ in $(seq 1 100); do
  [ -z "$left" ] && break
  sleep 0.1
  left=$(marked)
done
if [ -n "$left" ]; then
  echo "FAIL left running after the run:" >&2
  for p in $left; do echo "  $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-150)" >&2; done
  kill -9 $left 2>/dev/null
  [ "$rc" -eq 0 ] && rc=1
fi
exit "$rc"
