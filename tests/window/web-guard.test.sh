#!/usr/bin/env bash
# A release build opens no Web Inspector (KL_WEB_INSPECTOR=1 opens it for a developer),
# and the page's Content-Security-Policy is in force.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=$1
source "$here/lib.sh"
script=$(mktemp --suffix=.js)
trap 'rm -f "$script"' EXIT
selftest_with_checks web-guard "$script"
fail=0
for inspector in false true; do
  if [ "$inspector" = true ]; then export KL_WEB_INSPECTOR=1; else unset KL_WEB_INSPECTOR; fi
  out=$("$here/run-in-xvfb.sh" "$prog" --self-test "$script" --self-test-timeout 90 2>/dev/null)
  rc=$?
  echo "$out"
  [ "$rc" -eq 0 ] || { echo "FAIL self-test exit code $rc (KL_WEB_INSPECTOR=${KL_WEB_INSPECTOR:-})"; fail=1; }
  if grep -qx "inspector=$inspector" <<<"$out"; then
    echo "ok Web Inspector $inspector (KL_WEB_INSPECTOR=${KL_WEB_INSPECTOR:-})"
  else
    echo "FAIL Web Inspector is not $inspector (KL_WEB_INSPECTOR=${KL_WEB_INSPECTOR:-})"; fail=1
  fi
done
exit $fail
