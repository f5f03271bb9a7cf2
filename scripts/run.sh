#!/usr/bin/env bash
# Sets up a fresh machine, builds the installer and runs it in a fresh folder under /tmp, with local
# stand-ins for every outside service. `./scripts/run.sh --help` lists its roads and options.
#
# The main job prepares, in a fresh folder under /tmp: a code-signing authority made here with the
# openssl command (its root is the only trusted and pinned anchor), the installer bundle with the
# local package layout beside it ("packages" with the application file and a small sample desktop
# application, "resources/OrvexVOZ.dylib" holding the VOZ library test double), both signed by that
# authority, and a system root with the console user's home. Nothing outside that folder and the
# build folder is written and nothing is downloaded (only Debian packages, when some are missing).
# Installer arguments run the installer from that same layout; with LUMARIS_PLATFORM_PROFILE set,
# the bundle alone is copied into the run folder and runs under that profile. The installer never
# runs from the build folder: a cleanup run removes the folder that holds the bundle.
#
# The main job's profile sends the telemetry SDK's ingest hosts to a closed port of 127.0.0.1, so no
# request leaves the machine and the installer's events stay stored in the SDK's folder; with
# --telemetry they go to the fake ingest service instead, whose certificate for those hosts is
# issued by the run's authority.
#
# Every road checks first whether it can run as this user, before anything is built. The setup
# (packages, configure, build) says what it does, a line per step with a moving progress figure,
# and keeps its output in <build folder>/setup.log.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

usage() {
  cat <<'USAGE'
usage: ./scripts/run.sh [--windowed [--interactive] | --telemetry | <installer arguments>]

Builds the installer into build/release (a first run installs missing Debian packages and builds
for a long while, tens of minutes on a busy machine; later runs take about a minute) and runs it in
a fresh folder under /tmp, with local stand-ins for every outside service. Nothing is written
outside that folder and the build folder.

Roads:
  (none)                      the main job, as root: a silent install of a small sample desktop
                              application from a local package layout signed by an authority
                              made for this run. The installer prints "Starting installer..."
                              and "Installation successful.".
  --telemetry                 the main job, with the installer's telemetry sent to a local fake
                              ingest service; the requests and events it received are printed.
  --windowed [--interactive]  the main job's layout and local fake services (identity,
                              delegation and CDN; ingest) for a user who signs in, then the
                              installer's window: on $DISPLAY when set, else under an Xvfb of
                              its own with a PNG of each page in the run folder. The pages'
                              buttons press themselves after a few seconds unless --interactive
                              is given. An ordinary user needs a way to ask for administrator
                              rights (pkexec, polkit, and an agent or a terminal).
  <installer arguments>       the installer from the same prepared layout with these arguments:
      --mode=silent [...]           a silent install (as root) with the other arguments
      --parentPID=-1 --volumeName=/Volumes/X --deleteDmgPath=<file> --deleteDmgId=<dev>:<inode>
                                    the cleanup run: deletes <file> when it has that device and
                                    inode (stat -c %d:%i <file>), and the installer's folder
      --extractEmbeddedData --outputPath=<file>
                                    writes the bundle's embedded data (a bundle built here has
                                    none: it prints "Embedded data not found.")
                              Arguments that would open the window are refused: use --windowed.
  -h, --help                  this text, at once

A silent install (the main job, --telemetry, --mode=silent) runs as root only: started by another
user, the script says so before building anything and names the command to run as root.

At the end it prints the installer's exit status (also the script's), the installed application,
the installer's log <run folder>/root/Users/<user>/Library/Logs/Lumaris/OQW/YVM.log with its key
lines, and the run folder.

Environment:
  BUILD_DIR=<folder>               the build folder (build/release)
  CMAKE_BUILD_PARALLEL_LEVEL=<n>   build jobs (all cores by default)
  LUMARIS_RUN_PREBUILT=<folder>    use the programs already built there (no packages, no build)
  LUMARIS_PLATFORM_PROFILE=<file>  installer arguments only: this platform profile instead of the
                                   prepared layout's
  SIGNIN_ORIGIN=<https origin>     the sign-in services (default: a closed local port)
  LUMARIS_RUN_LIMIT=<seconds>      --windowed: the installer is ended after this long (600)
  TMPDIR                           where the run folder is made (/tmp)
USAGE
}

# ---- The road, from the arguments ----------------------------------------------------------------
# ROAD: main, telemetry, windowed or arguments. SILENT: the road runs a silent install (root only).
ROAD=main
SILENT=1
WINDOWED=0
INTERACTIVE=0
TELEMETRY=0
case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
  --windowed)
    ROAD=windowed
    SILENT=0
    WINDOWED=1
    for arg in "${@:2}"; do
      if [ "$arg" != "--interactive" ]; then
        echo "usage: ./scripts/run.sh --windowed [--interactive]   (./scripts/run.sh --help for more)" >&2
        exit 2
      fi
      INTERACTIVE=1
    done
    set --
    ;;
  --telemetry)
    if [ $# -ne 1 ]; then
      echo "usage: ./scripts/run.sh --telemetry   (./scripts/run.sh --help for more)" >&2
      exit 2
    fi
    ROAD=telemetry
    TELEMETRY=1
    set --
    ;;
  "") ;;
  *)
    ROAD=arguments
    # The installer reads "--key=value" arguments, the first of a key winning.
    mode=""
    mode_given=0
    extract=0
    output=0
    parent=0
    volume=0
    child=0
    for arg in "$@"; do
      case "$arg" in
        --mode=*) [ $mode_given -eq 1 ] || { mode="${arg#--mode=}"; mode_given=1; } ;;
        --extractEmbeddedData | --extractEmbeddedData=*) extract=1 ;;
        --outputPath=*) output=1 ;;
        --parentPID=*) parent=1 ;;
        --volumeName=*) volume=1 ;;
        --pipename=*) child=1 ;;
      esac
    done
    SILENT=0
    if [ $extract -eq 1 ] && [ $output -eq 1 ]; then
      :
    elif [ $parent -eq 1 ] && [ $volume -eq 1 ]; then
      :
    elif [ "$mode" = "silent" ] || [ "$mode" = "KZU" ]; then
      SILENT=1
    elif [ $child -eq 0 ]; then
      echo "With these arguments the installer would open its window, which needs the local services"
      echo "that only the windowed road starts. Nothing has been built. Run instead, as root (for"
      echo "example with sudo), the windowed install:"
      echo
      echo "    sudo ./scripts/run.sh --windowed"
      echo
      echo "or a silent install with these arguments:"
      echo
      printf '    sudo ./scripts/run.sh --mode=silent'
      printf ' %q' "$@"
      echo
      echo
      echo "./scripts/run.sh --help lists every road."
      exit 2
    fi
    ;;
esac

# This run's command, to repeat as root: ./scripts/run.sh with the same arguments.
SAME_COMMAND="./scripts/run.sh"
for arg in "$@"; do SAME_COMMAND="$SAME_COMMAND $(printf '%q' "$arg")"; done
if [ $WINDOWED -eq 1 ]; then
  SAME_COMMAND="./scripts/run.sh --windowed"
  if [ $INTERACTIVE -eq 1 ]; then SAME_COMMAND="$SAME_COMMAND --interactive"; fi
elif [ $TELEMETRY -eq 1 ]; then
  SAME_COMMAND="./scripts/run.sh --telemetry"
fi

# ---- A silent install as an ordinary user: refused before anything is built ----------------------
if [ $SILENT -eq 1 ] && [ "$(id -u)" -ne 0 ]; then
  echo "A silent install runs as root only (the installer refuses it otherwise, with exit status"
  echo "701). Nothing has been built yet. Run the same command as root (for example with sudo):"
  echo
  echo "    sudo $SAME_COMMAND"
  echo
  echo "The install writes only into a fresh folder under /tmp."
  exit 1
fi

# ---- Windowed as an ordinary user: only when an administrator prompt can appear ------------------
# The installer asks for administrator rights through pkexec. Without pkexec on PATH, without a
# polkit authority that answers, when polkit refuses this user outright, or when it would have to
# ask but neither a terminal nor an authentication agent of this user (a process using the polkit
# agent library) can ask, no prompt can appear: say so before anything is built or shown.
PKEXEC=""
if [ $WINDOWED -eq 1 ] && [ "$(id -u)" -ne 0 ]; then
  PKEXEC="$(command -v pkexec || true)"
  why=""
  if [ -z "$PKEXEC" ]; then
    why="there is no pkexec on PATH"
  elif command -v pkcheck >/dev/null; then
    set +e
    pkcheck --action-id org.freedesktop.policykit.exec --process $$ >/dev/null 2>&1
    answer=$?
    set -e
    case $answer in
      0) ;;
      1) why="polkit does not allow $(id -un) to run programs as root" ;;
      2)
        agent=""
        for maps in /proc/[0-9]*/maps; do
          pid="${maps#/proc/}"
          pid="${pid%/maps}"
          [ "$(stat -c %u "/proc/$pid" 2>/dev/null)" = "$(id -u)" ] || continue
          [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != "pkexec" ] || continue
          if grep -qs 'libpolkit-agent-1\.so' "$maps"; then agent="$pid"; break; fi
        done
        if [ -z "$agent" ] && ! { : </dev/tty; } 2>/dev/null; then
          why="no authentication agent runs for $(id -un) and there is no terminal to ask on"
        fi
        ;;
      *) why="the polkit authority does not answer" ;;
    esac
  fi
  if [ -n "$why" ]; then
    echo "The windowed install needs administrator rights, but no administrator prompt can"
    echo "appear here: $why."
    echo "Nothing has been built yet. Run the same command as root (for example with sudo):"
    echo
    echo "    sudo $SAME_COMMAND"
    echo
    echo "The install writes only into a fresh folder under /tmp."
    exit 1
  fi
fi

# ---- The setup: packages, configure, build -------------------------------------------------------
# Each step says what it does; its output goes to the setup log, whose last lines are printed when
# it fails. While a step runs, a progress line moves: on one updating line on a terminal, else a
# line every 5 s (the build's figure is ninja's [done/total]).
TICKER_PID=""
stop_ticker() {
  if [ -n "$TICKER_PID" ]; then
    kill "$TICKER_PID" 2>/dev/null || true
    wait "$TICKER_PID" 2>/dev/null || true
    TICKER_PID=""
  fi
}
# elapsed <seconds>: "42 s" or "3 min 05 s".
elapsed() {
  if [ "$1" -lt 60 ]; then echo "$1 s"; else printf '%d min %02d s\n' $(($1 / 60)) $(($1 % 60)); fi
}
# ticker <start second>: the progress line of the running step, until it is stopped (or the script
# has gone).
ticker() {
  local started="$1" every=5 figure done total line
  if [ -t 1 ]; then every=1; fi
  while sleep "$every"; do
    kill -0 $$ 2>/dev/null || exit 0
    figure="$(tail -c 4096 "$SETUP_LOG" 2>/dev/null | grep -o '^\[[0-9]*/[0-9]*\]' | tail -n 1 || true)"
    line="$(elapsed $((SECONDS - started)))"
    if [ -n "$figure" ] && [ "$STEP_KIND" = build ]; then
      done="${figure#[}"
      done="${done%%/*}"
      total="${figure#*/}"
      total="${total%]}"
      line="$figure $((100 * done / total)) %, $line"
    fi
    if [ -t 1 ]; then printf '\r      %s    ' "$line"; else echo "      $line"; fi
  done
}
# step <kind> <title> <command...>: runs the command with its output in the setup log.
STEP_KIND=""
step() {
  STEP_KIND="$1"
  local title="$2" started=$SECONDS status=0 from
  shift 2
  echo "$title"
  printf '\n==== %s\n==== %s\n' "$title" "$*" >> "$SETUP_LOG"
  from=$(($(wc -l < "$SETUP_LOG") + 1))
  ticker "$started" &
  TICKER_PID=$!
  "$@" >> "$SETUP_LOG" 2>&1 </dev/null || status=$?
  stop_ticker
  if [ -t 1 ]; then printf '\r\033[K'; fi
  if [ $status -ne 0 ]; then
    echo "      failed (exit status $status) after $(elapsed $((SECONDS - started))); the end of $SETUP_LOG:"
    tail -n "+$from" "$SETUP_LOG" | tail -n 30 | sed 's/^/      | /'
    exit "$status"
  fi
  echo "      done in $(elapsed $((SECONDS - started)))"
}

if [ -n "${LUMARIS_RUN_PREBUILT:-}" ]; then
  BUILD_DIR="$LUMARIS_RUN_PREBUILT"
else
  BUILD_DIR="${BUILD_DIR:-build/release}"
  case "$BUILD_DIR" in /*) SETUP_LOG="$BUILD_DIR/setup.log" ;; *) SETUP_LOG="$(pwd -P)/$BUILD_DIR/setup.log" ;; esac
  trap stop_ticker EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  # ccache rewrites paths below the clone's parent to relative ones, so clones side by side (and a
  # copy of this one) share its cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$(pwd -P)")}"
  echo "Setting up (the full output goes to $SETUP_LOG):"
  if [ "$(id -u)" -ne 0 ]; then
    # apt-get may ask through sudo for a password: on the terminal, with its few lines.
    echo "[1/3] Checking the Debian packages the build needs (scripts/install-deps.sh)"
    ./scripts/install-deps.sh
    mkdir -p "$BUILD_DIR"
    : > "$SETUP_LOG"
  else
    mkdir -p "$BUILD_DIR"
    : > "$SETUP_LOG"
    step packages "[1/3] Checking the Debian packages the build needs (scripts/install-deps.sh)" \
      ./scripts/install-deps.sh
  fi
  # A build folder configured for another source or build folder (a copied or moved clone) is
  # configured afresh: CMake refuses its cache otherwise.
  fresh=()
  cache="$BUILD_DIR/CMakeCache.txt"
  if [ -f "$cache" ]; then
    made_in="$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")"
    made_for="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")"
    if [ "$made_in" != "$(cd "$BUILD_DIR" && pwd -P)" ] || [ "$made_for" != "$(pwd -P)" ]; then
      echo "      $BUILD_DIR was configured for another folder ($made_for); configuring it afresh"
      fresh=(--fresh)
    fi
  fi
  step configure "[2/3] Configuring $BUILD_DIR (CMake, Ninja, RelWithDebInfo)" \
    cmake "${fresh[@]}" -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARIS_BUILD_TESTS=OFF
  step build "[3/3] Building the installer, the stand-in tools, the VOZ library double and the fake services" \
    cmake --build "$BUILD_DIR" --target Install hdiutil system_profiler codesign voz_double \
    fake_identity fake_ingest vantrel_ingest
  trap - EXIT INT TERM HUP
fi
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac
RUN_PARENT="${TMPDIR:-/tmp}"

BUNDLE="$BUILD_DIR/Lumaris Installer.app"
TOOLS="$BUILD_DIR/tools"
VOZ_LIBRARY="$BUILD_DIR/testing/doubles/voz/OrvexVOZ.dylib"

# The console user: whoever called sudo, else the caller.
USER_NAME="${SUDO_USER:-$(id -un)}"
USER_UID="${SUDO_UID:-$(id -u)}"
USER_GID="${SUDO_GID:-$(id -g)}"

# The pkexec checked above is the one the installer runs.
PKEXEC_TOOL=""
if [ -n "$PKEXEC" ]; then PKEXEC_TOOL=", \"pkexec\": \"$PKEXEC\""; fi

# The sign-in library's services: a closed local port unless SIGNIN_ORIGIN names a local one (e.g.
# fake_identity's), so no sign-in request leaves the machine.
SIGNIN_ORIGIN="${SIGNIN_ORIGIN:-https://127.0.0.1:1}"

# write_profile <file> <system root> [extra JSON members]
write_profile() {
  cat > "$1" <<JSON
{
  "systemRoot": "$2",
  "consoleUser": { "name": "$USER_NAME", "uid": $USER_UID, "gid": $USER_GID },
  "osVersion": "13.4.0",
  "volumes": [ { "mountPoint": "/", "name": "Macintosh HD", "caseSensitive": false, "removable": false } ],
  "signinServices": { "identity": "$SIGNIN_ORIGIN", "delegation": "$SIGNIN_ORIGIN", "ingest": "$SIGNIN_ORIGIN", "logCollection": "$SIGNIN_ORIGIN" },
  "tools": { "hdiutil": "$TOOLS/hdiutil", "system_profiler": "$TOOLS/system_profiler", "codesign": "$TOOLS/codesign"$PKEXEC_TOOL }${3:-}
}
JSON
}

# ---- The fake ingest service ---------------------------------------------------------------------
# The SDK's production and stage ingest hosts, read where they are defined.
INGEST_HOSTS=($(sed -n 's/^constexpr const char\* k\(Production\|Stage\)Host = "\([^"]*\)";.*$/\2/p' \
  vantrel-sdk/vantrel-internal/vantrel-service/source/vantrel/service/ServiceRequests.h))
# A port of 127.0.0.1 on which nothing listens: telemetry sent there is refused at once, and so is
# every other built-in host (the "*" member), so that a run looks up no name outside the machine.
CLOSED_INGEST_ADDRESS="127.0.0.1:1"

# ingest_host_map <address>: the profile member that sends both ingest hosts to address and every
# other host to the closed port.
ingest_host_map() {
  local members="" host
  for host in "${INGEST_HOSTS[@]}"; do
    members="$members${members:+, }\"$host\": \"$1\""
  done
  printf '"serviceHosts": { %s, "*": "%s" }' "$members" "$CLOSED_INGEST_ADDRESS"
}

# start_fake_ingest <folder> <CA certificate> <CA key> [fake_ingest options...]: issues a server
# certificate for the ingest hosts with that authority and starts tools/fake_ingest with it on a
# free port of 127.0.0.1. Sets FAKE_INGEST_PID, FAKE_INGEST_ADDRESS and FAKE_INGEST_LOG (one JSON
# line per request). Call stop_fake_ingest whatever happens (an EXIT trap).
FAKE_INGEST_PID=""
start_fake_ingest() {
  local dir="$1" ca="$2" cakey="$3" names="" host
  shift 3
  mkdir -p "$dir"
  for host in "${INGEST_HOSTS[@]}"; do names="$names${names:+,}DNS:$host"; done
  openssl req -newkey rsa:2048 -nodes -subj "/CN=${INGEST_HOSTS[0]}" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=$names" > "$dir/server.ext"
  openssl x509 -req -days 30 -in "$dir/server.csr" -CA "$ca" -CAkey "$cakey" -CAcreateserial \
    -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  FAKE_INGEST_LOG="$dir/requests.jsonl"
  : > "$FAKE_INGEST_LOG"
  rm -f "$dir/port"
  "$TOOLS/fake_ingest" --port-file "$dir/port" --log "$FAKE_INGEST_LOG" \
    --cert "$dir/server.pem" --key "$dir/server.key" "$@" >/dev/null 2>"$dir/fake_ingest.err" &
  FAKE_INGEST_PID=$!
  local n=0
  while [ ! -s "$dir/port" ]; do
    if ! kill -0 "$FAKE_INGEST_PID" 2>/dev/null || [ $n -ge 100 ]; then
      echo "The fake ingest service did not start:" >&2
      cat "$dir/fake_ingest.err" >&2
      stop_fake_ingest
      return 1
    fi
    sleep 0.1
    n=$((n + 1))
  done
  FAKE_INGEST_ADDRESS="127.0.0.1:$(cat "$dir/port")"
}

# stop_fake_ingest: ends the service started above, by its pid.
stop_fake_ingest() {
  if [ -n "$FAKE_INGEST_PID" ]; then
    kill "$FAKE_INGEST_PID" 2>/dev/null || true
    wait "$FAKE_INGEST_PID" 2>/dev/null || true
    FAKE_INGEST_PID=""
  fi
}

# print_fake_ingest: the requests the service received, with the events of each body.
print_fake_ingest() {
  python3 - "$FAKE_INGEST_LOG" <<'PY'
import json, sys
lines = [l for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
print(f"requests:    {len(lines)}")
for number, line in enumerate(lines, 1):
    r = json.loads(line)
    headers = {n.lower(): v for n, v in reversed(r.get("headers", []))}
    print(f"  {number}. {r['method']} {r['target']}  x-api-key: {headers.get('x-api-key', '-')}"
          f"  content-type: {headers.get('content-type', '-')}"
          f"  content-encoding: {headers.get('content-encoding', '-')}"
          f"  ({r['rawSize']} bytes{', gunzipped' if r.get('gzip') else ''})")
    try:
        events = json.loads(r["body"]).get("events", [])
    except (ValueError, AttributeError):
        print(f"     body: {r['body'][:200]}")
        continue
    for e in events:
        d = e.get("data", e) if isinstance(e, dict) else {}
        words = [d.get(k, "") for k in ("event.subcategory", "event.type", "event.subtype", "event.value")]
        extra = f"  ui.view_type={d['ui.view_type']}" if "ui.view_type" in d else ""
        print(f"     - {' | '.join(w for w in words if w) or json.dumps(d)[:120]}{extra}")
PY
  echo "ingest log:  $FAKE_INGEST_LOG"
}

# The installer's arguments: a silent install unless the road's own are given.
INSTALL_ARGS=(--mode=silent)
if [ "$ROAD" = arguments ]; then INSTALL_ARGS=("$@"); fi

# ---- Installer arguments under a profile of the caller's: the bundle alone, in a run folder -------
if [ "$ROAD" = arguments ] && [ -n "${LUMARIS_PLATFORM_PROFILE:-}" ]; then
  RUN_DIR="$(mktemp -d "$RUN_PARENT/lumaris-run-XXXXXX")"
  mkdir -p "$RUN_DIR/installer"
  cp -R "$BUNDLE" "$RUN_DIR/installer/"
  echo "Running under $LUMARIS_PLATFORM_PROFILE: $RUN_DIR/installer/Lumaris Installer.app/Contents/MacOS/Install ${INSTALL_ARGS[*]}"
  echo
  set +e
  "$RUN_DIR/installer/Lumaris Installer.app/Contents/MacOS/Install" "${INSTALL_ARGS[@]}"
  status=$?
  set -e
  echo
  echo "exit status: $status"
  echo "run folder:  $RUN_DIR"
  exit "$status"
fi

# ---- The main job: a silent install from a local package layout ---------------------------------
# (also the layout that installer arguments and the windowed road run from)
RUN_DIR="$(mktemp -d "$RUN_PARENT/lumaris-run-XXXXXX")"
echo "Preparing $RUN_DIR: signing authority, installer and package layout, system root"
CA="$RUN_DIR/ca"
LAYOUT="$RUN_DIR/installer"
ROOT="$RUN_DIR/root"
mkdir -p "$CA" "$LAYOUT/packages" "$LAYOUT/resources" "$ROOT/Users/$USER_NAME"
chown "$USER_UID:$USER_GID" "$ROOT/Users/$USER_NAME"

# A code-signing authority of this run: a root and the maker's signing certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Lumaris Local Signing Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$CA/root.key" -out "$CA/root.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=Orvex Systems Incorporated" \
  -keyout "$CA/signer.key" -out "$CA/signer.csr" 2>/dev/null
cat > "$CA/signer.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT
openssl x509 -req -days 30 -in "$CA/signer.csr" -CA "$CA/root.pem" -CAkey "$CA/root.key" \
  -CAcreateserial -extfile "$CA/signer.ext" -out "$CA/signer.pem" 2>/dev/null
ANCHOR_SHA256="$(openssl x509 -in "$CA/root.pem" -outform DER | sha256sum | cut -d' ' -f1)"

# The installer with its local package layout.
cp -R "$BUNDLE" "$LAYOUT/"
cat > "$LAYOUT/packages/ApplicationInfo.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<application><name>Lumaris</name><version>5.2.0</version><platform>osx10</platform></application>
XML
APP="$LAYOUT/packages/Lumaris.app"
mkdir -p "$APP/Contents/MacOS"
cat > "$APP/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>Lumaris</string>
<key>CFBundleIdentifier</key><string>com.orvex.lumaris.sample</string>
<key>CFBundleShortVersionString</key><string>5.2.0</string>
</dict></plist>
PLIST
printf '#!/bin/sh\necho "Lumaris sample desktop application"\n' > "$APP/Contents/MacOS/Lumaris"
# In the windowed run the sample application also notes in the run folder that it was opened. It is
# opened as the console user, so that user's group may pass through the run folder (not list it)
# and that user write that note.
if [ $WINDOWED -eq 1 ]; then
  chgrp "$USER_GID" "$RUN_DIR"
  chmod 710 "$RUN_DIR"
  : > "$RUN_DIR/sample-app-opened.txt"
  chown "$USER_UID:$USER_GID" "$RUN_DIR/sample-app-opened.txt"
  printf 'printf "%%s opened with: %%s\\n" "$(date -u +%%H:%%M:%%S)" "$*" >> "%s/sample-app-opened.txt"\n' \
    "$RUN_DIR" >> "$APP/Contents/MacOS/Lumaris"
fi
chmod 755 "$APP/Contents/MacOS/Lumaris"
cp "$VOZ_LIBRARY" "$LAYOUT/resources/OrvexVOZ.dylib"
"$TOOLS/codesign" --sign "$CA/signer.pem" --key "$CA/signer.key" "$LAYOUT/resources/OrvexVOZ.dylib"
"$TOOLS/codesign" --sign "$CA/signer.pem" --key "$CA/signer.key" "$APP"

# Telemetry: to the fake ingest service with --telemetry, else to a closed port.
INGEST_ADDRESS="$CLOSED_INGEST_ADDRESS"
if [ $TELEMETRY -eq 1 ]; then
  trap stop_fake_ingest EXIT
  start_fake_ingest "$RUN_DIR/ingest" "$CA/root.pem" "$CA/root.key"
  INGEST_ADDRESS="$FAKE_INGEST_ADDRESS"
fi

write_profile "$RUN_DIR/profile.json" "$ROOT" ",
  \"trustedCaFile\": \"$CA/root.pem\",
  \"codeSigningAnchorSha256\": \"$ANCHOR_SHA256\",
  $(ingest_host_map "$INGEST_ADDRESS")"
export LUMARIS_PLATFORM_PROFILE="$RUN_DIR/profile.json"

# ---- Windowed: the same layout and local services, shown on a display -----------------------------
if [ $WINDOWED -eq 1 ]; then
  INSTALL="$LAYOUT/Lumaris Installer.app/Contents/MacOS/Install"
  USER_LOGS="$ROOT/Users/$USER_NAME/Library/Logs"
  LOG="$USER_LOGS/Lumaris/OQW/YVM.log"
  SERVICES="$RUN_DIR/services"
  PAGES="$RUN_DIR/pages.txt"
  LIMIT="${LUMARIS_RUN_LIMIT:-600}"
  mkdir -p "$SERVICES/tls" "$USER_LOGS"
  : > "$PAGES"
  # The sign-in page in the installer's own view (not the system browser's delegated sign-in).
  sed -i 's|<enableWebSSOView1>true</enableWebSSOView1>|<enableWebSSOView1>false</enableWebSSOView1>|' \
    "$LAYOUT/Lumaris Installer.app/Contents/Resources/config.xml"
  # The trace marker: the log names every message the page receives.
  : > "$USER_LOGS/YVM.trace"
  chown -R "$USER_UID:$USER_GID" "$ROOT/Users/$USER_NAME/Library"

  # Everything this run starts is stopped by its pid on the way out, whatever happens.
  STARTED=()
  INSTALL_PID=""
  stop_started() {
    local pid
    if [ -n "$INSTALL_PID" ]; then
      kill "$INSTALL_PID" 2>/dev/null || true
      wait "$INSTALL_PID" 2>/dev/null || true
      INSTALL_PID=""
    fi
    stop_fake_ingest
    for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
    STARTED=()
  }
  trap stop_started EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP

  # The identity service's TLS identity, issued by the run's authority (the profile's trusted
  # anchor), for the loopback address and the CDN host that serviceHosts sends to it.
  CDN_HOST="cdn.services.orvex.io"
  TLS="$SERVICES/tls"
  names="IP:127.0.0.1,DNS:localhost,DNS:$CDN_HOST"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=Lumaris Local Services" \
    -keyout "$TLS/key.pem" -out "$TLS/server.csr" 2>/dev/null
  cat > "$TLS/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$names
EXT
  openssl x509 -req -days 30 -in "$TLS/server.csr" -CA "$CA/root.pem" -CAkey "$CA/root.key" \
    -CAcreateserial -extfile "$TLS/server.ext" -out "$TLS/cert.pem" 2>/dev/null

  # The identity, delegation and CDN services' answers for a user who signs in (an account that
  # does not ask for the privacy notice). The sign-in page presses its "Sign in" button by itself
  # after a few seconds unless the run is interactive.
  AUTO_PRESS_MS=6000
  # Under the script's own Xvfb the script presses it (Tab, Return) once the page's screen is
  # saved; the page's own press comes only much later, should those keys be lost.
  if [ -z "${DISPLAY:-}" ]; then AUTO_PRESS_MS=60000; fi
  if [ $INTERACTIVE -eq 1 ]; then AUTO_PRESS_MS=0; fi
  USER_ID="LOCALUSER1"
  EMAIL="test.user@example.test"
  payload="$(printf '{"device_id":"local-device","user_id":"%s","id":"local","client_id":"local"}' "$USER_ID" |
    openssl base64 -A | tr '+/' '-_' | tr -d '=')"
  DEVICE_TOKEN="local.$payload.unsigned"
  PROFILE_JSON="{ \"userId\": \"$USER_ID@OrvexID\", \"authId\": \"$USER_ID@OrvexID\", \"email\": \"$EMAIL\",
    \"countryCode\": \"US\", \"account_type\": \"type2\", \"serviceAccounts\": [] }"
  write_identity_script() {
  cat > "$SERVICES/identity-script.json.new" <<JSON
{
  "HEAD /OrvexESD/QWD/healthcheck": { "status": 200 },
  "GET /tav/authorize/v3": { "signinPage": { "code": "c7", "autoPressMs": $AUTO_PRESS_MS } },
  "POST /tav/token/v4": { "headers": { "Content-Type": "application/json" },
    "body": { "access_token": "local-access-token", "expires_in": 3600000, "device_token": "$DEVICE_TOKEN",
              "userId": "$USER_ID", "email": "$EMAIL" } },
  "POST /tav/profile/v1": { "headers": { "Content-Type": "application/json" }, "body": $PROFILE_JSON },
  "GET /tav/profile/v1": { "headers": { "Content-Type": "application/json" }, "body": $PROFILE_JSON },
  "GET /tav/organizations/v2": { "headers": { "Content-Type": "application/json" },
    "body": [ { "orgRef": { "ident": "LOCALORG1" }, "orgName": "Local test organisation" } ] }
}
JSON
  mv "$SERVICES/identity-script.json.new" "$SERVICES/identity-script.json"
  }
  write_identity_script

  # start_service <name> <port file> <command...>: in the background; waits (bounded) for its port.
  start_service() {
    local name="$1" port_file="$2"
    shift 2
    "$@" >"$SERVICES/$name.out" 2>"$SERVICES/$name.err" &
    STARTED+=("$!")
    for _ in $(seq 1 200); do
      [ -s "$port_file" ] && return 0
      kill -0 "$!" 2>/dev/null || break
      sleep 0.05
    done
    echo "The fake $name service did not start:" >&2
    cat "$SERVICES/$name.err" >&2
    exit 1
  }
  start_service identity "$SERVICES/identity.origin" "$TOOLS/fake_identity" \
    --script "$SERVICES/identity-script.json" --log "$SERVICES/identity.jsonl" \
    --port-file "$SERVICES/identity.origin" --tls "$TLS"
  IDENTITY="$(head -n1 "$SERVICES/identity.origin")"
  write_identity_script
  start_fake_ingest "$SERVICES/ingest" "$CA/root.pem" "$CA/root.key"
  hosts="\"$CDN_HOST\": \"${IDENTITY#https://}\""
  for host in "${INGEST_HOSTS[@]}"; do hosts="$hosts, \"$host\": \"$FAKE_INGEST_ADDRESS\""; done
  hosts="$hosts, \"*\": \"$CLOSED_INGEST_ADDRESS\""
  # Under the script's own Xvfb the installer saves a PNG of each page itself, once the page has
  # drawn (the profile's pageScreens: a folder of the installer's user that only it may write).
  SHOTS=""
  screens_key=""
  if [ -z "${DISPLAY:-}" ]; then
    SHOTS="$RUN_DIR/screens"
    mkdir -m 755 "$SHOTS"
    screens_key=",
  \"pageScreens\": \"$SHOTS\""
  fi
  write_profile "$RUN_DIR/profile.json" "$ROOT" ",
  \"trustedCaFile\": \"$CA/root.pem\",
  \"codeSigningAnchorSha256\": \"$ANCHOR_SHA256\",
  \"proxy\": {},
  \"signinServices\": { \"identity\": \"$IDENTITY\", \"delegation\": \"$IDENTITY\" },
  \"serviceHosts\": { $hosts }$screens_key"
  echo "identity, delegation and CDN: $IDENTITY (pid ${STARTED[0]})"
  echo "ingest:                       https://$FAKE_INGEST_ADDRESS (pid $FAKE_INGEST_PID)"

  if [ -n "${DISPLAY:-}" ]; then
    echo "Running on $DISPLAY: $INSTALL"
  else
    mkdir -p "$RUN_DIR/x11"
    # The server's cookie (it reads every entry, whatever its display), and the clients' copy for
    # the display it picks; it writes that number to fd 3 once it accepts clients.
    COOKIE="$(openssl rand -hex 16)"
    xauth -q -f "$RUN_DIR/x11/server-auth" add :0 . "$COOKIE" 2>/dev/null
    export XAUTHORITY="$RUN_DIR/x11/Xauthority"
    exec 3> "$RUN_DIR/x11/display"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 -auth "$RUN_DIR/x11/server-auth" \
      >"$RUN_DIR/x11/xvfb.log" 2>&1 &
    STARTED+=("$!")
    exec 3>&-
    for _ in $(seq 1 100); do
      [ -s "$RUN_DIR/x11/display" ] && break
      sleep 0.1
    done
    export DISPLAY=":$(head -n1 "$RUN_DIR/x11/display")"
    xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$COOKIE" 2>/dev/null
    echo "Running under Xvfb $DISPLAY (pid ${STARTED[1]}): $INSTALL"
  fi

  # The pages the view has been sent so far, in the order shown, one a line: the "show..." messages
  # of the log, and "installed" where the progress first reached 100.
  shown_pages() {
    grep -oE 'Sending message to UI: show[A-Za-z]*|updateProgress Msg send with progress : 100' "$LOG" 2>/dev/null |
      awk '/progress : 100/ { if (!done++) print "installed"; next } { print $5 }' || true
  }
  # The same pages with the title a person saw on each ("name<TAB>title"), then one line saying how
  # the run ended: "quit<TAB><page>" when the person quit (at the page shown before the quit
  # confirmation), "error<TAB><code><TAB><title>" for the last error dialog, else "none".
  PAGE_STRINGS="$LAYOUT/Lumaris Installer.app/Contents/Resources/resources/translations/en_US.json"
  [ -f "$PAGE_STRINGS" ] || PAGE_STRINGS="$(find "$LAYOUT/Lumaris Installer.app" -name en_US.json | head -n 1)"
  page_list() {
    # Only the lines that matter reach python: the log is long.
    # A log without any of them (the installer ended before its first page) still gives "none".
    { grep -E 'Sending message to UI: show|Sending error message to UI message|updateProgress Msg send with progress : 100|Processing message from view: (quitConfirmationYesClicked|quitConfirmationNoClicked|cancelButtonClicked)' \
      "$LOG" 2>/dev/null || true; } | python3 - "$PAGE_STRINGS" 3<&0 <<'PY'
import json, os, re, sys
try:
    strings = json.load(open(sys.argv[1], encoding="utf-8"))
except (OSError, ValueError):
    strings = {}
def t(key):
    text = strings.get(key)
    return text if isinstance(text, str) and text else key
titles = {
    "showSpinnerScreen": t("qwi.spinner.wait"), "showReconnectScreen": t("qwi.spinner.reconnect"),
    "showResumeScreen": t("qwi.spinner.resume"), "showQuittingScreen": t("qwi.spinner.quitting"),
    "showOnboardingSpinner": t("qwi.spinner.wait"), "showWelcomeScreen": t("qwi.welcome.title"),
    "showSUSIScreen": "Orvex sign-in, the identity service's page",
    "showSSOPollingScreen": t("qwi.sso.polling.title"), "showWebSSOPollingScreen": t("qwi.sso.polling.title"),
    "showGDPRScreen": t("qwi.gdpr.title"), "showMainScreen": t("qwi.installation.title"),
    "showProgressScreen": t("qwi.installation.title"), "installed": t("qwi.installation.title") + ", bar full",
    "showLaunchingScreen": t("qwi.launching.desc"), "showInstallComplete": t("qwi.complete.title"),
    "showInstallCompleteToast": t("qwi.toast.installed.title"), "showQuitConfirmation": t("qwi.quit.title"),
    "showLCTQuitConfirm": t("qwi.lct.quit.title"), "showLCTProgress": t("qwi.lct.progress"),
    "showLCTComplete": t("qwi.lct.complete.title"), "showProxyAlert": t("qwi.proxy.title"),
}
dialogs = ("showQuitConfirmation", "showLCTQuitConfirm", "showErrorAlert", "showCompatibilityErrorAlert",
           "showProxyAlert")
pages, dialog, installed, quit_at, error = [], {}, False, None, None
question_open = False  # the quit question is the page open now
lines = os.fdopen(3, encoding="utf-8", errors="replace").read().splitlines()
for line in lines:
    m = re.search(r"Sending error message to UI message: (\w+) data: (.*)$", line)
    if m:
        try:
            dialog = json.loads(m.group(2))
        except ValueError:
            dialog = {}
        continue
    if "updateProgress Msg send with progress : 100" in line:
        if not installed:
            installed = True
            pages.append(("installed", titles["installed"]))
        continue
    if re.search(r"Processing message from view: quitConfirmationNoClicked\b", line):
        question_open = False  # the person went on: the page under the question is back
        continue
    closed = re.search(r"Processing message from view: (quitConfirmationYesClicked|cancelButtonClicked)\b", line)
    if closed:
        # Quit in the quit confirmation, or a second close while it is the page open (not an error
        # dialog's Quit): the page under the confirmation is where the person quit.
        shown = [i for i, p in enumerate(pages) if p[0] in dialogs]
        second_close = closed.group(1) == "cancelButtonClicked"
        if shown and pages[shown[-1]][0] in ("showQuitConfirmation", "showLCTQuitConfirm") and \
                (not second_close or (question_open and shown[-1] == len(pages) - 1)):
            under = [p for p in pages[:shown[-1]] if p[0] not in dialogs and p[0] != "showInstallCompleteToast"]
            quit_at = f"{under[-1][0]} ({under[-1][1]})" if under else "the start"
        continue
    m = re.search(r"Sending message to UI: (show\w+)", line)
    if not m:
        continue
    name = m.group(1)
    title = titles.get(name, "")
    if name in ("showErrorAlert", "showCompatibilityErrorAlert"):
        title = t(dialog.get("errorTitle") or "qwi.error.install.title")
        code = dialog.get("errorCode", "")
        error = (code or "?", title)
        if code:
            title += ", error " + code
    pages.append((name, title))
    question_open = name in ("showQuitConfirmation", "showLCTQuitConfirm")
for name, title in pages:
    print(f"{name}\t{title}")
if quit_at:
    print(f"quit\t{quit_at}")
elif error:
    print(f"error\t{error[0]}\t{error[1]}")
else:
    print("none")
PY
  }
  # The installer's window takes a Return: the page's main button has the keyboard. The sign-in
  # page's one button is reached with Tab.
  press_return() {
    local keys=(Return)
    if [ "$page" = showSUSIScreen ]; then keys=(Tab Return); fi
    xdotool search --onlyvisible --name '^Orvex Lumaris$' windowfocus --sync key "${keys[@]}" >/dev/null 2>&1 || true
  }
  # The answer of a page whose main button the run presses by itself; none for other pages. The
  # sign-in page's answer is the view's return to the installer with the page's code; it is
  # pressed here only under the script's own Xvfb (elsewhere it presses itself).
  page_answer() {
    case "$1" in
      showWelcomeScreen) echo welcomeContinue ;;
      showSUSIScreen) [ -z "$SHOTS" ] || echo signinReturn ;;
      showGDPRScreen) echo gdprConfirmed ;;
      showInstallComplete) echo openQWD ;;
    esac
  }
  answers() {
    if [ "$1" = signinReturn ]; then
      grep -c "handleLoadComplete: https://signin-return" "$LOG" 2>/dev/null || true
    else
      grep -c "Processing message from view: $1\b" "$LOG" 2>/dev/null || true
    fi
  }
  # Records the pages shown since the last look ($seen: how many, $page: the newest); fails when
  # none is new.
  record_new_pages() {
    local names
    mapfile -t names < <(shown_pages)
    [ ${#names[@]} -gt "$seen" ] || return 1
    seen=${#names[@]}
    page="${names[$((seen - 1))]}"
  }
  # The pages' strings, read once: key<TAB>text.
  declare -A PAGE_TEXT=()
  while IFS=$'\t' read -r key text; do PAGE_TEXT["$key"]="$text"; done < <(python3 - "$PAGE_STRINGS" <<'PY'
import json, sys
try:
    strings = json.load(open(sys.argv[1], encoding="utf-8"))
except (OSError, ValueError):
    strings = {}
for key, text in strings.items():
    if isinstance(text, str) and text and "\t" not in text and "\n" not in text:
        print(f"{key}\t{text}")
PY
)
  text_of() { local text="${PAGE_TEXT[$1]:-}"; echo "${text:-$1}"; }
  # The title a person saw on a page (as page_list gives it).
  page_title() {
    local data title code
    case "$1" in
      showSpinnerScreen | showOnboardingSpinner) text_of qwi.spinner.wait ;;
      showReconnectScreen) text_of qwi.spinner.reconnect ;;
      showResumeScreen) text_of qwi.spinner.resume ;;
      showQuittingScreen) text_of qwi.spinner.quitting ;;
      showWelcomeScreen) text_of qwi.welcome.title ;;
      showSUSIScreen) echo "Orvex sign-in, the identity service's page" ;;
      showSSOPollingScreen | showWebSSOPollingScreen) text_of qwi.sso.polling.title ;;
      showGDPRScreen) text_of qwi.gdpr.title ;;
      showMainScreen | showProgressScreen) text_of qwi.installation.title ;;
      installed) echo "$(text_of qwi.installation.title), bar full" ;;
      showLaunchingScreen) text_of qwi.launching.desc ;;
      showInstallComplete) text_of qwi.complete.title ;;
      showInstallCompleteToast) text_of qwi.toast.installed.title ;;
      showQuitConfirmation) text_of qwi.quit.title ;;
      showLCTQuitConfirm) text_of qwi.lct.quit.title ;;
      showLCTProgress) text_of qwi.lct.progress ;;
      showLCTComplete) text_of qwi.lct.complete.title ;;
      showProxyAlert) text_of qwi.proxy.title ;;
      showErrorAlert | showCompatibilityErrorAlert)
        # The latest dialog's data: its title key and code.
        data="$(grep -E "Sending error message to UI message: $1 data:" "$LOG" 2>/dev/null | tail -n 1)"
        title="$(sed -n 's/.*"errorTitle":"\([^"]*\)".*/\1/p' <<< "$data")"
        code="$(sed -n 's/.*"errorCode":"\([^"]*\)".*/\1/p' <<< "$data")"
        title="$(text_of "${title:-qwi.error.install.title}")"
        echo "$title${code:+, error $code}"
        ;;
      *) echo "" ;;
    esac
  }
  # Prints the recorded pages not printed yet, each with the title a person saw; pages.txt keeps
  # "<number><TAB><name><TAB><title>" a line.
  PAGE_NAMES=()
  print_new_pages() {
    local names name title n
    mapfile -t names < <(shown_pages)
    for ((n = ${#PAGE_NAMES[@]} + 1; n <= seen && n <= ${#names[@]}; n++)); do
      name="${names[$((n - 1))]}"
      title="$(page_title "$name")"
      PAGE_NAMES+=("$name")
      printf '%s\t%s\t%s\n' "$n" "$name" "$title" >> "$PAGES"
      printf 'page %2d:     %-26s "%s"\n' "$n" "$name" "$title"
    done
  }

  set +e
  NO_AT_BRIDGE=1 "$INSTALL" >"$RUN_DIR/install.out" 2>"$RUN_DIR/install.err" &
  INSTALL_PID=$!
  started=$SECONDS
  ENDED_BY_LIMIT=0
  seen=0
  page=""
  page_since=$SECONDS
  presses=0
  shot_wait=0
  answer=""
  answered=0
  while kill -0 "$INSTALL_PID" 2>/dev/null; do
    if record_new_pages; then
      print_new_pages
      page_since=$SECONDS
      presses=0
      answer="$(page_answer "$page")"
      [ -z "$answer" ] || answered="$(answers "$answer")"
      # With screens, the page's is saved before its button is pressed (or after 30 s without it).
      shot_wait=0
      [ -z "$SHOTS" ] || [ -z "$answer" ] || shot_wait=1
    fi
    if [ "$shot_wait" -eq 1 ] && { [ -f "$SHOTS/$(printf '%02d' "$seen")-$page.png" ] ||
      [ $((SECONDS - page_since)) -ge 30 ]; }; then
      shot_wait=0
      page_since=$SECONDS
    fi
    # Unless the run is interactive, the page's main button is pressed after a few seconds, and
    # again now and then until the page has answered.
    if [ $INTERACTIVE -eq 0 ] && [ -n "$answer" ] && [ "$shot_wait" -eq 0 ] && [ $presses -lt 5 ] &&
      [ $((SECONDS - page_since)) -ge $((2 + 5 * presses)) ]; then
      if [ "$(answers "$answer")" = "$answered" ]; then
        press_return
        presses=$((presses + 1))
      else
        answer=""
      fi
    fi
    if [ $((SECONDS - started)) -ge "$LIMIT" ]; then
      echo "The installer still runs after $LIMIT s; ending it (pid $INSTALL_PID)."
      kill "$INSTALL_PID"
      ENDED_BY_LIMIT=1
      break
    fi
    sleep 0.2
  done
  wait "$INSTALL_PID"
  status=$?
  INSTALL_PID=""
  # Pages sent after the last look (the last page comes just before the installer ends).
  record_new_pages
  print_new_pages
  set -e
  stop_started
  trap - EXIT

  print_requests() {
    [ -f "$2" ] || return 0
    python3 - "$1" "$2" <<'PY'
import json, sys
for line in open(sys.argv[2], encoding="utf-8"):
    line = line.strip()
    if line:
        request = json.loads(line)
        print("  %-9s %-5s %-40s %s" % (sys.argv[1], request["method"], request["path"], request.get("status", "")))
PY
  }
  echo
  echo "requests the fake services received (service, method, path, status):"
  print_requests identity "$SERVICES/identity.jsonl"
  print_requests ingest "$FAKE_INGEST_LOG"
  echo "request logs: $SERVICES/identity.jsonl, $FAKE_INGEST_LOG"
  INSTALLED="$ROOT/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app"
  echo
  echo "pages:       ${#PAGE_NAMES[@]} shown, in order above (also in $PAGES)"
  if [ -z "$SHOTS" ]; then
    echo "screens:     none saved: the window was on your display $DISPLAY (screens are saved only under"
    echo "             the script's own Xvfb, when DISPLAY is not set)"
  else
    missing=""
    for i in "${!PAGE_NAMES[@]}"; do
      [ -f "$SHOTS/$(printf '%02d' $((i + 1)))-${PAGE_NAMES[$i]}.png" ] ||
        missing="$missing${missing:+, }$((i + 1)) ${PAGE_NAMES[$i]}"
    done
    shot_count="$(find "$SHOTS" -maxdepth 1 -name '[0-9]*.png' | wc -l)"
    echo "screens:     $shot_count PNG files in $SHOTS, named <page number>-<page>.png"
    if [ -n "$missing" ]; then
      echo "             none of: $missing (the window was hidden or closed, or the page replaced"
      echo "             after a 20 s wait, before the page had drawn)"
    fi
  fi
  if [ -x "$INSTALLED/Contents/MacOS/Lumaris" ]; then
    echo "installed:   $INSTALLED"
  else
    echo "installed:   nothing (no desktop application at $INSTALLED)"
  fi
  if [ -s "$RUN_DIR/sample-app-opened.txt" ]; then
    echo "opened:      the sample application, $(head -n 1 "$RUN_DIR/sample-app-opened.txt")"
  else
    echo "opened:      not the sample application"
  fi
  if [ -f "$LOG" ]; then
    grep -E "OQW installation is completed successfully|Launching QWD|launched|Application ended with|Error code" "$LOG" |
      sed 's/^.* | //; s/^/             /' | tail -n 12 || true
  fi
  # How the run ended, in one line.
  ending="$(page_list | tail -n 1)"
  quit_page=""
  if [ "${ending%%$'\t'*}" = "quit" ]; then quit_page="${ending#quit$'\t'}"; fi
  if [ "$ENDED_BY_LIMIT" -eq 1 ]; then
    result="failed: the installer still ran after $LIMIT s and was ended"
  elif [ -n "$quit_page" ]; then
    result="quit by the user at $quit_page"
    [ -x "$INSTALLED/Contents/MacOS/Lumaris" ] && result="$result (the application was already installed)"
  elif [ "${ending%%$'\t'*}" = "error" ]; then
    detail="${ending#error$'\t'}"
    result="failed with error ${detail%%$'\t'*} (${detail#*$'\t'})"
  elif [ -x "$INSTALLED/Contents/MacOS/Lumaris" ] && [ -s "$RUN_DIR/sample-app-opened.txt" ]; then
    result="installed and opened the sample application"
  elif [ -x "$INSTALLED/Contents/MacOS/Lumaris" ]; then
    result="installed, but the sample application was not opened"
  else
    result="failed with exit status $status, nothing installed"
  fi
  echo "exit status: $status"
  echo "log:         $LOG"
  echo "run folder:  $RUN_DIR"
  echo "result:      $result"
  exit "$status"
fi

echo "Running: $LAYOUT/Lumaris Installer.app/Contents/MacOS/Install ${INSTALL_ARGS[*]}"
echo
set +e
"$LAYOUT/Lumaris Installer.app/Contents/MacOS/Install" "${INSTALL_ARGS[@]}"
status=$?
set -e

INSTALLED="$ROOT/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app"
LOG="$ROOT/Users/$USER_NAME/Library/Logs/Lumaris/OQW/YVM.log"
echo
echo "exit status: $status"
if [ -x "$INSTALLED/Contents/MacOS/Lumaris" ]; then
  echo "installed:   $INSTALLED"
  echo "             $("$INSTALLED/Contents/MacOS/Lumaris")"
elif [ $SILENT -eq 1 ]; then
  echo "installed:   nothing (no desktop application at $INSTALLED)"
fi
if [ -f "$LOG" ]; then
  echo "log:         $LOG"
  grep -E "VOZ validation successful|OQW installation is completed successfully|VOZ Validation Failed|could not get the CANameChain|installer dmg|Application ended with" "$LOG" |
    sed 's/^.* | //; s/^/             /' || true
fi
# A cleanup run removes the installer's folder.
if [ "$ROAD" = arguments ] && [ ! -e "$LAYOUT" ]; then
  echo "installer:   removed ($LAYOUT)"
fi
if [ $TELEMETRY -eq 1 ]; then
  stop_fake_ingest
  trap - EXIT
  # The SDK keeps its folders in the home of the user the installer ran as (root), under the
  # system root: the console user's when that is root too.
  SDK_HOME="$ROOT/root"
  if [ "$USER_UID" -eq 0 ]; then SDK_HOME="$ROOT/Users/$USER_NAME"; fi
  SDK_STORAGE="$SDK_HOME/Library/Application Support/com.orvex.vantrel"
  echo "SDK log:     $SDK_HOME/Library/Logs/Orvex/com.orvex.vantrel"
  echo "SDK storage: $SDK_STORAGE"
  if [ -d "$SDK_STORAGE" ]; then
    "$TOOLS/vantrel_ingest" stored "$SDK_STORAGE" | sed 's/^/             /' || true
  fi
  echo
  print_fake_ingest
fi
echo "run folder:  $RUN_DIR"
exit "$status"
