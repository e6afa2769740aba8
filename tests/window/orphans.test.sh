#!/usr/bin/env bash
# Ending the program leaves none of its processes behind: by the menu's 終了, by closing
# the window, by a crash (SIGABRT) and by SIGKILL. The program runs from a folder of its own
# whose app.py is a fake that starts grandchildren (one in its own session, one whose
# parent exits at once) and listens on 127.0.0.1:8388.
# Also checks what the start-up shows on this machine (no GPU, little memory): the GPU
# notice and the memory warning, recorded by the dialogs' test mode.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/run-in-xvfb.sh" bash "$0" --inside "$1"; fi
prog=$2
source "$here/lib.sh"

work=$(mktemp -d)
pids_to_clean=()
cleanup() {
  for p in "${pids_to_clean[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
make_program_folder "$prog" "$work"
mkdir -p "$HOME/.kq7-studio"
printf '{"custom_python_path": "/usr/bin/python3", "use_llm": false}' >"$HOME/.kq7-studio/config.json"
export KL_TEST_DIALOG_LOG="$HOME/dialogs.jsonl"

fail=0
declare -A left
json_field() { /usr/bin/python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; print(" ".join(map(str,v)) if isinstance(v,list) else v)' "$work/app.json" "$1"; }

run_once() {  # $1: quit | close | crash | kill
  local how=$1 pid win tree extra rc survivors
  rm -f "$work/app.json" "$work/daemon.pid"
  "$work/korvel-lumeria" 2>"$work/$how.log" &
  pid=$!
  pids_to_clean+=("$pid")
  win=$(main_window_of "$pid") || { echo "FAIL $how: no window"; fail=1; return; }
  for _ in $(seq 1 300); do [ -f "$work/app.json" ] && break; sleep 0.1; done
  if [ ! -f "$work/app.json" ]; then echo "FAIL $how: the fake app.py did not start"; cat "$work/$how.log"; fail=1; return; fi
  if [ "$how" = quit ]; then
    # First run: the start-up boxes this machine calls for.
    for _ in $(seq 1 300); do [ "$(grep -c '"warning"' "$KL_TEST_DIALOG_LOG" 2>/dev/null)" -ge 2 ] && break; sleep 0.1; done
  fi
  sleep 1
  extra=""
  for p in $(json_field pid) $(json_field grandchildren); do
    extra+=" $p:$(awk '{print $22}' "/proc/$p/stat" 2>/dev/null)"
  done
  tree=$(printf '%s\n' $(process_tree "$pid") $extra | sort -u)
  local alive_before
  alive_before=$(still_running $tree | wc -w)
  if [ "$how" = quit ]; then
    echo "process tree:"; for e in $tree; do echo "  ${e%%:*} $(tr '\0' ' ' <"/proc/${e%%:*}/cmdline" 2>/dev/null | cut -c1-100)"; done
  fi
  local t0
  t0=$(date +%s%N)
  case $how in
    quit) choose_menu_item "$win" 1 2 ;;  # ファイル > 終了
    close) request_close "$win" ;;
    crash) kill -ABRT "$pid" ;;
    kill) kill -KILL "$pid" ;;
  esac
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then echo "FAIL $how: the program did not end"; fail=1; kill -9 "$pid"; fi
  wait "$pid"
  rc=$?
  for _ in $(seq 1 100); do [ -z "$(still_running $tree)" ] && break; sleep 0.1; done
  survivors=$(still_running $tree)
  left[$how]=$(echo $survivors | wc -w)
  echo "$how: $alive_before processes in the tree before, ${left[$how]} left after (exit code $rc," \
    "$(( ($(date +%s%N) - t0) / 1000000 )) ms from the request until none was left)"
  if [ -n "$survivors" ]; then
    echo "FAIL $how: left running:"; for p in $survivors; do echo "  $p $(tr '\0' ' ' <"/proc/$p/cmdline")"; done
    kill -9 $survivors 2>/dev/null; fail=1
  fi
  case $how in
    quit | close)
      [ "$rc" -eq 0 ] || { echo "FAIL $how: exit code $rc"; fail=1; }
      if grep -q '^\[Shell\] app.py および子プロセスを終了します...$' "$work/$how.log" &&
        grep -A1 '^\[Shell\] app.py および子プロセスを終了します...$' "$work/$how.log" | grep -q '^\[Shell\] app.py 終了完了。$'; then
        echo "ok $how: shutdown lines in order"
      else
        echo "FAIL $how: shutdown lines missing"; fail=1
      fi ;;
  esac
  # The program, its two web processes, the job guard, app.py and its three grandchildren.
  [ "$alive_before" -ge 8 ] || { echo "FAIL $how: only $alive_before processes in the tree before the end"; fail=1; }
}

run_once quit
argv=$(json_field argv)
case "$argv" in
  "$work/app.py --no-browser --session-id "*" --cache-id "*" --workflows-dir workflows-velmo --cpu")
    echo "ok app.py arguments: $argv" ;;
  *) echo "FAIL app.py arguments: $argv"; fail=1 ;;
esac
[ "$(json_field cwd)" = "$work" ] && echo "ok app.py runs in its own folder" || { echo "FAIL cwd $(json_field cwd)"; fail=1; }
if grep -q '"title": *"【お知らせ】動作対象GPUに関するご案内"' "$KL_TEST_DIALOG_LOG" 2>/dev/null; then
  echo "ok GPU notice shown (no supported adapter on this machine)"
else
  echo "FAIL no GPU notice recorded: $(cat "$KL_TEST_DIALOG_LOG" 2>/dev/null)"; fail=1
fi
if grep -q '"title": *"【警告】メモリ容量が不足しています"' "$KL_TEST_DIALOG_LOG" 2>/dev/null; then
  echo "ok memory warning shown (less memory than required on this machine)"
else
  echo "FAIL no memory warning recorded: $(cat "$KL_TEST_DIALOG_LOG" 2>/dev/null)"; fail=1
fi
first=$(grep -m1 -E '^\[(LLM|Shell)\]' "$work/quit.log")
if [ "$first" = "[LLM] LLM support is disabled in settings. Skipping llama-server startup." ]; then
  echo "ok the language-model decision is logged before the starter's first line"
else
  echo "FAIL first start-up line: $first"; fail=1
fi
run_once close
run_once crash
run_once kill

echo "orphans after quit/close/crash/kill = ${left[quit]:-?}/${left[close]:-?}/${left[crash]:-?}/${left[kill]:-?}"
echo "orphans after close/crash/kill = $(( ${left[quit]:-1} + ${left[close]:-1} ))/${left[crash]:-?}/${left[kill]:-?}"
exit $fail
