#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--sanitize address|thread]
# The build goes to build/ (build-asan/, build-tsan/ for sanitizer builds).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sanitize=""
if [[ "${1:-}" == "--sanitize" ]]; then sanitize="${2:?address or thread}"; fi
case "$sanitize" in
  "") dir="$root/build"; type=RelWithDebInfo ;;
  address) dir="$root/build-asan"; type=Debug ;;
  thread) dir="$root/build-tsan"; type=Debug ;;
  *) echo "unknown sanitizer: $sanitize" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh"
jobs="$(nproc)"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVEL_SANITIZE="$sanitize" \
  $([[ -n "$sanitize" ]] && echo -DVEL_BUILD_BENCH=OFF) >/dev/null
cmake --build "$dir" -j "$jobs"
echo "$dir"
