#!/usr/bin/env bash
# The GTK message boxes for real (the dialogs' test mode off): each shows on the main loop
# with its title and text while the asking thread waits; the confirm box stays on top.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/run-in-xvfb.sh" bash "$0" --inside "$1"; fi
prog=$2
source "$here/lib.sh"
unset KL_TEST_DIALOGS
fail=0
box() {  # waits for the box titled $1 (up to 30 s); prints its X id
  local id
  for _ in $(seq 1 300); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
answer() {  # $1 title, $2 key
  local id
  if id=$(box "$1"); then
    echo "ok box shown: $1"
    [ "${3:-}" = above ] && { xprop -id "$id" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE && echo "ok kept above: $1" || { echo "FAIL not kept above: $1"; fail=1; }; }
    # The start-up notices (no GPU, little memory) open at their own moment and can take
    # the focus between our focus and our key: press again until this box is gone.
    local closed=0
    for _ in 1 2 3 4 5; do
      xdotool windowfocus "$id"; sleep 0.3; xdotool key "$2"
      for _ in $(seq 1 20); do
        xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || { closed=1; break; }
        sleep 0.1
      done
      [ "$closed" = 1 ] && break
    done
    [ "$closed" = 1 ] || { echo "FAIL box not answered: $1"; fail=1; }
  else
    echo "FAIL box not shown: $1"; fail=1
  fi
}
out=$(mktemp)
script=$(mktemp --suffix=.js)
trap 'rm -f "$script"' EXIT
selftest_with_checks boxes "$script"
"$prog" --self-test "$script" --self-test-timeout 90 >"$out" 2>"$out.err" &
pid=$!
main_window_of "$pid" >/dev/null || { echo "FAIL no window"; cat "$out" "$out.err"; exit 1; }
answer "試験: 警告" Return
answer "試験: 確認 1" Return above
answer "試験: 確認 2" Escape above
wait "$pid"
rc=$?
cat "$out"
# The start-up checks' notices (no GPU here) are still open: quitting with a box open must end cleanly.
[ "$rc" -eq 0 ] || { echo "FAIL exit code $rc"; tail -n 20 "$out.err"; fail=1; }
exit $fail
