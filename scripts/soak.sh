#!/usr/bin/env bash
# The soak: 50 rooms through the netfault network (namespaces, wirefilter,
# nftables) while jitter, loss, partitions, server reboots and a narrow link
# come and go at random. Linux, as root. Prints the counts and samples and
# ends with PASS (status 0) or FAIL (status 1); status 77 when the network
# cannot be built on this machine.
#
# Usage: scripts/soak.sh [--minutes N] [--rooms N] [--seed N]
#   (default 30 minutes, 50 rooms, a seed from the clock, printed first)
# VEL_SOAK_BUILD=DIR uses that build folder (default build/), built first
# when the soak program or the tools are missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes=30
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --rooms|--seed) args+=("$1" "$2"); shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$minutes" in ''|*[!0-9]*) echo "soak.sh: --minutes takes a whole number" >&2; exit 2 ;; esac
build="${VEL_SOAK_BUILD:-$root/build}"
program="$build/tests/vel_netfault_soak"
if [ ! -x "$program" ] || [ ! -x "$build/tools/vel_link_server" ] || [ ! -x "$build/tools/vel_enter_token" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target vel_netfault_soak vel_link_server vel_enter_token
fi
export VEL_LINK_SERVER="$build/tools/vel_link_server"
export VEL_ENTER_TOKEN="$build/tools/vel_enter_token"
exec "$program" --minutes "$minutes" "${args[@]}"
