#!/usr/bin/env bash
# Installs what is missing, builds, starts the display and the audio server, runs every test,
# then runs each fuzz target for a bounded time (scripts/fuzz.sh, built with clang in its own
# tree). Extra arguments go to ctest (for example: -L unit, -R tokenizer) and leave the fuzz
# targets out. VELAMOR_BUILD_DIR picks the build tree; VELAMOR_CMAKE_ARGS adds configure
# options; VELAMOR_FUZZ_SECONDS bounds each fuzz target (0 skips them); VELAMOR_TEST_TIME_SCALE
# multiplies the tests' time limits (tests/support/time_scale.h; by default they follow the load).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELAMOR_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"

# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${VELAMOR_CMAKE_ARGS:-}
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
