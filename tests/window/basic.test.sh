#!/usr/bin/env bash
# The real program opens window `main`, shows the embedded page and answers commands.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
script=$(mktemp --suffix=.js)
# A desktop that asks programs for the dark theme: the studio stays light.
export KL_TEST_HOME=$(mktemp -d)
trap 'rm -rf "$script" "$KL_TEST_HOME"' EXIT
mkdir -p "$KL_TEST_HOME/.config/gtk-3.0"
printf '[Settings]\ngtk-application-prefer-dark-theme=1\n' >"$KL_TEST_HOME/.config/gtk-3.0/settings.ini"
selftest_with_checks basic "$script"
"$here/run-in-xvfb.sh" "$1" --self-test "$script" --self-test-timeout 90
