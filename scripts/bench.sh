#!/usr/bin/env bash
# Builds the project and runs every benchmark once on this machine, then
# writes the "Messaging" and "Server" sections of docs/PERFORMANCE.md from
# that run.
#
#   scripts/bench.sh                 build, run, rewrite both sections
#   BENCH_MESSAGING_ONLY=1 scripts/bench.sh
#                                    only the Messaging part: the library,
#                                    raw TCP and libmosquitto clients in
#                                    rounds (log levels 3 and 5; unpinned,
#                                    on one core, on two), idle rooms, 200
#                                    rooms entering at once, the codec and
#                                    log micro-benchmarks; rewrites the
#                                    "Messaging" section
#   BENCH_BEFORE_BUILD=DIR scripts/bench.sh
#                                    also run the messaging benchmark on
#                                    DIR/libvel_chatroom.so.0 (an earlier
#                                    build's library) in the same run, for
#                                    the before/after table (BENCH_BEFORE_LABEL
#                                    names it, e.g. its commit)
#   BENCH_QUICK=1 scripts/bench.sh   fewer messages (a smoke run)
#   BENCH_PEER_CPUS=2-5 scripts/bench.sh
#                                    the confined runs' peers on those CPUs
#                                    (default: 2 to the last), e.g. to keep
#                                    other work off the measured CPUs
#   scripts/bench.sh --server-only   only the Server part: vel_link_server and
#                                    a mosquitto broker under the same loads
#                                    (vel_load, vel_mosquitto_load), then
#                                    1 to 3 nodes of the Redis engine on one
#                                    redis-server and the Redis anchors;
#                                    rewrites the "Server" section
#   BENCH_CLUSTER_ONLY=1 scripts/bench.sh
#                                    only the Redis-engine nodes and anchors,
#                                    printed; the document is left alone
set -euo pipefail

server_only=""
case "${1:-}" in
  "") ;;
  --server-only) server_only=1 ;;
  *) echo "usage: scripts/bench.sh [--server-only]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$root/build}"
doc="$root/docs/PERFORMANCE.md"

# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
"$root/scripts/setup.sh"
configure_and_build "$build" -S "$root" -G Ninja -DVEL_BUILD_BENCH=ON

work="$(mktemp -d /tmp/vel_bench.XXXXXX)"
children=()
stop_children() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2> /dev/null || true; done
  children=()
}
trap 'stop_children; rm -rf "$work"' EXIT
# The library keeps its data folder (log, stores) under XDG_DATA_HOME.
export XDG_DATA_HOME="$work/data" HOME="$work/home"
mkdir -p "$XDG_DATA_HOME" "$HOME"

# The Messaging part: every client figure of vel_messaging_bench in rounds
# of the library, raw TCP and libmosquitto, at log levels 3 and 5, with the
# client unpinned and confined to one and two cores.
counts=(--round-trips 10000 --pipelined 50000 --flood 100000 --idle-seconds 16)
if [[ -n "${BENCH_QUICK:-}" ]]; then
  counts=(--round-trips 1000 --pipelined 5000 --flood 5000 --idle-seconds 2)
fi

# One process of the messaging benchmark, its JSON in $work/messaging/NAME.json:
# NAME CLIENT-CPUS(taskset list, or "" unpinned) LOG-LEVEL [options]. With
# $library_dir set, the shared library is that folder's (an earlier build).
library_dir=""
messaging() {
  local name="$1" cpus="$2" level="$3"
  shift 3
  mkdir -p "$work/messaging/$name"
  local run=("$build/bench/vel_messaging_bench" --work-dir "$work/messaging/$name"
             --log-level "$level" "${counts[@]}" "$@")
  [[ -n "$cpus" ]] && run=(taskset -c "$cpus" "${run[@]}" --server-cpus "$peer_cpus")
  [[ -n "$library_dir" ]] && run=(env "LD_LIBRARY_PATH=$library_dir" "${run[@]}")
  echo "  $name" >&2
  "${run[@]}" > "$work/messaging/$name.json" 2> "$work/messaging/$name.err" ||
    echo "  $name failed: $(tail -n 1 "$work/messaging/$name.err")" >&2
}

micro() {  # Google Benchmark rows as Markdown: name | time | throughput
  "$build/bench/vel_bench" --benchmark_filter="$1" --benchmark_format=json 2> /dev/null |
    python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    t, unit = b["real_time"], b["time_unit"]
    if unit == "ns" and t >= 1000:
        t, unit = t / 1000, "us"
    unit = unit.replace("us", "\u00b5s")
    rate = "%.0f MB/s" % (b["bytes_per_second"] / 1e6) if "bytes_per_second" in b else ""
    print("| `%s` | %.3g %s | %s |" % (b["name"], t, unit, rate))
'
}

# Replaces the section "## NAME" (up to the next "## " heading) of the
# document with FILE, or appends it.
replace_section() {  # NAME FILE
  python3 - "$doc" "$2" "$1" << 'EOF'
import re, sys
doc_path, section_path, name = sys.argv[1], sys.argv[2], sys.argv[3]
doc = open(doc_path, encoding="utf-8").read()
section = open(section_path, encoding="utf-8").read().rstrip("\n") + "\n"
match = re.search(r"^## " + re.escape(name) + r"\n.*?(?=^## |\Z)", doc, flags=re.S | re.M)
if match:
    doc = doc[:match.start()] + section + ("\n" if match.end() < len(doc) else "") + doc[match.end():]
else:
    doc = doc.rstrip("\n") + "\n\n" + section
open(doc_path, "w", encoding="utf-8").write(doc)
EOF
}

machine_line() {
  local cpu
  cpu="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "$cpu, $(nproc) vCPUs, $(uname -sr), $(gcc -dumpfullversion 2> /dev/null | sed 's/^/g++ /'),"
}

# --- Server part -----------------------------------------------------------
# vel_link_server (memory engine, one worker per core it is given) and a
# mosquitto broker (single-threaded) under the same loads, one fresh server
# process per load, each sampled from /proc by its load client.

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_line() {  # FILE PATTERN: the first match's second field, within 10 s
  local i
  for i in $(seq 100); do
    if grep -q "$2" "$1" 2> /dev/null; then
      awk -v p="$2" '$0 ~ p {print $2; exit}' "$1"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

server_pid="" server_port=""
start_link_server() {  # extra options...
  local out="$work/server/link_server.out"
  : > "$out"
  taskset -c "$server_cpus" "$build/tools/vel_link_server" --port 0 --quiet \
    --threads "$server_threads" "$@" > "$out" 2>&1 &
  server_pid=$!
  children+=("$server_pid")
  server_port="$(wait_for_line "$out" '^port ')" || { echo "vel_link_server did not start" >&2; cat "$out" >&2; exit 1; }
}

start_broker() {
  server_port="$(free_port)"
  local conf="$work/server/mosquitto.conf"
  printf '%s\n' "listener $server_port 127.0.0.1" "allow_anonymous true" "persistence false" \
    "max_inflight_messages 0" "max_queued_messages 0" "max_connections -1" "log_dest none" \
    "set_tcp_nodelay true" > "$conf"
  # set_tcp_nodelay: as the link server's sockets; without it the broker's
  # answers wait on delayed ACKs and the anchor is slower than it is.
  taskset -c "$broker_cpu" mosquitto -c "$conf" > "$work/server/mosquitto.out" 2>&1 &
  server_pid=$!
  children+=("$server_pid")
  local i
  for i in $(seq 100); do
    (exec 3<> "/dev/tcp/127.0.0.1/$server_port") 2> /dev/null && return 0
    sleep 0.1
  done
  echo "mosquitto did not start" >&2
  exit 1
}

stop_server() {
  kill "$server_pid" 2> /dev/null || true
  wait "$server_pid" 2> /dev/null || true
  local kept=() pid
  for pid in "${children[@]}"; do [[ "$pid" != "$server_pid" ]] && kept+=("$pid"); done
  children=("${kept[@]}")
}

# One load against a fresh server: NAME SERVER(link|mosquitto|durable) load options...
# The load client's JSON summary goes to $work/server/NAME.json.
server_load() {
  local name="$1" kind="$2"
  shift 2
  case "$kind" in
    link) start_link_server ;;
    durable) rm -rf "$work/server/data"; mkdir -p "$work/server/data"
             start_link_server --data "$work/server/data" ;;
    mosquitto) start_broker ;;
  esac
  local tool="$build/tools/vel_load" extra=(--threads "$client_threads")
  if [[ "$kind" == mosquitto ]]; then tool="$build/bench/vel_mosquitto_load" extra=(); fi
  echo "  $name ($kind): $*" >&2
  taskset -c "$client_cpus" "$tool" --server "127.0.0.1:$server_port" --server-pid "$server_pid" \
    --json --quiet "${extra[@]}" "$@" > "$work/server/$name.json" 2> "$work/server/$name.err" ||
    echo "  $name: the load client reported a failure: $(tail -n 1 "$work/server/$name.err")" >&2
  stop_server
}

# --- Rooms across nodes ----------------------------------------------------
# One redis-server and 1, 2 and 3 `vel_link_server --engine redis` nodes on
# it: fan-out and rooms loads whose work per node stays the same as nodes
# are added, the delivery latency between two nodes, and what the Redis
# alone does on this machine (the anchors). Every node has cores of its
# own, the same number whatever the count of nodes, so that the ratios
# measure the engine rather than how the machine is cut up.

redis_pid="" redis_port=""
start_redis() {
  redis_port="$(free_port)"
  mkdir -p "$work/redis"
  taskset -c "$redis_cpu" redis-server --port "$redis_port" --bind 127.0.0.1 --save "" \
    --appendonly no --dir "$work/redis" --logfile "$work/redis/redis.log" > /dev/null 2>&1 &
  redis_pid=$!
  children+=("$redis_pid")
  local i
  for i in $(seq 100); do
    [[ "$(rcli PING 2> /dev/null)" == PONG ]] && return 0
    sleep 0.1
  done
  echo "redis-server did not start" >&2
  cat "$work/redis/redis.log" >&2
  exit 1
}

rcli() { redis-cli -h 127.0.0.1 -p "$redis_port" "$@"; }

forget_child() {  # PID: stopped and waited for, off the list
  kill "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
  local kept=() pid
  for pid in "${children[@]}"; do [[ "$pid" != "$1" ]] && kept+=("$pid"); done
  children=("${kept[@]}")
}

node_pids=() node_ports=()
start_nodes() {  # N [extra server options]: N nodes on the Redis
  local n="$1" k
  shift
  node_pids=() node_ports=()
  for (( k = 0; k < n; k++ )); do
    local out="$work/cluster/node$k.out"
    : > "$out"
    taskset -c "${node_cpus[$k]}" "$build/tools/vel_link_server" --port 0 --quiet \
      --threads "$node_threads" --engine redis --redis "127.0.0.1:$redis_port" "$@" > "$out" 2>&1 &
    node_pids+=($!)
    children+=($!)
  done
  for (( k = 0; k < n; k++ )); do
    local port
    port="$(wait_for_line "$work/cluster/node$k.out" '^port ')" ||
      { echo "node $k did not start" >&2; cat "$work/cluster/node$k.out" >&2; exit 1; }
    node_ports+=("$port")
  done
}

stop_nodes() {
  local pid
  for pid in "${node_pids[@]}"; do forget_child "$pid"; done
  node_pids=() node_ports=()
}

# One load against N fresh nodes on an emptied Redis: NAME N load options...
# Every node and the Redis are sampled (--server-pid, Redis last); the
# Redis's per-command figures of the load go to NAME.stats.
cluster_load() {
  local name="$1" n="$2"
  shift 2
  rcli FLUSHALL > /dev/null
  rcli CONFIG RESETSTAT > /dev/null
  start_nodes "$n"
  local to=() k
  for (( k = 0; k < n; k++ )); do
    to+=(--server "127.0.0.1:${node_ports[$k]}" --server-pid "${node_pids[$k]}")
  done
  echo "  $name ($n node$([[ $n -gt 1 ]] && echo s)): $*" >&2
  taskset -c "$cluster_client_cpus" "$build/tools/vel_load" "${to[@]}" --server-pid "$redis_pid" \
    --threads "$cluster_client_threads" --json --quiet "$@" > "$work/cluster/$name.json" \
    2> "$work/cluster/$name.err" ||
    echo "  $name: the load client reported a failure: $(tail -n 1 "$work/cluster/$name.err")" >&2
  rcli INFO commandstats > "$work/cluster/$name.stats"
  stop_nodes
}

# The same load against one memory-engine node on the first node's cores.
memory_load() {  # NAME load options...
  local name="$1"
  shift
  local out="$work/cluster/memory.out"
  : > "$out"
  taskset -c "${node_cpus[0]}" "$build/tools/vel_link_server" --port 0 --quiet \
    --threads "$node_threads" > "$out" 2>&1 &
  local pid=$!
  children+=("$pid")
  local port
  port="$(wait_for_line "$out" '^port ')" || { echo "the memory node did not start" >&2; exit 1; }
  echo "  $name (memory engine, 1 node): $*" >&2
  taskset -c "$cluster_client_cpus" "$build/tools/vel_load" --server "127.0.0.1:$port" \
    --server-pid "$pid" --threads "$cluster_client_threads" --json --quiet "$@" \
    > "$work/cluster/$name.json" 2> "$work/cluster/$name.err" ||
    echo "  $name: the load client reported a failure: $(tail -n 1 "$work/cluster/$name.err")" >&2
  forget_child "$pid"
}

redis_cpu_s() { awk '{printf "%.2f", ($14 + $15) / '"$(getconf CLK_TCK)"'}' "/proc/$redis_pid/stat"; }

# redis-benchmark pinned to the clients' cores: NAME requests options and
# command...; writes NAME.bench: "requests/s redis-cpu-seconds seconds".
redis_bench() {
  local name="$1"
  shift
  rcli FLUSHALL > /dev/null
  local before after started ended rps
  before="$(redis_cpu_s)" started="$(date +%s.%N)"
  rps="$(taskset -c "$cluster_client_cpus" redis-benchmark -h 127.0.0.1 -p "$redis_port" --csv "$@" \
    2> /dev/null | awk -F'","' 'NR == 2 {print $2}')"
  ended="$(date +%s.%N)" after="$(redis_cpu_s)"
  echo "  $name: ${rps:-failed} requests/s" >&2
  awk -v r="${rps:-0}" -v a="$after" -v b="$before" -v e="$ended" -v s="$started" \
    'BEGIN {print r, a - b, e - s}' > "$work/cluster/$name.bench"
}

# Why the cluster part cannot run here; empty when it can.
cluster_missing() {
  if ! command -v redis-server > /dev/null || ! command -v redis-cli > /dev/null ||
     ! command -v redis-benchmark > /dev/null; then
    echo "redis-server, redis-cli or redis-benchmark is not installed"
  elif ! "$build/tools/vel_link_server" --help | grep -q -- '--engine KIND'; then
    echo "this build's server has no Redis engine"
  elif [[ ! -x "$build/bench/vel_redis_anchor" ]]; then
    echo "vel_redis_anchor was not built (libhiredis-dev missing)"
  fi
}

cluster_runs() {
  mkdir -p "$work/cluster"
  local cores
  cores="$(nproc)"
  # Redis on the first core; three nodes of `per_node` cores each after
  # it; the load clients on the rest (at least half the machine: they read
  # every delivery).
  local per_node=$(( (cores - 1) / 6 > 0 ? (cores - 1) / 6 : 1 ))
  redis_cpu=0
  node_cpus=() node_threads=$per_node
  if (( cores >= 4 + 3 * per_node )); then
    local k
    for k in 0 1 2; do node_cpus+=("$(( 1 + k * per_node ))-$(( (k + 1) * per_node ))"); done
    cluster_client_cpus="$(( 1 + 3 * per_node ))-$(( cores - 1 ))"
    cluster_client_threads=$(( cores - 1 - 3 * per_node ))
  else
    node_cpus=("0-$(( cores - 1 ))" "0-$(( cores - 1 ))" "0-$(( cores - 1 ))")
    cluster_client_cpus="0-$(( cores - 1 ))" cluster_client_threads=$cores redis_cpu="0-$(( cores - 1 ))"
  fi
  cluster_layout="Redis on CPU $redis_cpu; node 1 on CPUs ${node_cpus[0]}, node 2 on ${node_cpus[1]}, node 3 on ${node_cpus[2]} ($node_threads worker threads each); \`vel_load\` ($cluster_client_threads threads) on CPUs $cluster_client_cpus"
  echo "running the cluster benchmarks ($cluster_layout)..." >&2

  local secs=10 anchor_secs=5 bench_n=1000000
  if [[ -n "${BENCH_QUICK:-}" ]]; then secs=2 anchor_secs=2 bench_n=200000; fi
  cluster_secs=$secs
  cluster_load_average="$(cut -d' ' -f1-3 /proc/loadavg)"
  start_redis
  local n
  for n in 1 2 3; do
    # Window 64: enough in flight that the nodes set the rate, not the
    # senders' round trips through Redis.
    cluster_load "fanout_$n" "$n" --links $(( 1000 * n )) --rooms 1 --senders 4 --window 64 \
      --duration "$secs"
    cluster_load "rooms_$n" "$n" --links $(( 1000 * n )) --rooms $(( 100 * n )) --window 1 \
      --duration "$secs"
  done
  # Senders (one per room, the rooms' first links) on node A; each room's
  # other nine members alternate B, A, B...: four on A, five on B.
  latency_load=(--links 200 --rooms 20 --senders 20 --rate 2000 --duration "$secs")
  cluster_load latency_2 2 "${latency_load[@]}"
  memory_load latency_memory "${latency_load[@]}"

  # The anchors: Redis alone. Slow subscribers may not be cut off here.
  echo "  the Redis anchors" >&2
  rcli FLUSHALL > /dev/null
  rcli CONFIG SET client-output-buffer-limit "pubsub 0 0 0" > /dev/null
  taskset -c "$cluster_client_cpus" "$build/bench/vel_redis_anchor" --redis "127.0.0.1:$redis_port" \
    --redis-pid "$redis_pid" --subscribers 100 --threads 2 --duration "$anchor_secs" --json \
    > "$work/cluster/anchor_pubsub.json" 2> "$work/cluster/anchor_pubsub.err" ||
    echo "  the pub/sub anchor failed: $(tail -n 1 "$work/cluster/anchor_pubsub.err")" >&2
  rcli CONFIG SET client-output-buffer-limit "pubsub 33554432 8388608 60" > /dev/null
  redis_bench anchor_xadd -n "$bench_n" -c 50 -P 16 XADD vel:anchor:log '*' m payload
  # A message's least work in Redis: append to a capped stream and publish,
  # in one script, as the engine's store does with more around it.
  local sha
  sha="$(rcli SCRIPT LOAD "redis.call('XADD', KEYS[1], 'MAXLEN', '~', '1000', '*', 'm', ARGV[1]); return redis.call('PUBLISH', KEYS[1], ARGV[1])")"
  redis_bench anchor_script -n "$bench_n" -c 50 -P 16 EVALSHA "$sha" 1 vel:anchor:room payload
  forget_child "$redis_pid"
}

cluster_section() {  # the subsection, on stdout
  echo "### Rooms across nodes (same run)"
  echo
  echo "One redis-server (Debian's $(redis-server --version | awk '{print $3}' | sed 's/^v=//'), no persistence,"
  echo "its default limits) and 1, 2 and 3 \`vel_link_server --engine redis\` nodes on it. Pinned"
  echo "with taskset: $cluster_layout. Each load runs against fresh nodes on an"
  echo "emptied Redis (FLUSHALL); every node and the Redis are sampled (\`--server-pid\` each)."
  echo "Links go to the nodes by \`vel_load\`'s placement: each room's members take the nodes in"
  echo "turn, so every room has members on every node. The machine is shared: its load average"
  echo "(1, 5, 15 minutes) just before these runs was $cluster_load_average."
  echo
  python3 - "$work/cluster" "$cluster_secs" << 'PYEOF'
import json, os, re, sys
d, secs = sys.argv[1], float(sys.argv[2])
def load(name):
    try:
        s = json.load(open(os.path.join(d, name + ".json")))
    except (OSError, ValueError):
        return None
    return s if s.get("logged_in") == s.get("links") and s.get("processes") else None
def evalsha(name):
    # The engine's scripts: calls and µs per call from INFO commandstats.
    try:
        text = open(os.path.join(d, name + ".stats")).read()
    except OSError:
        return None
    m = re.search(r"cmdstat_evalsha:calls=(\d+),usec=(\d+)", text)
    return (int(m.group(1)), int(m.group(2))) if m else None
def rate(v):
    return "%s/s" % format(int(round(v)), ",")
def cpu(s):
    p = s["processes"]
    nodes = " + ".join("%.1f" % x["cpu_send_s"] for x in p[:-1])
    return "CPU s: node%s %s, Redis %.1f" % ("s" if len(p) > 2 else "", nodes, p[-1]["cpu_send_s"])
def yes(ok):
    return "yes" if ok else "**no**"
def us(v):
    return "%d µs" % v if v < 10000 else "%.1f ms" % (v / 1000.0)

runs = {k: [load("%s_%d" % (k, n)) for n in (1, 2, 3)] for k in ("fanout", "rooms")}
print("| measure | 1 node | 2 nodes | 3 nodes | target | met? |")
print("|---|---|---|---|---|---|")
def row(measure, runs, key, extra, target=None, need=None):
    base = runs[0][key] if runs[0] else 0
    cells = []
    for s in runs:
        if s is None:
            cells.append("failed")
            continue
        ratio = " (%.2f ×)" % (s[key] / base) if base else ""
        cells.append("%s%s; %s" % (rate(s[key]), ratio, extra(s)))
    met = ""
    if target:
        ok = runs[0] is not None and runs[2] is not None and base > 0 and runs[2][key] >= need * base
        met = yes(ok)
    print("| %s | %s | %s | %s |" % (measure, " | ".join(cells), target or "", met))
def per_k(s, count_key):
    p = s["processes"]
    nodes = sum(x["cpu_send_s"] for x in p[:-1])
    n = s[count_key]
    if not n:
        return "n/a"
    return "per 1,000: %s ms nodes, %s ms Redis" % (ms(1e6 * nodes / n), ms(1e6 * p[-1]["cpu_send_s"] / n))
def ms(v):
    return "%.3g" % v
row("fan-out: 1 room, 1,000 members per node, 4 senders, window 64: deliveries/s", runs["fanout"],
    "deliveries_per_second", lambda s: "%s of %s expected; %s; %s" % (
        format(s["deliveries"], ","), format(s["deliveries_expected"], ","), cpu(s), per_k(s, "deliveries")),
    "3 nodes ≥ 2 × 1 node", 2.0)
row("the same runs: acked messages/s", runs["fanout"], "acked_per_second",
    lambda s: "ack p50 %s, p99 %s" % (us(s["latency_us"]["p50"]), us(s["latency_us"]["p99"])))
def rooms_extra(s, name):
    e = evalsha(name)
    script = "; Redis %.1f µs per script call (%s calls)" % (e[1] / e[0], format(e[0], ",")) if e and e[0] else ""
    return "ack p50 %s; %s; %s%s" % (us(s["latency_us"]["p50"]), cpu(s), per_k(s, "acked"), script)
rr = runs["rooms"]
base = rr[0]["acked_per_second"] if rr[0] else 0
cells = []
for n, s in zip((1, 2, 3), rr):
    if s is None:
        cells.append("failed")
        continue
    ratio = " (%.2f ×)" % (s["acked_per_second"] / base) if base else ""
    cells.append("%s%s; %s" % (rate(s["acked_per_second"]), ratio, rooms_extra(s, "rooms_%d" % n)))
print("| 100 rooms per node × 10 members, all sending, window 1: acked messages/s | %s | | |" % " | ".join(cells))
print()
print("CPU s: each process's user + system time over the %g s of sending. Redis's busiest" % secs)
print("commands in the rooms load on one node (`INFO commandstats`; the commands the scripts")
print("call are counted too, and their time is inside the script's):", end=" ")
try:
    stats = open(os.path.join(d, "rooms_1.stats")).read()
    found = [(m.group(1), int(m.group(2)), int(m.group(3)))
             for m in re.finditer(r"cmdstat_([a-z|]+):calls=(\d+),usec=(\d+)", stats)]
    found.sort(key=lambda t: -t[2])
    print("; ".join("%s %s calls, %.2f µs each" % (name.upper(), format(calls, ","), usec / float(calls))
                    for name, calls, usec in found[:8] if calls) + ".")
except OSError:
    print("not recorded.")
print()

lat, mem = load("latency_2"), load("latency_memory")
print("Delivery latency, send to arrival at another member: 20 rooms of 10 members over 2 nodes,")
print("the senders (one per room) on node A, 2,000 messages/s in all (open loop), %g s;" % secs)
print("each message reaches 4 members on A and 5 on B. Beside it, the same load on one node of")
print("the memory engine (on node A's cores).")
print()
print("| delivery | p50 | p99 | max | samples | server CPU per message, same run | target | met? |")
print("|---|---|---|---|---|---|---|---|")
def per_msg(s, redis):
    # The servers' user + system time over the sending, per acknowledged message.
    p, n = s["processes"], s["acked"]
    if not n:
        return "n/a"
    nodes = p[:-1] if redis else p
    text = "%.1f µs node%s" % (1e6 * sum(x["cpu_send_s"] for x in nodes) / n, "s" if len(nodes) > 1 else "")
    if redis:
        text += " + %.1f µs Redis" % (1e6 * p[-1]["cpu_send_s"] / n)
    return text
def lrow(name, h, cpu, target="", met=""):
    print("| %s | %d µs | %d µs | %d µs | %s | %s | %s | %s |" % (
        name, h["p50"], h["p99"], h["max"], format(h["samples"], ","), cpu, target, met))
if lat is None:
    print("| Redis engine, 2 nodes | failed | | | | | | n/a |")
else:
    same, other = lat["delivery_latency_same_server_us"], lat["delivery_latency_other_server_us"]
    cpu = per_msg(lat, True)
    lrow("Redis engine: sender on A, member on A", same, cpu)
    ok = same["p99"] > 0 and other["samples"] > 0 and other["p99"] <= 2 * same["p99"]
    lrow("Redis engine: sender on A, member on B", other, cpu,
         "p99 ≤ 2 × A to A (%.2f ×)" % (other["p99"] / float(same["p99"]) if same["p99"] else 0), yes(ok))
    lrow("Redis engine: acknowledgement to the sender", lat["latency_us"], cpu)
if mem is not None:
    lrow("memory engine, 1 node: member on the sender's node", mem["delivery_latency_same_server_us"],
         per_msg(mem, False))
print()

print("The Redis alone on its core (anchors, same run and Redis):")
print()
print("| anchor | rate | Redis CPU | earlier measurement |")
print("|---|---|---|---|")
try:
    a = json.load(open(os.path.join(d, "anchor_pubsub.json")))
    print("| pub/sub: 1 publisher (pipelined PUBLISH of %d bytes) to %d subscribers (`vel_redis_anchor`, %d reader threads) | %s deliveries (%s of %s) | %.2f s over %.2f s | 5.5M deliveries/s |" % (
        a["size"], a["subscribers"], a["threads"], rate(a["deliveries_per_second"]),
        format(a["deliveries"], ","), format(a["deliveries_expected"], ","), a["redis_cpu_s"], a["seconds"]))
except (OSError, ValueError, KeyError):
    print("| pub/sub, 1 publisher to 100 subscribers | failed | | 5.5M deliveries/s |")
def bench(name, what, earlier):
    try:
        rps, cpu_s, wall = open(os.path.join(d, name + ".bench")).read().split()
        print("| %s | %s | %.2f s over %.2f s | %s |" % (what, rate(float(rps)), float(cpu_s), float(wall), earlier))
    except (OSError, ValueError):
        print("| %s | failed | | %s |" % (what, earlier))
bench("anchor_xadd", "XADD (`redis-benchmark -c 50 -P 16`)", "468k/s")
bench("anchor_script", "XADD MAXLEN ~ 1000 and PUBLISH in one script (EVALSHA, `redis-benchmark -c 50 -P 16`)", "")
PYEOF
  echo
  echo "Loads with N nodes (\`vel_load\`, 16-byte attachments that carry the send stamp):"
  echo
  echo "- fan-out: \`--links 1000×N --rooms 1 --senders 4 --window 64 --duration $cluster_secs\`"
  echo "- rooms: \`--links 1000×N --rooms 100×N --window 1 --duration $cluster_secs\`"
  echo "- delivery latency: \`${latency_load[*]}\` on 2 nodes"
}

server_part() {
  mkdir -p "$work/server"
  local cores
  cores="$(nproc)"
  # The client on the last fifth of the cores, the server on the rest; the
  # broker (one thread) on the first core.
  local client_n=$(( cores / 5 > 0 ? cores / 5 : 1 ))
  if (( cores < 2 )); then
    server_cpus=0 client_cpus=0
  else
    server_cpus="0-$(( cores - client_n - 1 ))" client_cpus="$(( cores - client_n ))-$(( cores - 1 ))"
  fi
  server_threads=$(( cores > client_n ? cores - client_n : 1 ))
  client_threads=$client_n
  broker_cpu=0

  local secs=10 idle=10 logins=10000 rooms_logins=1000
  if [[ -n "${BENCH_QUICK:-}" ]]; then secs=2 idle=3 logins=2000 rooms_logins=200; fi
  # Every run holds up to `logins` links open in the client and in the
  # server: both need that many files (vel_load raises its own limit), and
  # libmosquitto three per client (a socket pair beside the connection).
  local need=$(( logins + 1000 )) mq_need=$(( 3 * logins + 1000 )) mq_logins=$logins hard
  hard="$(ulimit -Hn)"
  # Root may raise the hard limit up to the kernel's ceiling.
  if [[ "$hard" != unlimited ]] && (( hard < mq_need )) && [[ $(id -u) -eq 0 ]]; then
    ulimit -Hn "$mq_need" 2> /dev/null || true
    hard="$(ulimit -Hn)"
  fi
  local skip_logins=""
  if [[ "$hard" == unlimited ]] || (( hard >= mq_need )); then
    (( $(ulimit -n) >= mq_need )) || ulimit -n "$mq_need"
  elif (( hard >= need )); then
    # The broker's clients then run in the thousands that fit.
    ulimit -n "$hard"
    mq_logins=$(( (hard - 1000) / 3 / 1000 * 1000 ))
    echo "  the broker's login run takes $mq_logins clients (open-file limit $hard)" >&2
  else
    skip_logins="the hard open-file limit ($hard) is below the $need files the runs of $logins links need"
    echo "  skipping the login and idle runs: $skip_logins" >&2
  fi

  echo "running the server benchmarks (server on CPUs $server_cpus, $server_threads threads; broker on CPU $broker_cpu; clients on CPUs $client_cpus)..." >&2
  local fanout=(--links 1000 --rooms 1 --senders 4 --window 16 --duration "$secs")
  local rooms=(--links 1000 --rooms 100 --window 1 --duration "$secs")
  server_load fanout link "${fanout[@]}"
  server_load fanout_mq mosquitto "${fanout[@]}"
  server_load rooms link "${rooms[@]}"
  server_load rooms_mq mosquitto "${rooms[@]}"
  if [[ -z "$skip_logins" ]]; then
    local idle_load=(--links "$logins" --rooms "$rooms_logins" --senders 0 --idle "$idle")
    server_load logins link "${idle_load[@]}" --handshakes 256
    server_load logins_mq mosquitto --links "$mq_logins" --rooms "$rooms_logins" --senders 0 \
      --idle "$idle"
  fi
  local durable=""
  if "$build/tools/vel_link_server" --help | grep -q -- '--data DIR'; then
    durable=1
    server_load rooms_durable durable "${rooms[@]}"
  fi
  local cluster_skip
  cluster_skip="$(cluster_missing)"
  [[ -z "$cluster_skip" ]] && cluster_runs

  local section="$work/server/section.md"
  {
    echo "## Server"
    echo
    echo "Written by \`scripts/bench.sh\` (the Server part; alone: \`scripts/bench.sh --server-only\`)"
    echo "from one run on $(date -u '+%Y-%m-%d %H:%M UTC')${BENCH_QUICK:+ (quick mode: short runs)}:"
    machine_line
    echo "RelWithDebInfo (-O2). \`vel_link_server\` (memory engine, $server_threads worker threads)"
    echo "pinned with taskset to CPUs $server_cpus; Debian's mosquitto $(mosquitto -h 2> /dev/null | awk 'NR==1{print $3}')"
    echo "(single-threaded: one core is all it can use) pinned to CPU $broker_cpu, no persistence,"
    echo "no in-flight or queue limits; the load clients (\`vel_load\` with $client_threads threads,"
    echo "\`vel_mosquitto_load\` with its one thread) pinned to CPUs $client_cpus. Each load runs"
    echo "against a fresh server process. CPU figures are the server process's user + system"
    echo "time from /proc/PID/stat over the phase measured (sampled by the load client with"
    echo "\`--server-pid\`); memory is VmRSS from /proc/PID/status (user space: socket buffers"
    echo "are kernel memory and not in it)."
    echo
    python3 - "$work/server" "$secs" "$idle" "$logins" "$skip_logins" "$durable" "$mq_logins" << 'EOF'
import json, os, sys
d, secs, idle, logins, skip, durable, mq_logins = sys.argv[1:8]
def load(name):
    try:
        s = json.load(open(os.path.join(d, name + ".json")))
    except (OSError, ValueError):
        return None
    # A run that did not complete (or lost its server) is reported as such.
    return s if "server" in s and s["logged_in"] == s["links"] else {"failed": s}
def failed(s):
    return s is None or "failed" in s
def why(s):
    if s is None:
        return "failed: no summary"
    f = s["failed"]
    return "failed: %s of %s logged in" % (format(f["logged_in"], ","), format(f["links"], ","))
def rate(v):
    return "%s/s" % format(int(round(v)), ",") if v is not None else "n/a"
def cpu_per_k(cpu, count):
    return "%.3f s" % (cpu * 1000.0 / count) if count else "n/a"
rows = []
def row(measure, server, broker, target, met):
    rows.append("| %s | %s | %s | %s | %s |" % (measure, server, broker, target, "yes" if met else "**no**"))
EARLIER = 5700  # acked/s of the single-threaded server, 100 rooms x 10 links (4,000-5,700/s)

def broken(measure, *runs):
    if not any(failed(x) for x in runs):
        return False
    cells = tuple(why(x) if failed(x) else "ok" for x in runs)
    rows.append("| %s | %s | %s | | n/a |" % ((measure,) + cells))
    return True
f, fm = load("fanout"), load("fanout_mq")
if not broken("fan-out", f, fm):
    fr, fmr = f["deliveries_per_second"], fm["deliveries_per_second"]
    row("fan-out: 1 room of 1,000, 4 senders, window 16: deliveries/s",
        "%s (%s of %s expected; CPU %s per 1,000 deliveries)" % (rate(fr), format(f["deliveries"], ","),
            format(f["deliveries_expected"], ","), cpu_per_k(f["server"]["cpu_send_s"], f["deliveries"])),
        "%s (CPU %s per 1,000; one thread)" % (rate(fmr), cpu_per_k(fm["server"]["cpu_send_s"], fm["deliveries"])),
        "≥ 1,000,000/s and ≥ 13 × mosquitto (%.1f ×)" % (fr / fmr if fmr else 0),
        fr >= 1e6 and fmr > 0 and fr >= 13 * fmr)
r, rm = load("rooms"), load("rooms_mq")
if not broken("100 rooms × 10 links", r, rm):
    rr, rmr = r["acked_per_second"], rm["acked_per_second"]
    row("100 rooms × 10 links, all sending, window 1: acked messages/s",
        "%s (p50 %d µs; CPU %s per 1,000 messages)" % (rate(rr), r["latency_us"]["p50"],
            cpu_per_k(r["server"]["cpu_send_s"], r["acked"])),
        "%s PUBACKs (p50 %d µs; CPU %s per 1,000; one thread)" % (rate(rmr), rm["latency_us"]["p50"],
            cpu_per_k(rm["server"]["cpu_send_s"], rm["acked"])),
        "≥ 4 × the earlier single-threaded server (4,000–5,700/s: ≥ %s/s; %.1f ×) and ≥ 10 × mosquitto (%.1f ×)"
            % (format(4 * EARLIER, ","), rr / EARLIER, rr / rmr if rmr else 0),
        rr >= 4 * EARLIER and rmr > 0 and rr >= 10 * rmr)
l, lm = load("logins"), load("logins_mq")
if skip:
    rows.append("| logins and idle links | skipped: %s | | | |" % skip)
elif not failed(l):
    # The broker's side may fail alone (a client that cannot connect): the
    # server's figures stand, the broker's cell says what happened.
    n = l["logged_in"]
    mq = not failed(lm)
    # Fewer broker clients where libmosquitto's three files each do not fit.
    mq_note = "" if mq_logins == logins else " (%s clients: the open-file limit)" % format(int(mq_logins), ",")
    row("logins/s, %s links (connect, session key, login)" % format(int(logins), ","),
        "%s (%s logged in; CPU %s per 1,000 logins)" % (rate(l["logins_per_second"]), format(n, ","),
            cpu_per_k(l["server"]["cpu_login_s"], n)),
        "%s connects (CONNACK and SUBACK; CPU %s per 1,000; one client thread, blocking TCP connects)%s"
            % (rate(lm["logins_per_second"]), cpu_per_k(lm["server"]["cpu_login_s"], lm["logged_in"]),
               mq_note)
            if mq else why(lm),
        "≥ 15,000/s", l["logins_per_second"] >= 15000)
    def per_link(s, count):
        return (s["server"]["rss_logged_in_kib"] - s["server"]["rss_start_kib"]) / float(count) if count else 0
    def rss(s, count):
        return "%.2f KiB (%s → %s KiB)" % (per_link(s, count), format(s["server"]["rss_start_kib"], ","),
                                           format(s["server"]["rss_logged_in_kib"], ","))
    pl = per_link(l, n)
    row("%s idle links logged in: RSS per link" % format(int(logins), ","),
        rss(l, n), rss(lm, lm["logged_in"]) + mq_note if mq else why(lm),
        "≤ 4 KiB user space per link", pl <= 4.0)
    ic = l["server"]["cpu_idle_s"]
    row("%s idle links: server CPU over %s s" % (format(int(logins), ","), idle),
        "%.2f s" % ic, "%.2f s%s" % (lm["server"]["cpu_idle_s"], mq_note) if mq else why(lm),
        "≈ 0 (≤ 0.05 s)", ic <= 0.05)
else:
    rows.append("| logins and idle links | %s | | | n/a |" % why(l))
dr = load("rooms_durable")
if durable and not failed(dr) and not failed(r):
    dacked, macked = dr["acked_per_second"], r["acked_per_second"]
    row("durable (`--data DIR`, SQLite): 100 rooms × 10 links, window 1: acked messages/s",
        "%s (p50 %d µs; CPU %s per 1,000 messages)" % (rate(dacked), dr["latency_us"]["p50"],
            cpu_per_k(dr["server"]["cpu_send_s"], dr["acked"])),
        "", "≥ 50 %% of the memory engine's (%.0f %%)" % (100.0 * dacked / macked if macked else 0),
        macked > 0 and dacked >= 0.5 * macked)
elif not durable:
    rows.append("| durable (`--data DIR`) | not measured: this build's server has no --data | | | |")
print("| measure | vel_link_server | mosquitto | target | met? |")
print("|---|---|---|---|---|")
print("\n".join(rows))
EOF
    echo
    echo "Loads (the same options to both clients; a link is an MQTT client, a room a topic,"
    echo "a login a CONNACK with its SUBACK, an acknowledgement a PUBACK; 16-byte attachments):"
    echo
    echo "- fan-out: \`${fanout[*]}\`"
    echo "- rooms: \`${rooms[*]}\`"
    echo "- logins and idle links: \`--links $logins --rooms $rooms_logins --senders 0 --idle $idle\`"
    echo "  (\`vel_load --handshakes 256\`: that many links between connect and login answer at"
    echo "  once); RSS per link = (VmRSS once every link logged in − VmRSS before the first"
    echo "  connect) / links; idle CPU over the hold, the links logged in and silent."
    [[ -n "$durable" ]] && echo "- durable: the rooms load against \`vel_link_server --data DIR\` (a fresh folder)."
    echo
    if [[ -z "$cluster_skip" ]]; then
      cluster_section
    else
      echo "### Rooms across nodes (same run)"
      echo
      echo "Not measured: $cluster_skip."
    fi
  } > "$section"
  replace_section Server "$section"
  echo "wrote the Server section of $doc" >&2
}

if [[ -n "${BENCH_CLUSTER_ONLY:-}" ]]; then
  # A trial of the cluster part alone: its subsection on stdout, the
  # document left as it is.
  skip="$(cluster_missing)"
  [[ -n "$skip" ]] && { echo "cannot run the cluster part: $skip" >&2; exit 1; }
  cluster_runs
  cluster_section
  exit 0
fi

if [[ -n "$server_only" ]]; then
  server_part
  exit 0
fi

# --- Messaging part ----------------------------------------------------------

# The network namespace's SYN retransmits, listen overflows and listen drops.
tcp_counters() {
  awk '/^TcpExt:/ { if (!seen) { for (i = 2; i <= NF; i++) col[$i] = i; seen = 1; next }
       print $col["TCPSynRetrans"], $col["ListenOverflows"], $col["ListenDrops"] }' /proc/net/netstat
}

# vel_scale_bench: 200 rooms entering at once. NAME CLIENT-CPUS LOG-LEVEL;
# its report and the TCP counters around it in $work/messaging/NAME.txt.
scale_check() {
  local name="$1" cpus="$2" level="$3" out="$work/messaging/$1.txt"
  local run=("$build/bench/vel_scale_bench" --rooms 200 --log-level "$level" --wait-seconds 60)
  [[ -n "$cpus" ]] && run=(taskset -c "$cpus" "${run[@]}")
  echo "  $name" >&2
  echo "tcp before: $(tcp_counters)" > "$out"
  "${run[@]}" >> "$out" 2>&1 &
  local pid=$! server="" i status=0
  children+=("$pid")
  if [[ -n "$cpus" ]]; then
    # Its server is a child that inherits the client's CPUs: it goes to the
    # peers' CPUs while the program mints its 200 enter requests, before
    # the first enter.
    for i in $(seq 300); do
      server="$(pgrep -P "$pid" -x vel_link_server || true)"
      [[ -n "$server" ]] && break
      sleep 0.01
    done
    if [[ -n "$server" ]] && taskset -a -p -c "$peer_cpus" "$server" > /dev/null 2>&1; then
      echo "server moved to CPUs $peer_cpus" >> "$out"
    else
      echo "server not moved" >> "$out"
    fi
  fi
  wait "$pid" || status=$?
  local kept=() p
  for p in "${children[@]}"; do [[ "$p" != "$pid" ]] && kept+=("$p"); done
  children=("${kept[@]}")
  echo "exit $status" >> "$out"
  echo "tcp after: $(tcp_counters)" >> "$out"
}

# The commit the build was made from, and whether its sources had changes.
measured_commit() {
  local commit
  commit="$(git -C "$root" rev-parse --short HEAD 2> /dev/null)" || return 0
  git -C "$root" diff --quiet HEAD -- src include tools bench CMakeLists.txt cmake ||
    commit+=" with uncommitted changes to the sources"
  echo "$commit"
}

messaging_part() {
  mkdir -p "$work/messaging"
  local ncpu configs=("unpinned:") c name cpus level
  ncpu="$(nproc)"
  # Confined, the client has CPU 0 (and 1); its peers (link server, broker,
  # raw echo) have the rest, the same for all three clients.
  peer_cpus=""
  if (( ncpu >= 4 )); then
    peer_cpus="${BENCH_PEER_CPUS:-2-$((ncpu - 1))}"
    configs+=("one:0" "two:0,1")
  fi
  local started load
  started="$(date -u '+%Y-%m-%d %H:%M UTC')" load="$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "running the messaging benchmark..." >&2
  for c in "${configs[@]}"; do
    name="${c%%:*}" cpus="${c#*:}"
    for level in 3 5; do
      if [[ "$name" == unpinned && "$level" == 3 ]]; then
        messaging "${name}_$level" "$cpus" "$level" --context
      else
        messaging "${name}_$level" "$cpus" "$level"
      fi
    done
  done
  echo "running the 200-room scale check..." >&2
  for c in "${configs[@]}"; do
    name="${c%%:*}" cpus="${c#*:}"
    for level in 3 5; do scale_check "scale_${name}_$level" "$cpus" "$level"; done
  done
  if [[ -n "${BENCH_BEFORE_BUILD:-}" ]]; then
    echo "running the messaging benchmark on $BENCH_BEFORE_BUILD's library..." >&2
    library_dir="$BENCH_BEFORE_BUILD"
    messaging before_unpinned_3 "" 3
    [[ -n "$peer_cpus" ]] && messaging before_one_3 0 3
    library_dir=""
  fi
  echo "running the micro-benchmarks..." >&2
  micro 'BM_(Pack|Unpack|Property|Compress|Inflate)' > "$work/messaging/codec.md"
  micro 'BM_Log(ProgressLine|RepeatedLine)' > "$work/messaging/log.md"

  local section
  section="$(mktemp)"
  python3 "$root/bench/messaging/report.py" "$work/messaging" --date "$started" \
    --machine "$(machine_line) RelWithDebInfo (-O2)" --load "$load" --cores "$ncpu" \
    --peer-cpus "$peer_cpus" --broker "$(mosquitto -h 2> /dev/null | awk 'NR == 1 {print $3}')" \
    --before "${BENCH_BEFORE_BUILD:-}" --before-label "${BENCH_BEFORE_LABEL:-}" \
    --commit "$(measured_commit)" > "$section"
  replace_section Messaging "$section"
  rm -f "$section"
  echo "wrote the Messaging section of $doc" >&2
}

messaging_part
[[ -n "${BENCH_MESSAGING_ONLY:-}" ]] || server_part
