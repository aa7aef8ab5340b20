#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each one for a bounded
# time over its seed corpus fuzz/corpus/<target>/.
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target...]
# Exits non-zero when a target crashes, leaks, times out or runs out of
# memory; the input that did it is kept under build-fuzz/artifacts/<target>/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "seconds must be a number: $seconds" >&2; exit 2; }
shift || true
# VEL_FUZZ_BUILD_DIR: another build folder, for runs side by side.
dir="${VEL_FUZZ_BUILD_DIR:-$root/build-fuzz}"

# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

"$root/scripts/setup.sh"
echo "configuring $dir (clang 14)"
mkdir -p "$dir"
CC=clang-14 CXX=clang++-14 quietly "$dir/configure.log" cmake -S "$root" -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_BUILD_FUZZ=ON -DVEL_SANITIZE= -DVEL_BUILD_TESTS=OFF \
  -DVEL_BUILD_BENCH=OFF -DVEL_WERROR="${VEL_WERROR:-OFF}"
echo "building the fuzz targets"
cmake --build "$dir" --target fuzz -j "${VEL_FUZZ_JOBS:-$(nproc)}" -- --quiet

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in "$root"/fuzz/*_fuzz.cc; do
    name="$(basename "$source" .cc)"
    targets+=("${name%_fuzz}")
  done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for target in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$target"
  [[ -d "$seeds" ]] || { echo "no seed corpus $seeds" >&2; exit 2; }
  # New inputs go to a work corpus in the build folder; the committed seeds
  # are only read.
  work="$dir/corpus/$target"
  artifacts="$dir/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  log="$dir/fuzz_$target.log"
  echo "== $target: ${seconds}s"
  if "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts/" \
       "$work" "$seeds" >"$log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$log" | tr '\n' ' '
    echo
  else
    echo "FAILED: $target (log $log)"
    grep -E "ERROR: |runtime error|fuzz invariant|Test unit written" "$log" | head -n 5 || true
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets clean"
