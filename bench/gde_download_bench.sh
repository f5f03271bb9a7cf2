#!/usr/bin/env bash
# Downloads one file with the engine's download tool, aria2c, axel and curl, in alternation, and
# prints per tool the median wall time, CPU time (user+sys), peak memory, the TCP connections it
# opened (from the server's log) and the ratio to the engine; every output's SHA-256 is checked.
# Scenarios (8 connections for every tool but curl):
#   paced     bench/paced_server: each connection paced at 20 MiB/s from its first byte (--paced-mb, 512)
#   wan       HTTPS from nginx through bench/delay_relay, every chunk delayed 25 ms each way (50 ms
#             round trips; --wan-mb, 256)
#   loopback  nginx on 127.0.0.1, unthrottled (--size-mb, 1024 by default)
#   memory    the same, a larger file (--memory-mb, 2048): peak memory
# Then a table of the four against their targets (met or not).
#
#   bench/gde_download_bench.sh --build build/release-bench [--runs 3] [--work /var/tmp/gde-bench]
#                               [--size-mb 1024] [--paced-mb 512] [--wan-mb 256] [--memory-mb 2048]
#                               [--scenarios "paced wan loopback memory"] [--engine-args "..."]
#                               [--tools "engine aria2c axel curl"]
#
# The machine's load (uptime) is printed before and after the runs: the figures are only comparable
# between runs on an equally loaded machine.
#
# Needs nginx-light, aria2, axel, curl, openssl and GNU time
# (apt-get install nginx-light aria2 axel curl openssl time), and the build folder's gde_download,
# paced_server and delay_relay targets.
set -euo pipefail

build="" runs=3 work=/var/tmp/gde-bench size_mb=1024 paced_mb=512 wan_mb=256 memory_mb=2048
scenarios="paced wan loopback memory"
tools="engine aria2c axel curl"
engine_args="--connections=8"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$(realpath "$2"); shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --size-mb) size_mb="$2"; shift 2 ;;
    --paced-mb) paced_mb="$2"; shift 2 ;;
    --wan-mb) wan_mb="$2"; shift 2 ;;
    --memory-mb) memory_mb="$2"; shift 2 ;;
    --engine-args) engine_args="$2"; shift 2 ;;
    --scenarios) scenarios="$2"; shift 2 ;;
    --tools) tools="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 1 ;;
  esac
done
tool="$build/tools/gde_download"
paced_server="$build/bench/paced_server"
delay_relay="$build/bench/delay_relay"
for t in "$tool" "$paced_server" "$delay_relay"; do
  [[ -x "$t" ]] || { echo "missing $t (build gde_download paced_server delay_relay in --build)" >&2; exit 1; }
done
for t in nginx aria2c axel curl openssl /usr/bin/time sha256sum bc; do
  command -v "$t" > /dev/null || { echo "missing $t" >&2; exit 1; }
done

mkdir -p "$work/www" "$work/out" "$work/tmp"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
plain_port=$(free_port) tls_port=$(free_port) paced_port=$(free_port) relay_port=$(free_port)

make_file() {  # $1: MiB; prints the file's name under www
  local name="file-$1.bin"
  if [[ ! -f "$work/www/$name" || $(stat -c %s "$work/www/$name") -ne $(($1 * 1048576)) ]]; then
    head -c $(($1 * 1048576)) /dev/urandom > "$work/www/$name"
  fi
  echo "$name"
}

# A self-signed certificate for 127.0.0.1, trusted by each tool through its own option.
if [[ ! -f "$work/cert.pem" ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1" 2> /dev/null
fi
# The engine's log goes into a home inside the work folder, not the real one.
mkdir -p "$work/home"
printf '{"trustedCaFile": "%s", "proxy": {}, "consoleUser": {"name": "%s", "uid": %s, "gid": %s, "home": "%s"}}\n' \
  "$work/cert.pem" "$(id -un)" "$(id -u)" "$(id -g)" "$work/home" > "$work/profile.json"
export LUMARIS_PLATFORM_PROFILE="$work/profile.json"

cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 512; }
http {
  log_format conn '\$connection \$request_method \$status';
  client_body_temp_path $work/tmp;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$plain_port;
    root $work/www;
    access_log $work/plain.log conn;
  }
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    access_log $work/tls.log conn;
  }
}
CONF
pids=()
cleanup() {
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2> /dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
}
trap cleanup EXIT
nginx -c "$work/nginx.conf" -p "$work"

start_server() {  # the command; it runs until the script ends
  "$@" &
  pids+=($!)
  sleep 0.3
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
read -r -a order <<< "$tools"

# $1: title, $2: URL, $3: file name, $4: the server's log, $5: how to count its connections
# ("nginx": distinct connection numbers; "lines": one line per connection)
scenario() {
  local title="$1" url="$2" name="$3" log="$4" counting="$5" mib
  mib=$(($(stat -c %s "$work/www/$name") / 1048576))
  local want
  want=$(sha256sum "$work/www/$name" | cut -d' ' -f1)
  declare -A cmds=(
    [engine]="$tool $url $work/out --name=engine.bin $engine_args"
    [aria2c]="aria2c -q -x8 -s8 -k1M --file-allocation=none --ca-certificate=$work/cert.pem -d $work/out -o aria2c.bin $url"
    [axel]="axel -q -k -n 8 -o $work/out/axel.bin $url"
    [curl]="curl -s --cacert $work/cert.pem -o $work/out/curl.bin $url"
  )
  declare -A wall cpu mem conns
  for ((r = 0; r < runs; r++)); do
    for tool_name in "${order[@]}"; do
      rm -f "$work/out/$tool_name.bin"*
      : > "$log"
      if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" ${cmds[$tool_name]} > /dev/null 2>&1; then
        echo "$tool_name: run $((r + 1)) failed ($(head -1 "$work/time.txt")); left out" >&2
        continue
      fi
      read -r e u s m < "$work/time.txt"
      [[ $(sha256sum "$work/out/$tool_name.bin" | cut -d' ' -f1) == "$want" ]] ||
        { echo "$tool_name: wrong SHA-256" >&2; exit 1; }
      sleep 0.3  # the server's last log lines
      if [[ $counting == nginx ]]; then
        c=$(cut -d' ' -f1 "$log" | sort -u | grep -c .)
      else
        c=$(grep -c "^connection" "$log")
      fi
      wall[$tool_name]+="$e "; cpu[$tool_name]+="$(echo "$u + $s" | bc) "; mem[$tool_name]+="$m "
      conns[$tool_name]+="$c "
    done
  done
  echo "== $title ($mib MiB, median of $runs runs; failed runs are left out)"
  local base
  base=$(tr ' ' '\n' <<< "${wall[engine]}" | grep . | median)
  printf "%-8s %10s %10s %10s %8s %8s\n" tool wall_s cpu_s peak_MiB conns ratio
  for tool_name in "${order[@]}"; do
    w=$(tr ' ' '\n' <<< "${wall[$tool_name]}" | grep . | median)
    c=$(tr ' ' '\n' <<< "${cpu[$tool_name]}" | grep . | median)
    m=$(tr ' ' '\n' <<< "${mem[$tool_name]}" | grep . | median)
    n=$(tr ' ' '\n' <<< "${conns[$tool_name]}" | grep . | median)
    [[ -n "$w" ]] || { w=0 c=0 m=0 n=0; }
    printf "%-8s %10.2f %10.2f %10.1f %8s %8.2f\n" "$tool_name" "$w" "$c" "$(echo "$m / 1024" | bc -l)" "$n" \
      "$(echo "$w / $base" | bc -l)"
    result[$current:$tool_name:wall]=$w
    result[$current:$tool_name:cpu]=$c
    result[$current:$tool_name:mem]=$(echo "$m / 1024" | bc -l)
  done
}

# Medians by "<scenario>:<tool>:<wall|cpu|mem>".
declare -A result
current=""
le() { [[ $(echo "$1 <= $2" | bc -l) == 1 ]]; }
verdict() { if "$@"; then echo met; else echo "not met"; fi; }

# The four scenarios against their targets.
summary() {
  local w e a x
  echo
  for t in engine aria2c axel; do
    if [[ " $tools " != *" $t "* ]]; then
      echo "(the table against the targets needs the tools engine, aria2c and axel)"
      return
    fi
  done
  echo "| scenario | engine | aria2c | axel | target | result |"
  echo "|---|---|---|---|---|---|"
  if [[ -n "${result[paced:engine:wall]:-}" ]]; then
    local ideal
    ideal=$(echo "$paced_mb / (20 * 8)" | bc -l)
    e=${result[paced:engine:wall]} a=${result[paced:aria2c:wall]} x=${result[paced:axel:wall]}
    printf "| paced 20 MiB/s per connection, %s MiB (ideal %.2f s) | %.2f s (%.0f %%) | %.2f s | %.2f s | >= 97 %% of the ideal and ahead of axel | %s |\n" \
      "$paced_mb" "$ideal" "$e" "$(echo "100 * $ideal / $e" | bc -l)" "$a" "$x" \
      "$(verdict eval 'le "$e" "$ideal / 0.97" && le "$e" "$x"')"
  fi
  if [[ -n "${result[wan:engine:wall]:-}" ]]; then
    e=${result[wan:engine:wall]} a=${result[wan:aria2c:wall]} x=${result[wan:axel:wall]}
    local ec=${result[wan:engine:cpu]} ac=${result[wan:aria2c:cpu]}
    printf "| HTTPS through a 50 ms-RTT relay, %s MiB | %.2f s, %.2f s CPU | %.2f s, %.2f s CPU | %.2f s | ahead of aria2c at <= 1.5x its CPU | %s |\n" \
      "$wan_mb" "$e" "$ec" "$a" "$ac" "$x" "$(verdict eval 'le "$e" "$a" && le "$ec" "1.5 * $ac"')"
  fi
  if [[ -n "${result[loopback:engine:wall]:-}" ]]; then
    e=${result[loopback:engine:wall]} a=${result[loopback:aria2c:wall]} x=${result[loopback:axel:wall]}
    local ec=${result[loopback:engine:cpu]} ac=${result[loopback:aria2c:cpu]}
    printf "| loopback %s MiB | %.2f s, %.2f s CPU | %.2f s, %.2f s CPU | %.2f s | wall <= both, CPU <= 1.2x aria2c's | %s |\n" \
      "$size_mb" "$e" "$ec" "$a" "$ac" "$x" "$(verdict eval 'le "$e" "$a" && le "$e" "$x" && le "$ec" "1.2 * $ac"')"
  fi
  if [[ -n "${result[memory:engine:mem]:-}" ]]; then
    e=${result[memory:engine:mem]} a=${result[memory:aria2c:mem]} x=${result[memory:axel:mem]}
    printf "| peak memory, %s MiB | %.1f MiB | %.1f MiB | %.1f MiB | <= 40 MiB | %s |\n" \
      "$memory_mb" "$e" "$a" "$x" "$(verdict le "$e" 40)"
  fi
}

echo "load before: $(uptime)"
for s in $scenarios; do
  current=$s
  case "$s" in
    loopback)
      f=$(make_file "$size_mb")
      scenario "loopback: nginx, unthrottled" "http://127.0.0.1:$plain_port/$f" "$f" "$work/plain.log" nginx ;;
    paced)
      f=$(make_file "$paced_mb")
      start_server "$paced_server" --file "$work/www/$f" --port "$paced_port" --rate-mib 20 --log "$work/paced.log"
      scenario "paced: 20 MiB/s per connection from its first byte" "http://127.0.0.1:$paced_port/$f" "$f" \
        "$work/paced.log" lines ;;
    wan)
      f=$(make_file "$wan_mb")
      start_server "$delay_relay" --listen "$relay_port" --to "$tls_port" --delay-ms 25 --log "$work/relay.log"
      scenario "wan: HTTPS, 25 ms each way" "https://127.0.0.1:$relay_port/$f" "$f" "$work/relay.log" lines ;;
    memory)
      f=$(make_file "$memory_mb")
      scenario "memory: nginx, unthrottled" "http://127.0.0.1:$plain_port/$f" "$f" "$work/plain.log" nginx ;;
    *) echo "unknown scenario $s" >&2; exit 1 ;;
  esac
done
summary
echo
echo "load after: $(uptime)"
