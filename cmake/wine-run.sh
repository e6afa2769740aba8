#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine, in a wine prefix of its own
# beside the program (made once, on first use), so nothing depends on ~/.wine.
set -euo pipefail
exe=$(realpath "$1")
shift
export WINEPREFIX=${KL_WINEPREFIX:-$(dirname "$exe")/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here needs .NET or a browser engine, and skipping their set-up
# keeps the first start short.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=$(command -v wine 2>/dev/null || command -v wine64 2>/dev/null || echo /usr/lib/wine/wine64)
if [ ! -f "$WINEPREFIX/.kl-ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.kl-ready" ]; then
      "$wine" wineboot -i >/dev/null 2>&1 || true
      touch "$WINEPREFIX/.kl-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# Output goes through a file: a process that wine keeps for a killed child can hold on to
# the caller's pipe long after the test has ended, and ctest waits for the pipe.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
"$wine" "$exe" "$@" >"$out" 2>&1 </dev/null || rc=$?
cat "$out"
exit "$rc"
