#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest: a prefix of the build's own
# (WINEPREFIX, default build-win/wine), no desktop, no Wine chatter.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$root/build-win/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY
mkdir -p "$WINEPREFIX"
exec wine "$@"
