#!/usr/bin/env bash
# Fuzz check: configures the libFuzzer build (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# as docs/development.md gives it) in a folder of its own, builds one fuzz target and runs it over
# its seed corpus, then fuzzes it for a bounded number of runs from a fixed seed. It keeps the fuzz
# build compiling where nothing else builds it; used by .ci/run.
#
# FUZZ_TARGET: the target (resume_file_fuzzer; its corpus is fuzz/corpus/<name without _fuzzer>),
# FUZZ_RUNS: the runs after the corpus (20000, at most FUZZ_SECONDS, 10, of them).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${FUZZ_BUILD_DIR:-build/fuzz}"
JOBS="${JOBS:-$(nproc)}"
TARGET="${FUZZ_TARGET:-resume_file_fuzzer}"
CORPUS="fuzz/corpus/${TARGET%_fuzzer}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$(pwd)")}"

read -r -a extra_args <<<"${LUMARIS_CMAKE_ARGS:-}"
source scripts/configure-sanitizer-build.sh
CC=clang CXX=clang++ configure_sanitizer_build "$BUILD_DIR" -DLUMARIS_FUZZ=ON -DLUMARIS_SANITIZE=ON \
    -DLUMARIS_BUILD_TESTS=OFF "${extra_args[@]}"
cmake --build "$BUILD_DIR" --target "$TARGET" -j "$JOBS"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# New inputs go to a folder of their own: the seed corpus stays as it is.
found="$(mktemp -d)"
trap 'rm -rf "$found"' EXIT
"$BUILD_DIR/fuzz/$TARGET" -runs=0 "$CORPUS"
"$BUILD_DIR/fuzz/$TARGET" -seed=1 -runs="${FUZZ_RUNS:-20000}" -max_total_time="${FUZZ_SECONDS:-10}" \
    -artifact_prefix="$found/" "$found" "$CORPUS" || {
    echo "$TARGET failed; the input that failed:"
    ls -l "$found"/crash-* "$found"/leak-* "$found"/timeout-* "$found"/oom-* 2>/dev/null || true
    exit 1
}
