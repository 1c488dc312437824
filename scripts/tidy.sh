#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over src/, using the compile commands of a
# configured build (VELAMOR_BUILD_DIR, default build/). Fails on any warning.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELAMOR_BUILD_DIR:-$root/build}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "[tidy] no compile commands in $build: configure a build first (scripts/test.sh does)" >&2
  exit 1
fi
cd "$root"
git ls-files 'src/*.cpp' | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet
