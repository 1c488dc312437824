#!/usr/bin/env bash
# Runs bench/web/window_bench.py on a display and an audio server of its own (Xvfb and
# PulseAudio with a silent default source). Arguments go to the script; the build tree is
# $VELAMOR_BUILD_DIR, else build/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELAMOR_BUILD_DIR:-$root/build}"
# shellcheck source=../../scripts/test-services.sh
source "$root/scripts/test-services.sh"
velamor_start_xvfb
velamor_start_pulse
/usr/bin/python3 "$root/bench/web/window_bench.py" --build "$build" "$@"
