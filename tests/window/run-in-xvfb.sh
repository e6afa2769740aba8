#!/usr/bin/env bash
# Runs the program under a private X server with a throw-away profile.
# Usage: run-in-xvfb.sh <program> <program args...>
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# KL_TEST_HOME keeps one profile across several runs (e.g. to see what survives a restart).
home="${KL_TEST_HOME:-$tmp/home}"
export HOME="$home" USERPROFILE="$home" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export KL_TEST_URL_LOG="$tmp/opened-urls.txt" KL_TEST_DIALOGS=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$@"
