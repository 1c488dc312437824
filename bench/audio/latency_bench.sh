#!/usr/bin/env bash
# Runs bench/audio/latency_bench.py on a display and an audio server of its own (Xvfb and
# PulseAudio with a null sink whose monitor is the default source). Arguments go to the script;
# the build tree is $VELAMOR_BUILD_DIR, else build/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/../support/with_services.sh" "$here/latency_bench.py" "$@"
