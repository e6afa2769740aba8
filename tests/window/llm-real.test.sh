#!/usr/bin/env bash
# The real program with the real llama-server (its static build as bin-x86 beside the
# program) and the tiny random model as the model file: the page's first translation comes
# back through the server the program started. Then, with no server at all, quitting by
# the menu and closing the window while a translation waits end the program at once.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then exec "$here/run-in-xvfb.sh" bash "$0" --inside "$1"; fi
prog=$2
source "$here/lib.sh"
root=$(cd "$here/../.." && pwd)
llama_real="${KL_LLAMA_REAL:-$root/../shared/llama-real}"
[ -x "$llama_real/bin/llama-server" ] || { echo "FAIL no real llama-server in $llama_real (set KL_LLAMA_REAL)"; exit 1; }
require_free_ports 8089 8388
work=$(mktemp -d)
prog_pid=
cleanup() {
  [ -n "$prog_pid" ] && kill -9 "$prog_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
make_program_folder "$prog" "$work"
mkdir -p "$work/bin-x86" "$work/ComfyUI/models/text_encoders" "$HOME/.kq7-studio"
# A copy, not a link: the clean-up before a start ends the processes of the build's
# resolved path, which must not reach servers started from the shared folder.
cp "$llama_real/bin/llama-server" "$work/bin-x86/llama-server"
ln -s "$llama_real/models/tiny-qwen3-random.gguf" "$work/ComfyUI/models/text_encoders/Qwen3-4B-Q4_K_M.gguf"
# Short, repeatable replies (as in the native tests against the real server): eight
# slots of 512 tokens end the random model's reply early, greedy picking gives the same
# reply every time, and "猫" is a prompt whose reply passes the server's own parsing.
export LLAMA_ARG_N_PARALLEL=8 LLAMA_ARG_KV_UNIFIED=0 LLAMA_ARG_TOP_K=1 KL_TEST_LLAMA_THREADS=1
cd "$work"
fail=0
config() { printf '{"custom_python_path": "/usr/bin/python3", "use_llm": %s}' "$1" >"$HOME/.kq7-studio/config.json"; }

config true
# Left readable by others by an earlier version: tightened at the start.
chmod 755 "$HOME/.kq7-studio" && chmod 644 "$HOME/.kq7-studio/config.json"
mkdir -p "$HOME/.kq7-studio/presets" && echo '{}' >"$HOME/.kq7-studio/presets/presets_jp.json"
chmod 755 "$HOME/.kq7-studio/presets" && chmod 644 "$HOME/.kq7-studio/presets/presets_jp.json"
selftest_with_checks llm-real "$work/llm-real.selftest.js"
"$work/korvel-lumeria" --self-test "$work/llm-real.selftest.js" --self-test-timeout 150 >"$work/real.out" 2>"$work/real.err" &
prog_pid=$!
wait "$prog_pid"
rc=$?
prog_pid=
cat "$work/real.out"
[ "$rc" -eq 0 ] || { echo "FAIL exit code $rc"; tail -n 30 "$work/real.err"; cat "$HOME/.kq7-studio/llama_server.log" 2>/dev/null | tail -n 20; fail=1; }
log="$HOME/.kq7-studio/llama_server.log"
if grep -q '^\[LLM\] Added argument: --reasoning off$' "$log" && grep -q 'Health check passed' "$log"; then
  echo "ok the program started the real server with thinking off"
else
  echo "FAIL the server log lacks the start:"; tail -n 20 "$log"; fail=1
fi

# Private: the folder and everything the program wrote or found there are the user's alone,
# and the server's key file is gone.
modes=$(cd "$HOME/.kq7-studio" && stat -c '%n %a' . config.json llama_server.log presets presets/presets_jp.json)
want=$'. 700\nconfig.json 600\nllama_server.log 600\npresets 700\npresets/presets_jp.json 600'
if [ "$modes" = "$want" ]; then echo "ok the settings folder and its files are private"; else echo "FAIL modes:"; echo "$modes"; fail=1; fi
if ls "$HOME/.kq7-studio" | grep -q '\.key$'; then echo "FAIL a key file was left"; fail=1; else echo "ok no key file left"; fi

# No server: the translation keeps waiting (its window is 35 s) until the program ends.
config false
end_during_wait() {  # $1: quit | close
  local how=$1 win t0 gone_ms= exit_ms=
  "$work/korvel-lumeria" --self-test "$here/llm-waiting.selftest.js" --self-test-timeout 120 \
    >"$work/$how.out" 2>"$work/$how.err" &
  prog_pid=$!
  win=$(main_window_of "$prog_pid") || { echo "FAIL $how: no window"; fail=1; return; }
  for _ in $(seq 1 300); do grep -q 'LLM サーバー接続待機中' "$work/$how.err" && break; sleep 0.1; done
  grep -q 'LLM サーバー接続待機中' "$work/$how.err" || { echo "FAIL $how: no waiting translation"; tail -n 20 "$work/$how.err"; fail=1; return; }
  t0=$(date +%s%N)
  case $how in
    quit) choose_menu_item "$win" 1 2 ;;  # ファイル > 終了
    close) request_close "$win" ;;
  esac
  for _ in $(seq 1 400); do
    [ -z "$gone_ms" ] && ! xdotool search --onlyvisible --pid "$prog_pid" >/dev/null 2>&1 &&
      gone_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
    if ! running "$prog_pid"; then exit_ms=$(( ($(date +%s%N) - t0) / 1000000 )); [ -z "$gone_ms" ] && gone_ms=$exit_ms; break; fi
    sleep 0.05
  done
  wait "$prog_pid" 2>/dev/null
  prog_pid=
  echo "$how during a waiting translation: window gone after ${gone_ms:-?} ms, program ended after ${exit_ms:-?} ms"
  # The window does not wait for anything; the program ends long before the 35 s window.
  if [ -n "$gone_ms" ] && [ "$gone_ms" -lt 5000 ]; then echo "ok $how: the window went at once"; else echo "FAIL $how: the window stayed"; fail=1; fi
  if [ -n "$exit_ms" ] && [ "$exit_ms" -lt 15000 ]; then echo "ok $how: the program ended"; else echo "FAIL $how: the program did not end in time"; fail=1; fi
  if grep -q '^\[Translate ERROR\] プログラムの終了により翻訳を中断しました。$' "$work/$how.err"; then
    echo "ok $how: the translation ended with its error"
  else
    echo "FAIL $how: the translation did not end with its error"; tail -n 20 "$work/$how.err"; fail=1
  fi
}
end_during_wait quit
end_during_wait close
exit $fail
