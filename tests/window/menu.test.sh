#!/usr/bin/env bash
# The native menu: clicking its items sends the page's events and opens the maker's pages.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/run-in-xvfb.sh" bash "$0" --inside "$1"; fi
prog=$2
source "$here/lib.sh"

out=$(mktemp)
script=$(mktemp --suffix=.js)
trap 'rm -f "$script"' EXIT
selftest_with_checks menu "$script"
"$prog" --self-test "$script" --self-test-timeout 90 >"$out" 2>/dev/null &
pid=$!
win=$(main_window_of "$pid") || { echo "no window"; exit 1; }
sleep 2  # let the page settle; events sent earlier are queued anyway
choose_menu_item "$win" 2 1   # ヘルプ・マニュアル
choose_menu_item "$win" 2 2   # 最新情報の取得
choose_menu_item "$win" 1 1   # 設定...
choose_menu_item "$win" 2 3   # 製品情報 (after the separator)
wait "$pid"
rc=$?
cat "$out"
fail=0
[ "$rc" -eq 0 ] || { echo "FAIL self-test exit code $rc"; fail=1; }
urls=$(cat "$KL_TEST_URL_LOG" 2>/dev/null)
if [ "$(printf '%s\n' "$urls" | sed 's#^[a-z]*://[^/]*##')" = $'/tessel\n/software.php#tessel' ]; then
  echo "ok manual and get-latest-info open the product and software pages"
else
  echo "FAIL opened pages: $urls"; fail=1
fi
exit $fail
