#!/usr/bin/env bash
# Race check: builds the project with ThreadSanitizer into its own build folder and runs the tests
# of the threaded components under it. Each test process writes its reports to a log of its own;
# the check fails when a test fails or when any report names a source file of this project.
#
# Which tests run: every test with the CTest label "threads" (TSAN_LABEL). A component with threads
# of its own joins by adding "LABELS threads" to its lumaris_tests() line. TSAN_TARGETS (test
# executables, separated by blanks) builds only those and runs only their tests (each test carries
# its executable's name as a label). TSAN_REGEX narrows the run further (ctest -R); other arguments
# are passed on to ctest.
#
# Reports from inside libraries that are not built with ThreadSanitizer are silenced by
# scripts/tsan.supp, one commented entry each. Nothing of this project belongs there.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

if [[ "${TSAN_SKIP_DEPS:-0}" != 1 ]]; then ./scripts/install-deps.sh; fi

BUILD_DIR="${BUILD_DIR:-build/tsan}"
JOBS="${JOBS:-$(nproc)}"
TSAN_LABEL="${TSAN_LABEL:-threads}"
LOG_DIR="$ROOT/$BUILD_DIR/tsan-logs"

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}"

read -r -a extra_args <<<"${LUMARIS_CMAKE_ARGS:-}"
source scripts/configure-sanitizer-build.sh
configure_sanitizer_build "$BUILD_DIR" -DLUMARIS_TSAN=ON "${extra_args[@]}"
if [[ -n "${TSAN_TARGETS:-}" ]]; then
    read -r -a targets <<<"$TSAN_TARGETS"
    cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}"
    TSAN_LABEL="^($(IFS='|'; echo "${targets[*]}"))\$"
else
    cmake --build "$BUILD_DIR" -j "$JOBS"
fi

rm -rf "$LOG_DIR"
mkdir -p "$LOG_DIR"
# halt_on_error=0: a run goes on after a report, so one run shows every race it meets.
# exitcode=0: the logs decide about reports; the exit status stays the test's own.
export TSAN_OPTIONS="halt_on_error=0:exitcode=0:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp:log_path=$LOG_DIR/tsan${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

ctest_args=(--output-on-failure -j "$JOBS" -L "$TSAN_LABEL")
if [[ -n "${TSAN_REGEX:-}" ]]; then ctest_args+=(-R "$TSAN_REGEX"); fi
status=0
(cd "$BUILD_DIR" && ctest "${ctest_args[@]}" "$@") || status=$?

# A report names our code when one of its frames lies in a source file of this tree (paths appear
# relative to the build folder ("../../foundation/"), after the debug info's "./build/<folder>/./"
# ("./foundation/"), or absolute).
dirs=$(find . -mindepth 1 -maxdepth 1 -type d ! -name build ! -name '.*' -printf '%f|' | sed 's/|$//')
ours_frame="(\.\./|\./|$ROOT/)($dirs)/[^ ]+:[0-9]+"
ours=0
others=0
shopt -s nullglob
for log in "$LOG_DIR"/tsan.*; do
    reports=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
    [[ "$reports" -gt 0 ]] || continue
    if grep -Eq "^ +#[0-9]+ .*$ours_frame" "$log"; then
        ours=$((ours + reports))
        echo "ThreadSanitizer reports naming our code: $log"
        cat "$log"
    else
        others=$((others + reports))
        echo "ThreadSanitizer reports inside outside libraries only (add a suppression): $log"
        cat "$log"
    fi
done

echo "ThreadSanitizer: $ours report(s) naming our code, $others elsewhere; logs in $LOG_DIR"
if [[ "$ours" -gt 0 ]]; then exit 1; fi
exit "$status"
