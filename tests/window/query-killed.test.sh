#!/usr/bin/env bash
# The program killed (SIGKILL) while its question to app.py (`app.py --comfyui-folder`)
# hangs, after that question started a process of its own in another session: neither
# of them, nor the job guard they ran under, is left.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/run-in-xvfb.sh" bash "$0" --inside "$1"; fi
prog=$2
source "$here/lib.sh"

work=$(mktemp -d)
pid=
tree=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  for e in $tree; do kill -9 "${e%%:*}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cp "$prog" "$work/korvel-lumeria"
cat >"$work/app.py" <<'PY'
import os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
if "--comfyui-folder" in sys.argv:
    kid = subprocess.Popen(["setsid", "sleep", "1003"])
    with open(os.path.join(here, "query.tmp"), "w") as f:
        f.write("%d %d" % (os.getpid(), kid.pid))
    os.rename(os.path.join(here, "query.tmp"), os.path.join(here, "query.pids"))
time.sleep(100000)
PY
mkdir -p "$HOME/.kq7-studio"
printf '{"custom_python_path": "/usr/bin/python3", "use_llm": false}' >"$HOME/.kq7-studio/config.json"
parent_of() { awk '{print $4}' "/proc/$1/stat" 2>/dev/null; }
start_of() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null; }

fail=0
"$work/korvel-lumeria" 2>"$work/run.log" &
pid=$!
# A question the program may already have given up (its time limit) is replaced by the next.
for _ in $(seq 1 600); do
  if [ -f "$work/query.pids" ]; then
    read -r query kid <"$work/query.pids"
    if running "$query" && running "$kid"; then
      tree="$query:$(start_of "$query") $kid:$(start_of "$kid")"
      guard=$(parent_of "$query")
      [ "$guard" != "$pid" ] && tree+=" $guard:$(start_of "$guard")"
      break
    fi
  fi
  sleep 0.1
done
[ -n "$tree" ] || { echo "FAIL no hanging question of the program was seen"; cat "$work/run.log"; exit 1; }
[ "$(parent_of "$guard")" = "$pid" ] && tr '\0' ' ' <"/proc/$guard/cmdline" | grep -q -- '--kl-job-guard' &&
  echo "ok the question runs under a job guard of the program" ||
  { echo "FAIL the question's parent is $(tr '\0' ' ' <"/proc/$guard/cmdline")"; fail=1; }
kill -KILL "$pid"
wait "$pid" 2>/dev/null
pid=
for _ in $(seq 1 100); do [ -z "$(still_running $tree)" ] && break; sleep 0.1; done
left=$(still_running $tree)
if [ -n "$left" ]; then
  echo "FAIL left running after the program was killed:"; for p in $left; do echo "  $p $(tr '\0' ' ' <"/proc/$p/cmdline")"; done
  fail=1
else
  echo "ok the question, what it started and its guard are gone"
fi
exit $fail
