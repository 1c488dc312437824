#!/usr/bin/env bash
# Installs what is missing, builds the fuzz targets with clang (libFuzzer; our code with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each one for a bounded time from its
# seed corpus in fuzz/corpus/<name>. Any crash, hang (one input over 10 s), memory blow-up, leak
# or sanitizer report fails the run; the input that caused it is kept in
# <build>/fuzz-findings/<name>/.
# VELAMOR_FUZZ_SECONDS (default 30) bounds each target; VELAMOR_FUZZ_BUILD_DIR picks the build
# tree (default build-fuzz). Arguments name the targets to run (default: all), for example
# tokenizer_json; extra libFuzzer flags may follow "--".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELAMOR_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${VELAMOR_FUZZ_SECONDS:-30}"
cores="$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)"

names=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do names+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
if [ "${#names[@]}" -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi

# shellcheck source=stage-time.sh
source "$root/scripts/stage-time.sh"

bash "$root/scripts/install-deps.sh" >/dev/null
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELAMOR_FUZZ=ON -DVELAMOR_BUILD_TESTS=OFF -DVELAMOR_BUILD_BENCH=OFF
fi
velamor_timed "fuzz: build" cmake --build "$build" -j"$cores" --target velamor_fuzzers

# A small quarantine keeps freed memory from being handed out again for a while without the
# page faults of the default 256 MB, which cut the speed to a third here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=16}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
extra=("$@")

# Runs one target; its output goes to fuzz-<name>.log and its exit status to fuzz-<name>.status.
fuzz_one() {
  local name="$1" rc=0
  local binary="$build/fuzz/fuzz_$name"
  local work="$build/fuzz-corpus/$name"
  local findings="$build/fuzz-findings/$name"
  mkdir -p "$work" "$findings"
  local flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
               -artifact_prefix="$findings/")
  if [ -f "$root/fuzz/dicts/$name.dict" ]; then flags+=(-dict="$root/fuzz/dicts/$name.dict"); fi
  # New inputs go to the work corpus in the build tree; the seeds in the checkout are only read.
  "$binary" "${flags[@]}" "${extra[@]}" "$work" "$root/fuzz/corpus/$name" \
    2>"$build/fuzz-$name.log" || rc=$?
  echo "$rc" >"$build/fuzz-$name.status"
}

# Each libFuzzer process runs on one core, so the targets run side by side, one a core, each for
# its own seconds.
run_targets() {
  local name
  for name in "${names[@]}"; do
    echo "[fuzz] $name for ${seconds}s"
    rm -f "$build/fuzz-$name.status"
    fuzz_one "$name" &
    while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
  done
  wait
}
velamor_timed "fuzz: ${#names[@]} targets" run_targets

failed=()
for name in "${names[@]}"; do
  if [ "$(cat "$build/fuzz-$name.status" 2>/dev/null)" != 0 ]; then
    tail -n 60 "$build/fuzz-$name.log"
    echo "[fuzz] $name FAILED; the input is in $build/fuzz-findings/$name/"
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units' "$build/fuzz-$name.log" | sed "s/^/[fuzz] $name /"
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "[fuzz] failed: ${failed[*]}"
  exit 1
fi
