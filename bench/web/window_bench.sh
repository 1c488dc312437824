#!/usr/bin/env bash
# Runs bench/web/window_bench.py on a display and an audio server of its own (Xvfb and
# PulseAudio with a silent default source). Arguments go to the script; the build tree is
# $VELAMOR_BUILD_DIR, else build/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/../support/with_services.sh" "$here/window_bench.py" "$@"
