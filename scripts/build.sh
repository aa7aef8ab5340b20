#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--sanitize address|thread]
# The build goes to build/ (build-asan/, build-tsan/ for sanitizer builds).
# Progress, warnings and errors go to stderr; the build folder is the one
# line on stdout. VEL_WERROR=ON (as CI sets it) makes warnings errors.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
sanitize=""
if [[ "${1:-}" == "--sanitize" ]]; then sanitize="${2:?address or thread}"; fi
case "$sanitize" in
  "") dir="$root/build"; type=RelWithDebInfo ;;
  address) dir="$root/build-asan"; type=Debug ;;
  thread) dir="$root/build-tsan"; type=Debug ;;
  *) echo "unknown sanitizer: $sanitize" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh"
bench=ON
[[ -n "$sanitize" ]] && bench=OFF
# The sanitizer builds (CI's second and third stages) check thread rules.
checks=OFF
[[ -n "$sanitize" ]] && checks=ON
configure_and_build "$dir" -S "$root" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVEL_SANITIZE="$sanitize" \
  -DVEL_BUILD_BENCH="$bench" -DVEL_THREAD_CHECKS="$checks" -DVEL_WERROR="${VEL_WERROR:-OFF}"
echo "$dir"
