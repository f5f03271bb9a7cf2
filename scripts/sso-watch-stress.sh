#!/bin/bash
# Races writes to the single-sign-on flag file against SIGTERM to zol_sso_watch, many runs, and takes
# every thread's stack of a run that is slow to stop (before Stop's own bound gives up on the watcher)
# or does not end. Run as root (the console user's folder is made for uid 1000).
#   scripts/sso-watch-stress.sh [runs] [tool]   (defaults: 200, build/asan/tools/zol_sso_watch)
# Stacks land in $OUT (default /tmp/sso-watch-stress) as slow.<run> and hung.<run>.
set -u
runs=${1:-200}
tool=$(readlink -f "${2:-build/asan/tools/zol_sso_watch}")
out=${OUT:-/tmp/sso-watch-stress}
[[ $(id -u) == 0 ]] || { echo "run as root" >&2; exit 2; }
[[ -x $tool ]] || { echo "no tool at $tool" >&2; exit 2; }
rm -rf "$out"
home=$out/root/Users/alice
folder="$home/Library/Application Support/Orvex"
mkdir -p "$folder"
printf '{"systemRoot": "%s/root", "consoleUser": {"name": "alice", "uid": 1000, "gid": 1000, "home": "%s"}}\n' \
    "$out" "$home" > "$out/profile.json"
chown -R 1000:1000 "$home"
chmod 700 "$home" "$folder"
export LUMARIS_PLATFORM_PROFILE=$out/profile.json
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
slow=0 hung=0 unstopped=0
stacks() { gdb -batch -p "$1" -ex 'thread apply all bt' > "$2" 2>&1; for t in /proc/"$1"/task/*; do
    echo "$t $(cat "$t/comm") $(cat "$t/wchan")"; done >> "$2" 2>/dev/null; }
for ((i = 1; i <= runs; i++)); do
    # Writers as root and as the person, from the start.
    ( while :; do printf SIGNIN > "$folder/.zolsignon"; printf SIGNOUT > "$folder/.zolsignon"; done ) 2>/dev/null &
    w1=$!
    ( while :; do setpriv --reuid=1000 --regid=1000 --clear-groups sh -c \
        'printf SIGNIN > "$1/.zolsignon"; printf NEWDT > "$1/.orvexstatusnotification"' sh "$folder"; done ) 2>/dev/null &
    w2=$!
    rm -f "$out/pid"
    sh -c "echo \$\$ > '$out/pid'; exec '$tool' 2> '$out/err.$i'" | cat > "$out/out.$i" &
    reader=$!
    until [[ -s $out/pid ]]; do sleep 0.001; done
    pid=$(cat "$out/pid")
    sleep "0.$(printf %03d $((RANDOM % 1000)))"
    kill -TERM "$pid" 2>/dev/null
    for ((t = 0; t < 30; t++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        slow=$((slow + 1)); stacks "$pid" "$out/slow.$i"; echo "run $i: slow to stop, stacks in $out/slow.$i"
    fi
    for ((t = 0; t < 100; t++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        hung=$((hung + 1)); stacks "$pid" "$out/hung.$i"; echo "run $i: hung, stacks in $out/hung.$i"
        kill -KILL "$pid"
    fi
    kill "$w1" "$w2" 2>/dev/null; wait "$w1" "$w2" "$reader" 2>/dev/null
    # A run killed before it blocked its signals prints nothing; one that printed must stop.
    if [[ -s $out/out.$i ]] && ! grep -q '"stopped"' "$out/out.$i"; then
        unstopped=$((unstopped + 1)); echo "run $i: no stopped line"
    fi
done
left=$(grep -h "left behind" "$home/Library/Logs/ZOL/"*.log 2>/dev/null | wc -l)
echo "runs=$runs slow=$slow hung=$hung unstopped=$unstopped watchers-left-behind=$left"
[[ $hung == 0 && $unstopped == 0 ]]
