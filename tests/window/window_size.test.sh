#!/usr/bin/env bash
# The window's client-area size is saved on resize and close and restored at the next start;
# a size below 300 x 200 is not saved; other settings survive.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/run-in-xvfb.sh" bash "$0" --inside "$1"; fi
prog=$2
source "$here/lib.sh"
cfg="$HOME/.kq7-studio/config.json"
mkdir -p "$HOME/.kq7-studio"
fail=0
check() { if [ "$2" = "$3" ]; then echo "ok $1"; else echo "FAIL $1: got '$2', want '$3'"; fail=1; fi; }
size_of() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: //p'; }
key() { /usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])).get(sys.argv[2])))' "$cfg" "$1"; }
start() {
  "$prog" 2>>"$HOME/program.log" &
  pid=$!
  win=$(main_window_of "$pid") || { echo "FAIL no window"; cat "$HOME/program.log"; exit 1; }
  sleep 1
}
close_and_wait() {
  request_close "$win"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid"
}

printf '{\n  "use_llm": false,\n  "window_height": 600.0,\n  "window_width": 1000.0\n}' >"$cfg"
start
check "stored 1000 x 600 restored" "$(size_of "$win")" "1000x600"
xdotool windowsize "$win" 900 700
sleep 1
check "resize saved at once" "$(key window_width) $(key window_height)" "900.0 700.0"
xdotool windowsize "$win" 250 150
sleep 1
check "a size below 300 x 200 is not saved" "$(key window_width) $(key window_height)" "900.0 700.0"
xdotool windowsize "$win" 1100 650
sleep 1
close_and_wait
check "close saves the last size, not maximized" "$(key window_width) $(key window_height) $(key window_maximized)" "1100.0 650.0 false"
check "other settings kept" "$(key use_llm)" "false"
grep -q '"window_width": 1100.0' "$cfg" && echo "ok written with a fractional part" || { echo "FAIL file text: $(cat "$cfg")"; fail=1; }

start
check "next start restores 1100 x 650" "$(size_of "$win")" "1100x650"
close_and_wait

printf '{"window_width": 299.9, "window_height": 900}' >"$cfg"
start
check "a stored size below the minimum leaves the configured 1280 x 800" "$(size_of "$win")" "1280x800"
kill -9 "$pid"; wait "$pid" 2>/dev/null
exit $fail
