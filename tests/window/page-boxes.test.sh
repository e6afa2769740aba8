#!/usr/bin/env bash
# The page's alert and confirm boxes show as the program's own dialogs: titled with the
# program's name, modal to the main window, and their answers reach the page. The first
# is the page's start-up question about the language model (answered キャンセル), then the
# self-test's alert (OK) and two questions (OK, then キャンセル by Escape).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/run-in-xvfb.sh" bash "$0" --inside "$1"; fi
prog=$2
source "$here/lib.sh"
export KL_TEST_PAGE_DIALOGS=show
product="Korvel Lumeria for ComfyUI"
fail=0
out=$(mktemp)
script=$(mktemp --suffix=.js)
trap 'rm -f "$script" "$out" "$out.err"' EXIT
selftest_with_checks page-boxes "$script"
"$prog" --self-test "$script" --self-test-timeout 120 >"$out" 2>"$out.err" &
pid=$!
main=$(main_window_of "$pid") || { echo "FAIL no window"; cat "$out" "$out.err"; exit 1; }

next_box() {  # waits (up to 60 s) for a visible window of the program other than the main one
  local id
  for _ in $(seq 1 600); do
    id=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | grep -vx "$main" | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
answer() {  # $1 what the box is, $2 key
  local id name closed=0
  id=$(next_box) || { echo "FAIL box not shown: $1"; fail=1; return; }
  name=$(xdotool getwindowname "$id")
  [ "$name" = "$product" ] && echo "ok $1: titled \"$name\"" || { echo "FAIL $1: titled \"$name\""; fail=1; }
  if xprop -id "$id" WM_TRANSIENT_FOR | grep -qi "$(printf '0x%x' "$main")\$" &&
    xprop -id "$id" _NET_WM_STATE | grep -q _NET_WM_STATE_MODAL; then
    echo "ok $1: modal to the main window"
  else
    echo "FAIL $1: not modal to the main window: $(xprop -id "$id" WM_TRANSIENT_FOR _NET_WM_STATE)"; fail=1
  fi
  for _ in 1 2 3 4 5; do
    xdotool windowfocus "$id" 2>/dev/null; sleep 0.3; xdotool key "$2"
    for _ in $(seq 1 20); do
      xdotool search --onlyvisible --pid "$pid" 2>/dev/null | grep -qx "$id" || { closed=1; break; }
      sleep 0.1
    done
    [ "$closed" = 1 ] && break
  done
  [ "$closed" = 1 ] || { echo "FAIL $1: not answered"; fail=1; }
}
answer "start-up question" Escape
answer "alert" Return
answer "question 1" Return
answer "question 2" Escape
wait "$pid"
rc=$?
cat "$out"
[ "$rc" -eq 0 ] || { echo "FAIL exit code $rc"; tail -n 20 "$out.err"; fail=1; }
exit $fail
