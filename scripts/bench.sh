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
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$root/build}"
doc="$root/docs/PERFORMANCE.md"

# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
"$root/scripts/setup.sh"
configure_and_build "$build" -S "$root" -G Ninja -DVEL_BUILD_BENCH=ON

work="$(mktemp -d /tmp/vel_bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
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

echo "running the messaging benchmark (log level 3)..." >&2
rows_main="$(messaging "$build" 3)"
echo "running the messaging benchmark (log level 5)..." >&2
rows_level5="$(messaging "$build" 5 --only-messages)"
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
  echo "$header"
  echo "$rows_main"
  echo "$rows_level5"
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

# Replace the section (up to the next "## " heading) or append it.
python3 - "$doc" "$section" << 'EOF'
import re, sys
doc_path, section_path = sys.argv[1], sys.argv[2]
doc = open(doc_path, encoding="utf-8").read()
section = open(section_path, encoding="utf-8").read().rstrip("\n") + "\n"
match = re.search(r"^## Messaging\n.*?(?=^## |\Z)", doc, flags=re.S | re.M)
if match:
    doc = doc[:match.start()] + section + ("\n" if match.end() < len(doc) else "") + doc[match.end():]
else:
    doc = doc.rstrip("\n") + "\n\n" + section
open(doc_path, "w", encoding="utf-8").write(doc)
EOF
rm -f "$section"
echo "wrote the Messaging section of $doc" >&2
