#!/usr/bin/env bash
# Installs what is missing, builds, starts the display and the audio server, runs every test,
# then runs each fuzz target for a bounded time (scripts/fuzz.sh, built with clang in its own
# tree). Extra arguments go to ctest (for example: -L unit, -R tokenizer) and leave the fuzz
# targets out. VELAMOR_BUILD_DIR picks the build tree; VELAMOR_CMAKE_ARGS adds configure
# options; VELAMOR_FUZZ_SECONDS bounds each fuzz target (0 skips them); VELAMOR_TEST_TIME_SCALE
# multiplies the tests' time limits (tests/support/time_scale.h; by default they follow the load).
# VELAMOR_SANITIZE=1 builds our code with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (unless VELAMOR_BUILD_DIR says otherwise) and runs the same suite there; any report
# fails its test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sanitize_args=""
if [ "${VELAMOR_SANITIZE:-0}" = 1 ]; then
  build="${VELAMOR_BUILD_DIR:-$root/build-asan}"
  sanitize_args="-DVELAMOR_SANITIZE_ADDRESS=ON -DVELAMOR_SANITIZE_UNDEFINED=ON"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
else
  build="${VELAMOR_BUILD_DIR:-$root/build}"
fi

bash "$root/scripts/install-deps.sh"

# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo $sanitize_args ${VELAMOR_CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"

# shellcheck source=test-services.sh
source "$root/scripts/test-services.sh"
velamor_start_xvfb
velamor_start_pulse

jobs=$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" "$@"

if [ $# -eq 0 ] && [ "${VELAMOR_FUZZ_SECONDS:-30}" != 0 ]; then
  bash "$root/scripts/fuzz.sh"
fi
