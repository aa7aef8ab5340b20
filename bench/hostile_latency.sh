#!/usr/bin/env bash
# Honest clients' latency on the reference server, unloaded and then while
# hostile clients attack it (links that never send, a byte at a time,
# oversized and malformed frames, a flood of bad logins, each kind from its
# own loopback address). Prints the 50th, 90th and 99th percentiles of the
# honest members' acknowledgement and delivery round trips and the limits'
# counters, and fails when an attacked percentile passes twice the unloaded
# one. VEL_HOSTILE_ATTACKS=half-open,frames,logins,slow picks the kinds
# (default all); VEL_HOSTILE_HOLD_MS how long each batch of half-open links
# is held (default 200; 0 is a connection flood).
# Usage: bench/hostile_latency.sh [build folder, default build] [rounds, default 20000]
# The server, the honest clients and the attackers each get CPUs of their
# own: VEL_HOSTILE_SERVER_CPUS (default 6-8), VEL_HOSTILE_CLIENT_CPUS
# (default 9-10) and VEL_HOSTILE_ATTACK_CPUS (default 11-14); an empty value
# leaves that part where the script runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-20000}"
[[ "$rounds" =~ ^[0-9]+$ ]] || { echo "rounds must be a number: $rounds" >&2; exit 2; }
tests="$build/tests/tools_tests"
[[ -x "$tests" ]] || { echo "no $tests: build the tools tests first" >&2; exit 2; }
export VEL_HOSTILE_SERVER_CPUS="${VEL_HOSTILE_SERVER_CPUS-6-8}"
export VEL_HOSTILE_CLIENT_CPUS="${VEL_HOSTILE_CLIENT_CPUS-9-10}"
export VEL_HOSTILE_ATTACK_CPUS="${VEL_HOSTILE_ATTACK_CPUS-11-14}"
echo "server on CPUs ${VEL_HOSTILE_SERVER_CPUS:-any}, honest clients ${VEL_HOSTILE_CLIENT_CPUS:-any}," \
  "attackers ${VEL_HOSTILE_ATTACK_CPUS:-any}; $rounds round trips each"
VEL_HOSTILE_ROUNDS="$rounds" exec "$tests" --gtest_also_run_disabled_tests \
  --gtest_filter='LinkServerHostileTest.DISABLED_HonestLatencyUnderAttack'
