#!/usr/bin/env bash
# transcribe_bench beside whisper.cpp's own default build: configures the cached whisper.cpp
# sources with their own CMake and no options (its Release build, native CPU flags, OpenMP,
# shared libraries) in a directory of the build tree, builds libwhisper and the whisper_full
# baseline against it, then runs the benchmark. Arguments go to transcribe_bench.
# VELAMOR_BUILD_DIR picks our build tree (default: build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELAMOR_BUILD_DIR:-$root/build}"
deps="${SONTERRA_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/sonterra-deps}"
src="$deps/whisper.cpp-1.9.1"
out="$build/bench/audio/whisper-default"

# Quiet unless something fails.
quiet() { local log; log="$(mktemp)"; "$@" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; return 1; }; rm -f "$log"; }
quiet cmake -S "$src" -B "$out/build"
quiet cmake --build "$out/build" -j"$(nproc)" --target whisper
lib="$out/build/bin"
quiet c++ -O3 -std=c++17 "$root/bench/audio/whisper_full_baseline.cpp" -o "$out/whisper_full_baseline" \
  -I"$src/include" -I"$src/ggml/include" -L"$lib" -lwhisper -Wl,-rpath,"$lib"

quiet cmake --build "$build" --target transcribe_bench
exec "$build/bench/audio/transcribe_bench" --baseline "$out/whisper_full_baseline" "$@"
