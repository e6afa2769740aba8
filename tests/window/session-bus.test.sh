#!/usr/bin/env bash
# The session bus the window tests, the self-tests and the bench run in ends with them,
# with the accessibility bus a start of the program asks it for; and what a run leaves
# behind is found, ended and fails the run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
own="$here/../../scripts/own-session.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
fail=0
# Whether process $1 (started at clock tick $2, when given) still runs: a zombie has ended.
runs() {
  local f
  f=($(cut -d' ' -f3,22 "/proc/$1/stat" 2>/dev/null)) || return 1
  [ "${f[0]:-Z}" != Z ] && { [ -z "${2:-}" ] || [ "${f[1]}" = "$2" ]; }
}
# pid:starttime of each bus process of the run, read while it runs.
cat >"$work/buses.sh" <<'SH'
gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress >/dev/null || exit 1
for p in $(grep -lzxF "KL_RUN_MARK=$KL_RUN_MARK" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do
  case "$(cat "/proc/$p/comm" 2>/dev/null)" in
    dbus-daemon | at-spi-bus-laun*) echo "$p:$(cut -d' ' -f22 "/proc/$p/stat")" >>"$1" ;;
  esac
done
SH
bash "$own" bash "$work/buses.sh" "$work/buses" 2>"$work/bus.err"
rc=$?
buses=$(grep -c . "$work/buses" 2>/dev/null)
[ "$rc" -eq 0 ] && [ "${buses:-0}" -ge 3 ] && echo "ok the run had its own session and accessibility buses ($buses processes)" ||
  { echo "FAIL run with a bus: exit $rc, $buses processes"; cat "$work/bus.err"; fail=1; }
left=""
while IFS=: read -r p st; do
  runs "$p" "$st" && left+=" $p"
done <"$work/buses"
[ -z "$left" ] && echo "ok none of them outlives the run" || { echo "FAIL left:$left"; kill -9 $left; fail=1; }

bash "$own" sh -c 'setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >"$0"' "$work/leak" 2>"$work/leak.err"
rc=$?
leak=$(cat "$work/leak")
if [ "$rc" -ne 0 ] && grep -q "^  $leak sleep 300" "$work/leak.err" && ! runs "$leak"; then
  echo "ok a process left by the run is named, ended and fails it"
else
  echo "FAIL leak: exit $rc, $(cat "$work/leak.err")"; kill -9 "$leak" 2>/dev/null; fail=1
fi
exit $fail
