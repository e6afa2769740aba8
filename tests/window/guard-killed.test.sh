#!/usr/bin/env bash
# Someone kills the job guard of app.py while the program runs; closing the window then
# still ends app.py and everything it started (its child, a grandchild in its own session
# and one whose parent exited at once), and the log tells the shutdown as it happened.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/run-in-xvfb.sh" bash "$0" --inside "$1"; fi
prog=$2
source "$here/lib.sh"
require_free_ports 8388

work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
make_program_folder "$prog" "$work"
mkdir -p "$HOME/.kq7-studio"
printf '{"custom_python_path": "/usr/bin/python3", "use_llm": false}' >"$HOME/.kq7-studio/config.json"
json_field() { /usr/bin/python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; print(" ".join(map(str,v)) if isinstance(v,list) else v)' "$work/app.json" "$1"; }

fail=0
"$work/korvel-lumeria" 2>"$work/run.log" &
pid=$!
win=$(main_window_of "$pid") || { echo "FAIL no window"; cat "$work/run.log"; exit 1; }
for _ in $(seq 1 300); do [ -f "$work/app.json" ] && break; sleep 0.1; done
[ -f "$work/app.json" ] || { echo "FAIL the fake app.py did not start"; cat "$work/run.log"; exit 1; }
sleep 1
job=""
for p in $(json_field pid) $(json_field grandchildren); do job+=" $p:$(awk '{print $22}' "/proc/$p/stat" 2>/dev/null)"; done

guard=""
for e in $(process_tree "$pid"); do
  p=${e%%:*}
  if [ "$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null)" = "$pid" ] && tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- '--kl-job-guard'; then guard=$p; fi
done
[ -n "$guard" ] || { echo "FAIL no job guard below the program"; exit 1; }
kill -KILL "$guard"
for _ in $(seq 1 50); do [ "$(awk '{print $3}' "/proc/$guard/stat" 2>/dev/null)" = Z ] && break; sleep 0.1; done
alive=$(still_running $job | wc -w)
echo "guard $guard killed; $alive processes of app.py's job still run"
[ "$alive" -eq 4 ] || { echo "FAIL expected app.py and its three grandchildren to outlive the guard"; fail=1; }

request_close "$win"
for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "FAIL the program did not end"; kill -9 "$pid"; fail=1; fi
wait "$pid"; rc=$?
pid=
for _ in $(seq 1 100); do [ -z "$(still_running $job)" ] && break; sleep 0.1; done
left=$(still_running $job)
if [ -n "$left" ]; then
  echo "FAIL left running after the window closed:"; for p in $left; do echo "  $p $(tr '\0' ' ' <"/proc/$p/cmdline")"; done
  kill -9 $left 2>/dev/null; fail=1
else
  echo "ok no process of app.py's job is left (exit code $rc)"
fi
if grep -A1 '^\[Shell\] app.py および子プロセスを終了します...$' "$work/run.log" | grep -q '^\[Shell\] app.py 終了完了。$'; then
  echo "ok the log tells app.py ended"
else
  echo "FAIL shutdown lines: $(grep '^\[Shell\] app.py' "$work/run.log")"; fail=1
fi
exit $fail
