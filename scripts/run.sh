#!/usr/bin/env bash
# Sets up a fresh machine, builds the installer and runs it.
#
#   ./scripts/run.sh                          the main job: a silent install, as root, of a sample
#                                             desktop application from a local package layout
#   ./scripts/run.sh --windowed               the main job's layout and system root, then a
#                                             windowed install: on $DISPLAY when set, else under
#                                             an Xvfb of its own with a PNG of the screen every
#                                             2 s (at most 150) in the run folder. An ordinary
#                                             user is sent to sudo when no administrator prompt
#                                             can appear (exit status 1, before anything is built)
#   ./scripts/run.sh --telemetry              the main job with the fake ingest service: the
#                                             installer's telemetry goes to tools/fake_ingest over
#                                             HTTPS; the requests and events it received are printed
#   ./scripts/run.sh [installer arguments]    runs the installer with these arguments
#
# The main job prepares, in a fresh folder under /tmp: a code-signing authority made here with the
# openssl command (its root is the only trusted and pinned anchor), the installer bundle with the
# local package layout beside it ("packages" with the application file and a small sample desktop
# application, "resources/OrvexVOZ.dylib" holding the VOZ library test double), both signed by that
# authority, and a system root with the console user's home. Nothing outside that folder is written
# and nothing is downloaded (only Debian packages, when some are missing).
#
# With arguments, unless LUMARIS_PLATFORM_PROFILE is already set, the run uses a fresh platform
# profile whose system root and console user's home lie in a folder under /tmp.
#
# Either way the folder is printed at the end; the log is
# <root>/Users/<user>/Library/Logs/Lumaris/OQW/YVM.log.
#
# The main job's profile sends the telemetry SDK's ingest hosts to a closed port of 127.0.0.1, so no
# request leaves the machine and the installer's events stay stored in the SDK's folder; with
# --telemetry they go to the fake ingest service instead, whose certificate for those hosts is
# issued by the run's authority.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

# ---- Windowed as an ordinary user: only when an administrator prompt can appear ------------------
# The installer asks for administrator rights through pkexec. Without pkexec on PATH, without a
# polkit authority that answers, when polkit refuses this user outright, or when it would have to
# ask but neither a terminal nor an authentication agent of this user (a process using the polkit
# agent library) can ask, no prompt can appear: say so before anything is built or shown.
PKEXEC=""
if [ "${1:-}" = "--windowed" ] && [ "$(id -u)" -ne 0 ]; then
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
    echo "appear here: $why. Run it as root instead:"
    echo
    echo "    sudo ./scripts/run.sh --windowed"
    echo
    echo "The install writes only into a fresh folder under /tmp."
    exit 1
  fi
fi

./scripts/install-deps.sh >/dev/null

BUILD_DIR="${BUILD_DIR:-build/release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARIS_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target Install hdiutil system_profiler codesign voz_double fake_ingest vantrel_ingest >/dev/null

BUNDLE="$PWD/$BUILD_DIR/Lumaris Installer.app"
TOOLS="$PWD/$BUILD_DIR/tools"
VOZ_LIBRARY="$PWD/$BUILD_DIR/testing/doubles/voz/OrvexVOZ.dylib"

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
# A port of 127.0.0.1 on which nothing listens: telemetry sent there is refused at once.
CLOSED_INGEST_ADDRESS="127.0.0.1:1"

# ingest_host_map <address>: the profile member that sends both ingest hosts to address.
ingest_host_map() {
  local members="" host
  for host in "${INGEST_HOSTS[@]}"; do
    members="$members${members:+, }\"$host\": \"$1\""
  done
  printf '"serviceHosts": { %s }' "$members"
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

WINDOWED=0
TELEMETRY=0
if [ "${1:-}" = "--windowed" ]; then
  WINDOWED=1
  shift
elif [ "${1:-}" = "--telemetry" ] && [ $# -eq 1 ]; then
  TELEMETRY=1
  shift
fi

# ---- With arguments: run the installer with them ------------------------------------------------
if [ $WINDOWED -eq 0 ] && [ $# -gt 0 ]; then
  if [ -z "${LUMARIS_PLATFORM_PROFILE:-}" ]; then
    RUN_DIR="$(mktemp -d /tmp/lumaris-run-XXXXXX)"
    mkdir -p "$RUN_DIR/root/Users/$USER_NAME"
    write_profile "$RUN_DIR/profile.json" "$RUN_DIR/root" ",
  $(ingest_host_map "$CLOSED_INGEST_ADDRESS")"
    export LUMARIS_PLATFORM_PROFILE="$RUN_DIR/profile.json"
    trap 'echo; echo "run folder: $RUN_DIR"' EXIT
  fi
  set +e
  "$BUNDLE/Contents/MacOS/Install" "$@"
  status=$?
  set -e
  echo
  echo "exit status: $status"
  exit "$status"
fi

# ---- The main job: a silent install from a local package layout ---------------------------------
if [ $WINDOWED -eq 0 ] && [ "$(id -u)" -ne 0 ]; then
  echo "The build is ready, but a silent install runs as root only (the installer refuses it"
  echo "otherwise, with exit status 701). Run the main job again as root:"
  echo
  echo "    sudo ./scripts/run.sh"
  echo
  echo "The install writes only into a fresh folder under /tmp."
  exit 1
fi

RUN_DIR="$(mktemp -d /tmp/lumaris-run-XXXXXX)"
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

# ---- Windowed: the same layout, shown on a display ----------------------------------------------
if [ $WINDOWED -eq 1 ]; then
  INSTALL="$LAYOUT/Lumaris Installer.app/Contents/MacOS/Install"
  LOG="$ROOT/Users/$USER_NAME/Library/Logs/Lumaris/OQW/YVM.log"
  if [ -n "${DISPLAY:-}" ]; then
    echo "Running on $DISPLAY: $INSTALL"
    set +e
    "$INSTALL"
    status=$?
    set -e
  else
    SHOTS="$RUN_DIR/screens"
    mkdir -p "$SHOTS" "$RUN_DIR/x11"
    # The server's cookie (it reads every entry, whatever its display), and the clients' copy for
    # the display it picks; it writes that number to fd 3 once it accepts clients.
    COOKIE="$(openssl rand -hex 16)"
    xauth -q -f "$RUN_DIR/x11/server-auth" add :0 . "$COOKIE" 2>/dev/null
    export XAUTHORITY="$RUN_DIR/x11/Xauthority"
    exec 3> "$RUN_DIR/x11/display"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 -auth "$RUN_DIR/x11/server-auth" \
      >"$RUN_DIR/x11/xvfb.log" 2>&1 &
    XVFB_PID=$!
    exec 3>&-
    for _ in $(seq 1 100); do
      [ -s "$RUN_DIR/x11/display" ] && break
      sleep 0.1
    done
    export DISPLAY=":$(head -n1 "$RUN_DIR/x11/display")"
    xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$COOKIE" 2>/dev/null
    trap 'kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true' EXIT
    echo "Running under Xvfb $DISPLAY (pid $XVFB_PID): $INSTALL"
    set +e
    NO_AT_BRIDGE=1 "$INSTALL" &
    INSTALL_PID=$!
    n=0
    while kill -0 "$INSTALL_PID" 2>/dev/null && [ $n -lt 150 ]; do
      sleep 2
      n=$((n + 1))
      import -window root "$SHOTS/screen-$(printf '%03d' $n).png" 2>/dev/null
    done
    if kill -0 "$INSTALL_PID" 2>/dev/null; then
      echo "The installer still runs after $n screens; ending it (pid $INSTALL_PID)."
      kill "$INSTALL_PID"
    fi
    wait "$INSTALL_PID"
    status=$?
    set -e
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    trap - EXIT
    echo "screens:     $SHOTS ($(ls "$SHOTS" | wc -l) PNG files)"
  fi
  echo "exit status: $status"
  echo "log:         $LOG"
  echo "run folder:  $RUN_DIR"
  exit "$status"
fi

echo "Running: $LAYOUT/Lumaris Installer.app/Contents/MacOS/Install --mode=silent"
echo
set +e
"$LAYOUT/Lumaris Installer.app/Contents/MacOS/Install" --mode=silent
status=$?
set -e

INSTALLED="$ROOT/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app"
LOG="$ROOT/Users/$USER_NAME/Library/Logs/Lumaris/OQW/YVM.log"
echo
echo "exit status: $status"
if [ -x "$INSTALLED/Contents/MacOS/Lumaris" ]; then
  echo "installed:   $INSTALLED"
  echo "             $("$INSTALLED/Contents/MacOS/Lumaris")"
else
  echo "installed:   nothing (no desktop application at $INSTALLED)"
fi
if [ -f "$LOG" ]; then
  echo "log:         $LOG"
  grep -E "VOZ validation successful|OQW installation is completed successfully|VOZ Validation Failed|could not get the CANameChain|Application ended with" "$LOG" |
    sed 's/^.* | //; s/^/             /' || true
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
