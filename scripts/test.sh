#!/usr/bin/env bash
# Installs what is missing, builds, starts the display and the audio server, runs every test,
# then runs each fuzz target for a bounded time (scripts/fuzz.sh, built with clang in its own
# tree). Extra arguments go to ctest (for example: -L unit, -R tokenizer) and leave the fuzz
# targets out. VELAMOR_BUILD_DIR picks the build tree; VELAMOR_CMAKE_ARGS adds configure
# options; VELAMOR_FUZZ_SECONDS bounds each fuzz target (0 skips them); VELAMOR_TEST_TIME_SCALE
# multiplies the tests' time limits (tests/support/time_scale.h; by default they follow the load).
# VELAMOR_SANITIZE=1 builds our code with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (unless VELAMOR_BUILD_DIR says otherwise) and runs the same suite there; any report
# fails its test. VELAMOR_SANITIZE_THREAD=1 builds our code with ThreadSanitizer into build-tsan/
# and runs the unit, audio and shell tests there (arguments pick others); any report that
# tests/tsan.supp does not name fails its test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The cores this process may use (its affinity). nproc alone also follows OMP_THREAD_LIMIT, which
# the ThreadSanitizer pass sets for ggml, and would build and test on one core.
cores="$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)"
sanitize_args=""
tsan=0
if [ "${VELAMOR_SANITIZE_THREAD:-0}" = 1 ]; then
  if [ "${VELAMOR_SANITIZE:-0}" = 1 ]; then
    echo "VELAMOR_SANITIZE and VELAMOR_SANITIZE_THREAD cannot be combined" >&2
    exit 2
  fi
  tsan=1
  build="${VELAMOR_BUILD_DIR:-$root/build-tsan}"
  sanitize_args="-DVELAMOR_SANITIZE_THREAD=ON -DVELAMOR_BUILD_BENCH=OFF"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$root/tests/tsan.supp:halt_on_error=1:exitcode=66:second_deadlock_stack=1}"
  # ggml's compute threads meet at libgomp's barriers, which TSan cannot see: every tensor copy
  # between them is a report to match against the suppressions, and recognition crawls. One
  # OpenMP thread does the same work without them; our own threads all still run.
  export OMP_THREAD_LIMIT="${OMP_THREAD_LIMIT:-1}"
elif [ "${VELAMOR_SANITIZE:-0}" = 1 ]; then
  build="${VELAMOR_BUILD_DIR:-$root/build-asan}"
  sanitize_args="-DVELAMOR_SANITIZE_ADDRESS=ON -DVELAMOR_SANITIZE_UNDEFINED=ON"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
else
  build="${VELAMOR_BUILD_DIR:-$root/build}"
fi

# shellcheck source=stage-time.sh
source "$root/scripts/stage-time.sh"
pass="$(basename "$build")"

bash "$root/scripts/install-deps.sh"

# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo $sanitize_args ${VELAMOR_CMAKE_ARGS:-}
if [ "$tsan" = 1 ] && [ $# -eq 0 ]; then
  # Only what this pass runs: the unit and audio tests and the shell's window tests.
  velamor_timed "$pass: build" cmake --build "$build" -j"$cores" \
    --target velamor_tests_unit velamor_tests_audio shell_gui_test
else
  velamor_timed "$pass: build" cmake --build "$build" -j"$cores"
fi

# shellcheck source=test-services.sh
source "$root/scripts/test-services.sh"
velamor_start_xvfb
velamor_start_pulse

# One ctest slot a core; the tests that run the program, a browser or the audio server take two.
jobs="$cores"
if [ "$tsan" = 1 ] && [ $# -eq 0 ]; then
  status=0
  # The headers_alone tests only compile headers.
  velamor_timed "$pass: unit and audio tests" ctest --test-dir "$build" --output-on-failure \
    --no-tests=error -j"$jobs" -L '^(unit|audio)$' -E '^headers_' || status=$?
  velamor_timed "$pass: window tests" ctest --test-dir "$build" --output-on-failure \
    --no-tests=error -j"$jobs" -R '^shell_gui_test\.' || status=$?
  exit "$status"
fi
velamor_timed "$pass: tests" ctest --test-dir "$build" --output-on-failure --no-tests=error \
  -j"$jobs" "$@"

if [ $# -eq 0 ] && [ "${VELAMOR_FUZZ_SECONDS:-30}" != 0 ]; then
  bash "$root/scripts/fuzz.sh"
fi
