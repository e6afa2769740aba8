#!/usr/bin/env bash
# Runs the program under a private X server with a throw-away profile.
# Usage: run-in-xvfb.sh <program> <program args...>
set -euo pipefail
tmp=$(mktemp -d)
xpid=
finish() {
  # How the X server ends is not what a test checks.
  [ -n "$xpid" ] && { kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap finish EXIT
# KL_TEST_HOME keeps one profile across several runs (e.g. to see what survives a restart).
home="${KL_TEST_HOME:-$tmp/home}"
export HOME="$home" USERPROFILE="$home" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export KL_TEST_URL_LOG="$tmp/opened-urls.txt" KL_TEST_DIALOGS=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
# The server picks a free display itself and says which once it accepts clients.
# -noreset: by default the server resets when its last client leaves and drops every
# connection still being set up, so a program starting while a test's xdotool call
# ends would fail with "cannot open display".
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xpid=$!
for _ in $(seq 1 200); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xpid" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$tmp/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
unset XAUTHORITY
set +e
bash "$(dirname "$0")/../../scripts/own-session.sh" "$@"
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
  kill -0 "$xpid" 2>/dev/null && echo "(X server $DISPLAY still running)" >&2 || echo "(X server $DISPLAY gone)" >&2
  cat "$tmp/xvfb.log" >&2
fi
exit "$rc"
