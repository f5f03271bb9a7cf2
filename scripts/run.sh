#!/usr/bin/env bash
# Sets up a fresh machine, builds the installer bundle and runs it with the given arguments.
#
# Unless LUMARIS_PLATFORM_PROFILE is already set, the run uses a fresh platform profile whose system
# root and console user's home lie in a temporary folder, so the real "/" and home are never touched;
# the folder is printed at the end (the log is <root>/Users/<user>/Library/Logs/Lumaris/OQW/YVM.log).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh >/dev/null

BUILD_DIR="${BUILD_DIR:-build/release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARIS_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target Install hdiutil system_profiler >/dev/null

INSTALL="$BUILD_DIR/Lumaris Installer.app/Contents/MacOS/Install"

if [ -z "${LUMARIS_PLATFORM_PROFILE:-}" ]; then
  RUN_DIR="$(mktemp -d /tmp/lumaris-run-XXXXXX)"
  mkdir -p "$RUN_DIR/root"
  cat > "$RUN_DIR/profile.json" <<JSON
{
  "systemRoot": "$RUN_DIR/root",
  "consoleUser": { "name": "$(id -un)", "uid": $(id -u), "gid": $(id -g) },
  "osVersion": "13.4.0",
  "volumes": [ { "mountPoint": "/", "name": "Macintosh HD", "caseSensitive": false, "removable": false } ],
  "tools": { "hdiutil": "$PWD/$BUILD_DIR/tools/hdiutil" }
}
JSON
  export LUMARIS_PLATFORM_PROFILE="$RUN_DIR/profile.json"
  trap 'echo; echo "run folder: $RUN_DIR"' EXIT
fi

set +e
"$INSTALL" "$@"
status=$?
set -e
echo
echo "exit status: $status"
exit "$status"
