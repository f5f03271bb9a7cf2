#!/usr/bin/env bash
# Downloads one file from a local nginx with the engine's download tool, aria2c, axel and curl, in
# alternation, and prints each one's median wall time, CPU time (user+sys), peak memory and ratio to
# the engine; every output's SHA-256 is checked. Two scenarios: unthrottled loopback, and nginx
# limiting each connection to 20 MB/s.
#
#   bench/gde_download_bench.sh --tool build/release-bench/tools/gde_download [--size-mb 1024] [--runs 3]
#                               [--work /var/tmp/gde-bench]
#
# Needs nginx-light, aria2, axel, curl and GNU time (apt-get install nginx-light aria2 axel curl time).
set -euo pipefail

tool="" size_mb=1024 runs=3 work=/var/tmp/gde-bench
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tool) tool=$(realpath "$2"); shift 2 ;;
    --size-mb) size_mb="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 1 ;;
  esac
done
[[ -x "$tool" ]] || { echo "--tool must name the gde_download executable" >&2; exit 1; }
for t in nginx aria2c axel curl /usr/bin/time sha256sum; do
  command -v "$t" > /dev/null || { echo "missing $t" >&2; exit 1; }
done

mkdir -p "$work/www" "$work/out"
file="$work/www/big.bin"
if [[ ! -f "$file" || $(stat -c %s "$file") -ne $((size_mb * 1048576)) ]]; then
  head -c $((size_mb * 1048576)) /dev/urandom > "$file"
fi
want=$(sha256sum "$file" | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

start_nginx() {  # $1: limit_rate value ("0" for none)
  cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    limit_rate $1;
  }
}
CONF
  mkdir -p "$work/tmp"
  nginx -c "$work/nginx.conf" -p "$work"
}
stop_nginx() { [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" && sleep 0.5 || true; }
trap stop_nginx EXIT

url="http://127.0.0.1:$port/big.bin"
declare -A cmds=(
  [engine]="$tool $url $work/out --name=engine.bin --connections=8 --greyfin"
  [aria2c]="aria2c -q -x8 -s8 -k1M --file-allocation=none -d $work/out -o aria2c.bin $url"
  [axel]="axel -q -n 8 -o $work/out/axel.bin $url"
  [curl]="curl -s -o $work/out/curl.bin $url"
)
order=(engine aria2c axel curl)

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

scenario() {  # $1: name, $2: limit_rate
  stop_nginx; start_nginx "$2"
  declare -A wall cpu mem
  for ((r = 0; r < runs; r++)); do
    for name in "${order[@]}"; do
      rm -f "$work/out/$name.bin"*
      /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" ${cmds[$name]} > /dev/null
      read -r e u s m < "$work/time.txt"
      [[ $(sha256sum "$work/out/$name.bin" | cut -d' ' -f1) == "$want" ]] || { echo "$name: wrong SHA-256" >&2; exit 1; }
      wall[$name]+="$e "; cpu[$name]+="$(echo "$u + $s" | bc) "; mem[$name]+="$m "
    done
  done
  echo "== $1 ($size_mb MiB, median of $runs)"
  local base
  base=$(tr ' ' '\n' <<< "${wall[engine]}" | grep . | median)
  printf "%-8s %10s %10s %12s %8s\n" tool wall_s cpu_s peak_MiB ratio
  for name in "${order[@]}"; do
    w=$(tr ' ' '\n' <<< "${wall[$name]}" | grep . | median)
    c=$(tr ' ' '\n' <<< "${cpu[$name]}" | grep . | median)
    m=$(tr ' ' '\n' <<< "${mem[$name]}" | grep . | median)
    printf "%-8s %10.2f %10.2f %12.1f %8.2f\n" "$name" "$w" "$c" "$(echo "$m / 1024" | bc -l)" "$(echo "$w / $base" | bc -l)"
  done
}

scenario "unthrottled loopback" 0
scenario "20 MB/s per connection" 20m
