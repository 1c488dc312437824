#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over src/, using the compile commands of a
# built tree (VELAMOR_BUILD_DIR, default build/). Fails on any warning. A file that passed is
# checked again only once it or anything it includes changes (scripts/tidy.py).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELAMOR_BUILD_DIR:-$root/build}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "[tidy] no compile commands in $build: configure a build first (scripts/test.sh does)" >&2
  exit 1
fi
cd "$root"
mapfile -t sources < <(git ls-files 'src/*.cpp')
python3 "$root/scripts/tidy.py" "$build" "${sources[@]}"
