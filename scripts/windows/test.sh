#!/usr/bin/env bash
# Builds the Windows DLL and its tests (after the Linux build, whose tools
# the interface tests run against) and runs them under Wine.
#   scripts/windows/test.sh [--deps PREFIX]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$("$root/scripts/windows/build.sh" "$@")"
# Wine now and then ends a test process on its own; such a test runs once
# more, as on Linux.
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2
