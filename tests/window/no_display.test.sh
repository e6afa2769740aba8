#!/usr/bin/env bash
# Without any display the program ends with its own start-up failure code and says why,
# instead of GTK's exit.
set -uo pipefail
err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$1" 2>&1 >/dev/null)
rc=$?
[ "$rc" = 101 ] || { echo "exit code $rc, want 101"; exit 1; }
case "$err" in
  *"running the application failed: "*) ;;
  *) echo "unexpected message: $err"; exit 1 ;;
esac
echo ok
