#!/usr/bin/env bash
# Runs a benchmark script on a display and an audio server of its own (Xvfb and PulseAudio with
# a null sink whose monitor is the default source):
#   with_services.sh <script.py> [arguments for the script]
# The build tree is $VELAMOR_BUILD_DIR, else build/; the script gets it as --build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELAMOR_BUILD_DIR:-$root/build}"
script="$1"
shift
# shellcheck source=../../scripts/test-services.sh
source "$root/scripts/test-services.sh"
velamor_start_xvfb
velamor_start_pulse
/usr/bin/python3 "$script" --build "$build" "$@"
