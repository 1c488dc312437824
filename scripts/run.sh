#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
# Shares the build tree (and its build type) with scripts/test.sh, so neither rebuilds the other.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELAMOR_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target velamor
exec "$build/src/app/velamor"
