#!/usr/bin/env bash
# Cross-builds the Windows DLL and its test programs into build-win/.
#   scripts/windows/build.sh [--deps PREFIX] [--no-tests]
# The dependencies come from scripts/windows/build_deps.sh (run first when
# their prefix is missing). Tests: ctest --test-dir build-win (under Wine).
# Progress, warnings and errors go to stderr; the build folder is the one
# line on stdout. VEL_WERROR=ON (as CI sets it) makes warnings errors.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
deps="$root/build-win-deps"
tests=ON
while (($#)); do
  case "$1" in
    --deps) deps="$(realpath -m "$2")"; shift 2 ;;
    --no-tests) tests=OFF; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
"$root/scripts/windows/build_deps.sh" "$deps" >&2
dir="$root/build-win"
VEL_WIN_DEPS="$deps" VEL_BUILD_JOBS="${VEL_WIN_JOBS:-4}" configure_and_build "$dir" -S "$root" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVEL_WIN_DEPS="$deps" -DVEL_BUILD_TESTS="$tests" \
  -DVEL_BUILD_BENCH=OFF -DVEL_WERROR="${VEL_WERROR:-OFF}"
echo "$dir"
