#!/usr/bin/env bash
# Download throughput against aria2c and curl in the same run, from a loopback nginx:
# a 1 GiB file capped at 8 MiB/s per connection, then uncapped against the disk's write speed.
# Needs nginx (Debian's nginx-light); aria2c is measured when installed.
# Run it in its own network namespace:  unshare -n bash -c 'ip link set lo up && bash bench/download.bench.sh'
set -euo pipefail
BUILD=${BUILD:-build}
OURS=$(realpath "$BUILD/kl-download-bench")
SIZE_MIB=${SIZE_MIB:-1024}
PARTS=${PARTS:-16}
CURL_CAPPED_SECONDS=${CURL_CAPPED_SECONDS:-30}
command -v nginx >/dev/null || { echo "nginx is not installed (apt-get install nginx-light)"; exit 1; }

work=$(mktemp -d /var/tmp/kl-dl-bench.XXXXXX)
nginx_pid=""
cleanup() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/www" "$work/out" "$work/logs"
chmod 755 "$work" "$work/www"  # nginx workers run as an unprivileged user
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$work/www/big.bin"
want=$(sha256sum < "$work/www/big.bin" | cut -d' ' -f1)

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/logs;
  proxy_temp_path $work/logs;
  fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs;
  scgi_temp_path $work/logs;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /capped/ { alias $work/www/; limit_rate 8m; }
    location /free/ { alias $work/www/; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/free/big.bin" && break; sleep 0.1; done

check() { [ "$(sha256sum < "$1" | cut -d' ' -f1)" = "$want" ] || { echo "WRONG CONTENT: $1"; exit 1; }; rm -f "$1"; }
now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
bytes=$((SIZE_MIB * 1048576))

run_ours() {  # $1 = capped|free, extra args before the URL
  local where=$1; shift
  sync
  local s; s=$("$OURS" "$@" "http://127.0.0.1:$port/$where/big.bin" "$work/out" ours.bin "$PARTS" | tail -1)
  check "$work/out/ours.bin"; echo "$s"
}
run_aria() {
  command -v aria2c >/dev/null || { echo ""; return; }
  sync
  local t0; t0=$(now)
  aria2c -q -x16 -s16 --file-allocation=none --allow-overwrite=true -d "$work/out" -o aria.bin "http://127.0.0.1:$port/$1/big.bin"
  local t1; t1=$(now); check "$work/out/aria.bin"; awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

echo "== ${SIZE_MIB} MiB, 8 MiB/s per connection, $PARTS parts =="
ours_capped=$(run_ours capped)
multi_capped=$(run_ours capped --multi)
aria_capped=$(run_aria capped)
# Plain curl uses one connection: measured over a fixed time instead of the whole file.
curl_bytes=$(curl -s -o /dev/null --max-time "$CURL_CAPPED_SECONDS" -w '%{size_download}' "http://127.0.0.1:$port/capped/big.bin" || true)
echo "ours (easy handle per part): $(rate $bytes "$ours_capped") MiB/s  (${ours_capped} s)"
echo "multi interface, one thread: $(rate $bytes "$multi_capped") MiB/s  (${multi_capped} s)"
[ -n "$aria_capped" ] && echo "aria2c -x16 -s16:            $(rate $bytes "$aria_capped") MiB/s  (${aria_capped} s)"
echo "curl, one connection:        $(rate "$curl_bytes" "$CURL_CAPPED_SECONDS") MiB/s  (over ${CURL_CAPPED_SECONDS} s)"
[ -n "$aria_capped" ] && awk -v a="$aria_capped" -v o="$ours_capped" 'BEGIN { printf "ratio ours / aria2c: %.2fx\n", a / o }'
awk -v o="$ours_capped" -v b="$bytes" -v c="$curl_bytes" -v t="$CURL_CAPPED_SECONDS" \
  'BEGIN { printf "ratio ours / curl:   %.2fx\n", (b / o) / (c / t) }'

echo "== ${SIZE_MIB} MiB uncapped =="
sync
t0=$(now); dd if=/dev/zero of="$work/out/disk.bin" bs=4M count=$((SIZE_MIB / 4)) conv=fdatasync status=none; t1=$(now)
rm -f "$work/out/disk.bin"
disk=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
ours_free=$(run_ours free)
multi_free=$(run_ours free --multi)
aria_free=$(run_aria free)
sync
t0=$(now); curl -s -o "$work/out/curl.bin" "http://127.0.0.1:$port/free/big.bin"; t1=$(now); check "$work/out/curl.bin"
curl_free=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
echo "disk write (dd, synced):     $(rate $bytes "$disk") MiB/s"
echo "ours (easy handle per part): $(rate $bytes "$ours_free") MiB/s  (synced before placing)"
echo "multi interface, one thread: $(rate $bytes "$multi_free") MiB/s  (synced)"
[ -n "$aria_free" ] && echo "aria2c -x16 -s16:            $(rate $bytes "$aria_free") MiB/s"
echo "curl, one connection:        $(rate $bytes "$curl_free") MiB/s"
awk -v d="$disk" -v o="$ours_free" 'BEGIN { printf "ratio ours / disk:   %.2fx\n", d / o }'
[ -n "$aria_free" ] && awk -v a="$aria_free" -v o="$ours_free" 'BEGIN { printf "ratio ours / aria2c: %.2fx\n", a / o }'
awk -v c="$curl_free" -v o="$ours_free" 'BEGIN { printf "ratio ours / curl:   %.2fx\n", c / o }'
