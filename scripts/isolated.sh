#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only the loopback up: the tests'
# fixed ports (8188, 8388, ...) and the running-process search then never meet a ComfyUI,
# app.py or program the developer runs on this machine. Root gets a plain namespace;
# anyone else a user namespace around it. Already inside one made here: runs the command.
set -euo pipefail
if [ $# -eq 0 ]; then echo "usage: $0 command [args...]" >&2; exit 2; fi
if [ -n "${KL_ISOLATED_NET:-}" ] && [ "$KL_ISOLATED_NET" = "$(readlink /proc/self/ns/net)" ]; then exec "$@"; fi
flags=(-n)
[ "$(id -u)" -ne 0 ] && flags=(-r -n)
exec unshare "${flags[@]}" -- bash -c \
  'ip link set lo up && KL_ISOLATED_NET=$(readlink /proc/self/ns/net) && export KL_ISOLATED_NET && exec "$@"' \
  isolated "$@"
