#!/usr/bin/env bash
# Builds and runs capture_bench on an audio server of its own (PulseAudio with a null sink whose
# monitor is the default source). Arguments go to capture_bench; the build tree is
# $VELAMOR_BUILD_DIR, else build/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELAMOR_BUILD_DIR:-$root/build}"
cmake --build "$build" --target capture_bench >/dev/null
# shellcheck source=../../scripts/test-services.sh
source "$root/scripts/test-services.sh"
velamor_start_pulse
"$build/bench/audio/capture_bench" "$@"
