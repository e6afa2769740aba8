#!/usr/bin/env bash
# Runs each argument (a shell command) at the same time as the others, each its own lane.
# A lane's output is shown whole when it ends, under a line that names it; fails when any
# lane failed. For suites that wait more than they compute: two of them share the cores.
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: $0 command [command...]" >&2; exit 2; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
declare -A lane_of start_of
for ((i = 1; i <= $#; i++)); do
  bash -c "${!i}" >"$logs/$i" 2>&1 &
  lane_of[$!]=$i
  start_of[$!]=$SECONDS
done
failed=0
while [ ${#lane_of[@]} -gt 0 ]; do
  wait -n -p done_pid "${!lane_of[@]}"
  rc=$?
  i=${lane_of[$done_pid]}
  unset "lane_of[$done_pid]"
  verdict=passed
  [ "$rc" -eq 0 ] || { verdict="FAILED (exit $rc)"; failed=1; }
  echo "==== lane $i, $verdict after $((SECONDS - start_of[$done_pid])) s: ${!i}"
  cat "$logs/$i"
  echo "==== end of lane $i"
done
exit "$failed"
