#!/usr/bin/env bash
# Another user's server on app.py's port is not taken for app.py: the program logs why, its
# start-up dialog says so, and that server receives nothing from the program or its page.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/lib.sh"
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  echo "SKIP needs root and setpriv to act as a second user"
  exit 0
fi
require_free_ports 8388
work=$(mktemp -d)
chmod 755 "$work"
mkdir "$work/other" "$work/program"
chown 65534:65534 "$work/other"
make_program_folder "$1" "$work/program"
setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$root/tests/support/other_user_server.py" \
  8388 "$work/other/received" &
other=$!
script=$(mktemp --suffix=.js)
trap 'stop_child $other "the other user'"'"'s server"; rm -rf "$work" "$script"' EXIT
for _ in $(seq 1 100); do [ -e "$work/other/received" ] && break; sleep 0.1; done
[ -e "$work/other/received" ] || { echo "FAIL the other user's server did not start"; exit 1; }

selftest_with_checks other-user-port "$script"
rc=0
"$here/run-in-xvfb.sh" "$work/program/korvel-lumeria" --self-test "$script" --self-test-timeout 120 \
  2>"$work/program.log" || rc=$?
fail=0
if [ "$rc" -ne 0 ]; then echo "FAIL the self-test (exit $rc)"; fail=1; fi
if ! grep -q "ポート 8388 は別のユーザーのプログラムが使用しています。app.py は起動できませんでした" "$work/program.log"; then
  echo "FAIL the program's log does not say why"
  fail=1
fi
if grep -q "APIサーバー起動完了" "$work/program.log"; then echo "FAIL the other user's server was taken for app.py"; fail=1; fi
if [ -s "$work/other/received" ]; then
  echo "FAIL the other user's server received:"
  head -c 2000 "$work/other/received"
  fail=1
fi
[ "$fail" -eq 0 ] || { echo "--- program log ---"; tail -40 "$work/program.log"; exit 1; }
echo "PASS nothing reached the other user's server on 8388"
