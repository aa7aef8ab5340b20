#!/usr/bin/env bash
# Several link server nodes on one machine, sharing their rooms through one
# Redis, for trying the Redis engine by hand: builds if needed, starts
# redis-server on a free loopback port in a temporary folder and N nodes of
# `vel_link_server --engine redis` on free ports, prints an enter request
# listing every node and the vel_chat commands that use it, and waits.
# Ctrl-C (or SIGTERM) stops everything it started and removes the folder.
#
#   scripts/cluster.sh                 three nodes, room 1
#   scripts/cluster.sh --nodes 2 --room 42
#   VEL_CLUSTER_BUILD=build-asan scripts/cluster.sh
#                                      the tools of that build folder, unbuilt
#
# Kill a node (kill -9 PID, the pids are printed) to watch its members log
# in to another one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat <<'EOF'
Usage: scripts/cluster.sh [--nodes N] [--room ID]
Starts redis-server on a free loopback port and N vel_link_server nodes
(--engine redis) sharing it, prints an enter request naming every node and
the vel_chat command lines that use it, and runs until Ctrl-C or SIGTERM,
which stop everything it started.

  --nodes N   nodes to start (1 to 16; default 3)
  --room ID   the room of the printed enter request and commands (default 1)
  --help      this text
EOF
}

nodes=3
room=1
while (($#)); do
  case "$1" in
    --nodes) nodes="${2:-}"; shift 2 || { usage >&2; exit 2; } ;;
    --room) room="${2:-}"; shift 2 || { usage >&2; exit 2; } ;;
    --help|-h) usage; exit 0 ;;
    *) echo "cluster: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
if ! [[ "$nodes" =~ ^[0-9]+$ ]] || ((nodes < 1 || nodes > 16)); then
  echo "cluster: --nodes takes 1 to 16, not '$nodes'" >&2
  exit 2
fi
if ! [[ "$room" =~ ^[0-9]+$ ]]; then
  echo "cluster: --room takes an unsigned number, not '$room'" >&2
  exit 2
fi

# Installs what is missing (redis-server among it) and builds build/;
# VEL_CLUSTER_BUILD=DIR takes the tools of a build folder as they are.
if [[ -n "${VEL_CLUSTER_BUILD:-}" ]]; then
  build="$VEL_CLUSTER_BUILD"
else
  build="$("$root/scripts/build.sh")"
fi
tools="$build/tools"
redis_server="$(command -v redis-server || true)"
redis_cli="$(command -v redis-cli || true)"
if [[ -z "$redis_server" || -z "$redis_cli" ]]; then
  echo "cluster: redis-server and redis-cli are needed (Debian's redis-server; scripts/setup.sh installs it)" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/vel_cluster.XXXXXX")"
redis_pid=""
node_pids=()
node_ports=()
stopped=0
# Nodes first, all at once (each drains: it closes its links, so clients
# move on), then Redis; each by its pid, SIGKILL after five seconds.
stop_pids() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local running=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && running=1; done
    ((running)) || break
    sleep 0.1
  done
  for pid in "$@"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
stop_all() {
  ((stopped)) && return
  stopped=1
  ((${#node_pids[@]})) && stop_pids "${node_pids[@]}"
  [[ -n "$redis_pid" ]] && stop_pids "$redis_pid"
  rm -rf "$work"
}
trap stop_all EXIT
trap 'echo "cluster: stopping" >&2; exit 130' INT
trap 'echo "cluster: stopping" >&2; exit 143' TERM

# A loopback port nothing listens on now (Redis may still lose it to
# another program before it binds: the start is then tried again).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

redis_port=""
for _ in 1 2 3 4 5; do
  port="$(free_port)"
  "$redis_server" --bind 127.0.0.1 --port "$port" --dir "$work" --save "" --appendonly no \
    --daemonize no --logfile "$work/redis.log" </dev/null >/dev/null 2>&1 &
  redis_pid=$!
  for _ in $(seq 100); do
    if [[ "$("$redis_cli" -h 127.0.0.1 -p "$port" ping 2>/dev/null)" == PONG ]]; then
      redis_port="$port"
      break 2
    fi
    kill -0 "$redis_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
  redis_pid=""
done
if [[ -z "$redis_port" ]]; then
  echo "cluster: redis-server did not start (the end of its log follows)" >&2
  tail -n 20 "$work/redis.log" >&2 2>/dev/null || true
  exit 1
fi
echo "cluster: redis-server on 127.0.0.1:$redis_port (pid $redis_pid, folder $work)" >&2

for ((i = 1; i <= nodes; i++)); do
  out="$work/node-$i.out"
  "$tools/vel_link_server" --host 127.0.0.1 --port 0 --engine redis \
    --redis "127.0.0.1:$redis_port" </dev/null >"$out" 2>"$work/node-$i.log" &
  node_pids+=($!)
  port=""
  for _ in $(seq 200); do
    port="$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$out")"
    [[ -n "$port" ]] && break
    kill -0 "${node_pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -z "$port" ]]; then
    echo "cluster: node $i did not start (its stderr follows)" >&2
    cat "$work/node-$i.log" >&2
    exit 1
  fi
  node_ports+=("$port")
  echo "cluster: node $i on 127.0.0.1:$port (pid ${node_pids[-1]}, stderr $work/node-$i.log)" >&2
done

links=()
servers=()
for port in "${node_ports[@]}"; do
  links+=(--link "127.0.0.1:$port")
  servers+=(--server "127.0.0.1:$port")
done
request="$("$tools/vel_enter_token" "${links[@]}" --account alice --token t --room "$room")"

cat <<EOF

$nodes node(s) share room state through Redis on 127.0.0.1:$redis_port.

An enter request for alice in room $room, naming every node
($tools/vel_enter_token ${links[*]} --account alice --token t --room $room):

$request

Enter with it:

  $tools/vel_chat --request $request

or let vel_chat mint one for another member:

  $tools/vel_chat ${servers[*]} --account bob --room $room

kill -9 a node's pid to see its members log in to another node (the library
tries again after its 15-second network check). Ctrl-C here stops everything.
EOF

# Runs until a signal; a node that ends (killed by hand, say) is reported
# and the others go on.
declare -A names=()
for ((i = 0; i < nodes; i++)); do names[${node_pids[i]}]="node $((i + 1)) (127.0.0.1:${node_ports[i]})"; done
names[$redis_pid]="redis-server"
left=$((nodes + 1))
while ((left > 0)); do
  ended=""
  status=0
  # (Its stderr is the shell's note on a killed job: the line below says it.)
  wait -n -p ended 2>/dev/null || status=$?
  [[ -n "$ended" ]] || continue
  left=$((left - 1))
  echo "cluster: ${names[$ended]:-pid $ended} ended (status $status)" >&2
done
echo "cluster: everything it started has ended" >&2
