#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs the Debian packages, configures,
# builds once with AddressSanitizer and UndefinedBehaviorSanitizer, and runs ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

BUILD_DIR="${BUILD_DIR:-build/asan}"
JOBS="${JOBS:-$(nproc)}"
# ccache rewrites paths below its base folder to relative ones: a checkout anywhere then shares the
# compiler cache with checkouts beside it (a base_dir set in ccache's configuration is replaced).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$(pwd)")}"

# LUMARIS_CMAKE_ARGS: more configure arguments (CI leaves out the benchmarks).
read -r -a extra_args <<<"${LUMARIS_CMAKE_ARGS:-}"
# clang builds the sanitizer programs in about five sixths of g++'s time, and they start with a third
# to a half less processor time (most tests start programs); CC and CXX choose another compiler.
source scripts/configure-sanitizer-build.sh
configure_sanitizer_build "$BUILD_DIR" -DLUMARIS_SANITIZE=ON "${extra_args[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Tests write only into their own temporary folders: anything the run creates or changes in the
# real home of the user running it fails the run (LUMARIS_HOME_CHECK=0 skips the check). Dot entries
# at the top of the home (tool caches, shell history) and this tree are not looked at. So does
# anything made, changed or removed elsewhere on the machine's root file system (below).
ROOT="$(pwd)"
REAL_HOME="$(getent passwd "$(id -u)" | cut -d: -f6)"
marker="$(mktemp)"
before="$(mktemp)"
trap 'rm -f "$marker" "$before"' EXIT
# The files open for writing before the tests (a CI runner's log of this run and of runs beside it),
# by device and inode: they grow during the run and are not the tests' doing.
python3 scripts/open-files.py record "$before"

status=0
# Most tests spend much of their time waiting for the servers and programs they start: two tests a
# core keep the cores busy (on two cores, four at a time: the hostile-home harness about 11 minutes,
# four roads at once, then the other 707 tests about 4.5). TEST_JOBS sets how many tests run at once.
TEST_JOBS="${TEST_JOBS:-$((JOBS * 2))}"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$TEST_JOBS" "$@") || status=$?
# The output of a long run is cut in the middle when shown: why each failed test failed goes last.
[[ "$status" == 0 ]] || python3 scripts/failure-digest.py "$BUILD_DIR" || true

if [[ "${LUMARIS_HOME_CHECK:-1}" == 1 && -n "$REAL_HOME" && -d "$REAL_HOME" ]]; then
    # find's own errors (unreadable folders) are ignored, the filter's are not: no output is no
    # finding only when both ran to the end (the marker and the record must still be there).
    [[ -f "$marker" && -f "$before" ]] || { echo "the file check's marker or record is gone"; exit 1; }
    written="$({ find "$REAL_HOME" -xdev -mindepth 1 \( -path "$REAL_HOME/.*" -o -path "$ROOT" \) -prune \
        -o -newer "$marker" -print 2>/dev/null || true; } | python3 scripts/open-files.py drop "$before")" ||
        { echo "the home check could not run"; exit 1; }
    if [[ -n "$written" ]]; then
        echo "Tests wrote into the real home $REAL_HOME:"
        echo "$written"
        exit 1
    fi
fi
# The same for the rest of the machine's file system: anything made or changed below / (on its file
# system) fails the run, but the temporary folders, the kernel's and the system's own state (/proc,
# /sys, /dev, /run, /var), the real home (checked above), the tree and the
# folder it lies in (other clones work there meanwhile), and the files already open for writing
# before the tests (a runner's log). A few seconds (LUMARIS_ROOT_CHECK=0 skips it).
if [[ "${LUMARIS_ROOT_CHECK:-1}" == 1 ]]; then
    beside="$(dirname "$ROOT")"
    [[ "$beside" == / ]] && beside="$ROOT"
    [[ -f "$marker" && -f "$before" ]] || { echo "the file check's marker or record is gone"; exit 1; }
    written="$({ find / -xdev \( -path /tmp -o -path /var/tmp -o -path /proc -o -path /sys -o -path /dev \
        -o -path /run -o -path /var -o -path "$ROOT" -o -path "$beside" \
        -o -path "${REAL_HOME:-/nonexistent}" \) -prune \
        -o \( -newer "$marker" -o -cnewer "$marker" \) -print 2>/dev/null || true; } \
        | python3 scripts/open-files.py drop "$before")" || { echo "the file check could not run"; exit 1; }
    if [[ -n "$written" ]]; then
        echo "Tests made or changed entries outside their folders:"
        head -n 50 <<<"$written"
        exit 1
    fi
fi
exit "$status"
