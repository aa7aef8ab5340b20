#!/usr/bin/env bash
# Builds the project and runs every benchmark once on this machine, then
# writes the "Messaging" section of docs/PERFORMANCE.md from that run.
#
#   scripts/bench.sh                 build, run, rewrite the section
#   BENCH_BEFORE_BUILD=DIR scripts/bench.sh
#                                    also run DIR/bench/vel_messaging_bench (an
#                                    older build) in the same run, for the
#                                    before/after table
#   BENCH_QUICK=1 scripts/bench.sh   fewer messages (a smoke run)
#   scripts/bench.sh --server-only   only the Server part: vel_link_server and
#                                    a mosquitto broker under the same loads
#                                    (vel_load, vel_mosquitto_load); rewrites
#                                    the "Server" section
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

counts=(--round-trips 5000 --pipelined 20000 --flood 100000 --enters 30)
if [[ -n "${BENCH_QUICK:-}" ]]; then
  counts=(--round-trips 500 --pipelined 2000 --flood 5000 --enters 5)
fi

messaging() {  # build-dir log-level [extra options]
  local dir="$1" level="$2"
  shift 2
  mkdir -p "$work/run"
  "$dir/bench/vel_messaging_bench" --work-dir "$work/run" --log-level "$level" "${counts[@]}" "$@"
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
    "max_inflight_messages 0" "max_queued_messages 0" "max_connections -1" "log_dest none" > "$conf"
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
  } > "$section"
  replace_section Server "$section"
  echo "wrote the Server section of $doc" >&2
}

if [[ -n "$server_only" ]]; then
  server_part
  exit 0
fi

echo "running the messaging benchmark (log level 3)..." >&2
rows_main="$(messaging "$build" 3)"
echo "running the messaging benchmark (log level 5)..." >&2
rows_level5="$(messaging "$build" 5 --only-messages)"
# The same messages with the client confined to one and to two cores, the
# server and the broker on the others (the raw client's echo thread runs in
# the client process, so it shares the client's cores).
rows_one="" rows_two=""
ncpu="$(nproc)"
if (( ncpu >= 4 )); then
  others="2-$((ncpu - 1))"
  echo "running the messaging benchmark, client on one core..." >&2
  rows_one="$(taskset -c 0 "$build/bench/vel_messaging_bench" --work-dir "$work/run" --log-level 3 \
    "${counts[@]}" --only-messages --server-cpus "$others")"
  echo "running the messaging benchmark, client on two cores..." >&2
  rows_two="$(taskset -c 0,1 "$build/bench/vel_messaging_bench" --work-dir "$work/run" --log-level 3 \
    "${counts[@]}" --only-messages --server-cpus "$others")"
fi
rows_before=""
if [[ -n "${BENCH_BEFORE_BUILD:-}" ]]; then
  echo "running the earlier build's messaging benchmark..." >&2
  rows_before="$(messaging "$BENCH_BEFORE_BUILD" 3)"
fi
echo "running the micro-benchmarks..." >&2
rows_codec="$(micro 'BM_(Pack|Unpack|Property|Compress|Inflate)')"
rows_log="$(micro 'BM_LogProgressLine')"

cpu="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
cores="$(nproc)"
header='| figure | library | raw TCP | libmosquitto | notes |
|---|---|---|---|---|'

section="$(mktemp)"
{
  echo "## Messaging"
  echo
  echo "Written by \`scripts/bench.sh\` from one run on $(date -u '+%Y-%m-%d %H:%M UTC'):"
  echo "$cpu, $cores vCPUs, $(uname -sr), $(gcc -dumpfullversion 2> /dev/null | sed 's/^/g++ /'),"
  echo "RelWithDebInfo (-O2). Every figure sits next to its baselines from the same run."
  echo
  echo "Configurations: the first table runs unpinned (every process may use any of the"
  echo "$cores CPUs); the tables below confine the client process to one core (CPU 0) and"
  echo "to two cores (CPUs 0-1) with taskset, with the server and the broker on the other"
  echo "CPUs. \"CPU µs/msg\" is the client process's user and system time over the"
  echo "measured run divided by its messages: the application side (the library's"
  echo "threads, libmosquitto's, or the raw client together with its in-process echo"
  echo "thread); the server's and the broker's CPU are not in it."
  echo
  echo "- library: \`vel_messaging_bench\` through the public C interface of the shared"
  echo "  library, against \`vel_link_server\` on loopback; one message of 100 bytes of"
  echo "  text (\`msg_attach\`), round trip from \`vel_chatroom_send_msg\` to the"
  echo "  acknowledgement callback."
  echo "- raw TCP: a blocking client and a server thread exchanging frames of the"
  echo "  library's byte sizes on the wire (request and answer, measured through a"
  echo "  counting relay in the same run)."
  echo "- libmosquitto: Debian's libmosquitto against a mosquitto broker started on a"
  echo "  free loopback port (no persistence), the same message text published at"
  echo "  QoS 1; round trip to the PUBACK callback; pipelined with the in-flight"
  echo "  window unlimited (\`mosquitto_max_inflight_messages_set(0)\`)."
  echo "- received: the server's \`flood\` control command pushes the messages to a"
  echo "  room alone in its server room with no pause; counted at the receive callback."
  echo
  echo "### Unpinned"
  echo
  echo "$header"
  echo "$rows_main"
  echo "$rows_level5"
  if [[ -n "$rows_one" ]]; then
    echo
    echo "### Client confined to one core (same run)"
    echo
    echo "$header"
    echo "$rows_one"
    echo
    echo "### Client confined to two cores (same run)"
    echo
    echo "$header"
    echo "$rows_two"
  else
    echo
    echo "(The confined runs need 4 CPUs or more; this machine has $ncpu.)"
  fi
  if [[ -n "$rows_before" ]]; then
    echo
    echo "### Before the changes of this section (earlier build, same run)"
    echo
    echo "$header"
    echo "$rows_before"
  fi
  echo
  echo "### Codec micro-benchmarks (same run)"
  echo
  echo "| benchmark | time | throughput |"
  echo "|---|---|---|"
  echo "$rows_codec"
  echo
  echo "### A log line (same run)"
  echo
  echo "A progress line (level 5) with the log threshold at 5 (formatted, file"
  echo "opened, appended, closed) and at 3 (filtered before its arguments are"
  echo "evaluated)."
  echo
  echo "| benchmark | time | |"
  echo "|---|---|---|"
  echo "$rows_log"
} > "$section"

replace_section Messaging "$section"
rm -f "$section"
echo "wrote the Messaging section of $doc" >&2

server_part
