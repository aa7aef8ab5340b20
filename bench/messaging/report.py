#!/usr/bin/env python3
"""The Messaging section of docs/PERFORMANCE.md from one run's files.

scripts/bench.sh leaves in one folder: NAME.json of vel_messaging_bench
(NAME: unpinned_3, unpinned_5, one_3, ... for the configuration and the log
level) with NAME.err beside it, scale_NAME.txt of vel_scale_bench with the
TCP counters around it, before_NAME.json from an earlier library, and the
micro-benchmarks' rows (codec.md, log.md). Prints the section on stdout.
"""

import argparse
import json
import os
import re

CONFIGS = [("unpinned", "unpinned"), ("one", "one core"), ("two", "two cores")]
LEVELS = [3, 5]
IDLE_TARGET_PERCENT = 0.2
RETRY_MS = 1000.0  # the kernel's first SYN retransmission


def load_json(folder, name):
    path = os.path.join(folder, name + ".json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def why_failed(folder, name):
    try:
        with open(os.path.join(folder, name + ".err"), encoding="utf-8") as f:
            lines = [l.strip() for l in f if l.strip()]
        return lines[-1] if lines else "no output"
    except OSError:
        return "not run"


def load_scale(folder, name):
    """The scale check's figures, or None when it did not run."""
    try:
        with open(os.path.join(folder, name + ".txt"), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None

    def search(pattern, cast=float):
        m = re.search(pattern, text, re.M)
        return cast(m.group(1)) if m else None

    def counters(which):
        m = re.search(r"^tcp %s: (\d+) (\d+) (\d+)" % which, text, re.M)
        return [int(x) for x in m.groups()] if m else None

    before, after = counters("before"), counters("after")
    logged = re.search(r"^logged in: (\d+) of (\d+)", text, re.M)
    return {
        "logged_in": int(logged.group(1)) if logged else 0,
        "rooms": int(logged.group(2)) if logged else 200,
        "all_ms": search(r"^time to enter all: ([\d.]+) ms"),
        "max_ms": search(r"max ([\d.]+) ms"),
        "p50_ms": search(r"enter to step 5 per room: p50 ([\d.]+) ms"),
        "exit": search(r"^exit (\d+)", int),
        "moved": "server moved" in text,
        "not_moved": "server not moved" in text,
        "tcp": [a - b for a, b in zip(after, before)] if before and after else None,
        "last_line": text.strip().splitlines()[-3] if text.strip() else "",
    }


def us(v):
    if v >= 10000:
        return "%.1f ms" % (v / 1000.0)
    return ("%.1f µs" if v < 100 else "%.0f µs") % v


def rate(v):
    return "%s/s" % format(int(round(v)), ",")


def spread_us(values):
    if not values:
        return ""
    lo, hi = us(min(values)).split(), us(max(values)).split()
    return "rounds %s–%s" % (lo[0] if lo[1] == hi[1] else " ".join(lo), " ".join(hi))


def spread_rate(values):
    if not values:
        return ""
    return "rounds %s–%s" % (format(int(round(min(values))), ","), rate(max(values)))


def cpu(v):
    return "CPU %.1f µs/msg" % v if v < 100 else "CPU %.0f µs/msg" % v


def yes(ok, text):
    return ("yes: " if ok else "**no**: ") + text


def scale_verdict(s):
    """Whether all logged in and no connect waited for a TCP retry, and why."""
    if s is None:
        return False, "not run"
    all_in = s["logged_in"] == s["rooms"] and s["exit"] == 0
    slowest = s["max_ms"] or 0.0
    syn = s["tcp"][0] if s["tcp"] else None
    # An enter that reached step 5 within a second cannot have waited for
    # the first SYN retransmission; a slower one counts as a retry unless
    # the kernel retransmitted no SYN at all meanwhile.
    no_retry = slowest < RETRY_MS or syn == 0
    text = "%d of %d in, slowest %.0f ms" % (s["logged_in"], s["rooms"], slowest)
    if slowest >= RETRY_MS:
        text += ", %s SYN retransmitted" % ("none" if syn == 0 else syn)
    return all_in and no_retry, text


def targets(runs, scales, columns):
    rows = []

    def row(name, check):
        cells = []
        for key in columns:
            r = runs.get(key)
            if r is None:
                cells.append("not measured")
                continue
            cells.append(check(r, key))
        rows.append("| %s | %s |" % (name, " | ".join(cells)))

    def rt(r, client):
        return r["round_trip"][client]

    row("round trip p50 ≤ libmosquitto QoS 1 p50",
        lambda r, k: yes(rt(r, "library")["p50_us"] <= rt(r, "mosquitto")["p50_us"],
                         "%s vs %s" % (us(rt(r, "library")["p50_us"]), us(rt(r, "mosquitto")["p50_us"]))))
    row("round trip p50 ≤ 3 × raw TCP",
        lambda r, k: yes(rt(r, "library")["p50_us"] <= 3 * rt(r, "raw")["p50_us"],
                         "%.2f ×" % (rt(r, "library")["p50_us"] / rt(r, "raw")["p50_us"])))
    row("client CPU per round trip ≤ libmosquitto's",
        lambda r, k: yes(rt(r, "library")["cpu_us_per_msg"] <= rt(r, "mosquitto")["cpu_us_per_msg"],
                         "%.1f vs %.1f µs" % (rt(r, "library")["cpu_us_per_msg"],
                                              rt(r, "mosquitto")["cpu_us_per_msg"])))
    row("pipelined acked messages/s, one room ≥ libmosquitto's single-thread loop",
        lambda r, k: yes(r["pipelined"]["library"]["per_second"] >= r["pipelined"]["mosquitto"]["per_second"],
                         "%s vs %s" % (rate(r["pipelined"]["library"]["per_second"]),
                                       rate(r["pipelined"]["mosquitto"]["per_second"]))))
    row("idle CPU, %d rooms entered ≤ %.1f %% of one core" % (50, IDLE_TARGET_PERCENT),
        lambda r, k: yes(r["idle"]["cpu_percent"] <= IDLE_TARGET_PERCENT,
                         "%.3f %%" % r["idle"]["cpu_percent"]))
    cells = []
    for key in columns:
        ok, text = scale_verdict(scales.get(key))
        cells.append(yes(ok, text) if scales.get(key) else "not run")
    rows.append("| 200 rooms entering at once: all logged in, no connect waiting for a TCP retry | %s |"
                % " | ".join(cells))
    return rows


def figure_rows(r, lv, scale):
    """The figures of one process; `lv` names its log level (and more)."""
    rows = []
    rt = r["round_trip"]
    lib, raw, mq = rt["library"], rt["raw"], rt["mosquitto"]

    def latency_cell(s):
        return "%s (%s; %s)" % (us(s["p50_us"]), spread_us(s["round_p50_us"]), cpu(s["cpu_us_per_msg"]))

    rows.append("| round trip p50, %s | %s | %s | %s | library/raw %.2f, library/mosquitto %.2f |" % (
        lv, latency_cell(lib), latency_cell(raw), latency_cell(mq),
        lib["p50_us"] / raw["p50_us"], lib["p50_us"] / mq["p50_us"]))
    rows.append("| round trip p99, %s | %s | %s | %s | |" % (
        lv, us(lib["p99_us"]), us(raw["p99_us"]), us(mq["p99_us"])))

    def rate_cell(s):
        return "%s (%s; %s)" % (rate(s["per_second"]), spread_rate(s["round_per_second"]),
                                cpu(s["cpu_us_per_msg"]))

    p = r["pipelined"]
    rows.append("| pipelined, one room, window %d, %s | %s | %s | %s (single-thread loop) | library/mosquitto %.2f, library/raw %.2f |" % (
        r["window"], lv, rate_cell(p["library"]), rate_cell(p["raw"]), rate_cell(p["mosquitto"]),
        p["library"]["per_second"] / p["mosquitto"]["per_second"],
        p["library"]["per_second"] / p["raw"]["per_second"]))
    if "ten_rooms" in r:
        t = r["ten_rooms"]
        rows.append("| pipelined, ten rooms / links / clients, window %d each, %s | %s | %s | %s (one thread, ten clients) | library/mosquitto %.2f, library/raw %.2f |" % (
            r["window"], lv, rate_cell(t["library"]), rate_cell(t["raw"]), rate_cell(t["mosquitto"]),
            t["library"]["per_second"] / t["mosquitto"]["per_second"],
            t["library"]["per_second"] / t["raw"]["per_second"]))
    if "received" in r:
        v = r["received"]
        rows.append("| received, the server pushing without pause, %s | %s (%s) | | | %s of %s messages reached the receive callback |" % (
            lv, rate(v["per_second"]), cpu(v["cpu_us_per_msg"]), format(v["received"], ","),
            format(v["sent"], ",")))
    i = r["idle"]
    rows.append("| idle, %d rooms entered, %s | %.3f %% of one core (%.1f ms CPU over %.0f s) | | | |" % (
        i["rooms"], lv, i["cpu_percent"], i["cpu_us"] / 1000.0, i["seconds"]))
    if "enter" in r:
        e = r["enter"]
        rows.append("| enter to step 5, %d rooms one after another, %s | p50 %s, max %s (CPU %.0f µs per enter) | | | |" % (
            e["rooms"], lv, us(e["p50_us"]), us(e["max_us"]), e["cpu_us_per_enter"]))
    if scale is not None:
        ok, text = scale_verdict(scale)
        tcp = scale["tcp"]
        tcp_text = ("SYN retransmits %d, listen overflows %d, drops %d over the check (whole machine)" % tuple(tcp)
                    if tcp else "")
        moved = "; its server not moved to the peers' CPUs" if scale["not_moved"] else ""
        rows.append("| 200 rooms entering at once, %s | %s; all in after %s ms, p50 %s ms | | | %s%s |" % (
            lv, text, "%.0f" % scale["all_ms"] if scale["all_ms"] is not None else "?",
            "%.0f" % scale["p50_ms"] if scale["p50_ms"] is not None else "?", tcp_text, moved))
    if r.get("acks") != r.get("sent"):
        rows.append("| acknowledgements, %s | %s of %s messages sent | | | each should be acknowledged once |" % (
            lv, format(r.get("acks", 0), ","), format(r.get("sent", 0), ",")))
    if r.get("acks_failed"):
        rows.append("| acknowledgements not 200, %s | %d (%s) | | | |" % (lv, r["acks_failed"], r["acks_failed_codes"]))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--date", required=True)
    ap.add_argument("--machine", required=True)
    ap.add_argument("--load", default="")
    ap.add_argument("--cores", type=int, default=0)
    ap.add_argument("--peer-cpus", default="")
    ap.add_argument("--broker", default="")
    ap.add_argument("--before", default="")
    ap.add_argument("--before-label", default="")
    ap.add_argument("--commit", default="")
    a = ap.parse_args()
    d = a.folder

    runs, scales, failed = {}, {}, []
    for key, _ in CONFIGS:
        for level in LEVELS:
            name = "%s_%d" % (key, level)
            r = load_json(d, name)
            if r is not None:
                runs[(key, level)] = r
            elif os.path.exists(os.path.join(d, name + ".err")):
                failed.append("%s: %s" % (name, why_failed(d, name)))
            s = load_scale(d, "scale_" + name)
            if s is not None:
                scales[(key, level)] = s
    columns = [(k, l) for k, _ in CONFIGS for l in LEVELS if (k, l) in runs or (k, l) in scales]
    label = dict(CONFIGS)
    any_run = next(iter(runs.values()), {})

    out = []
    w = out.append
    w("## Messaging")
    w("")
    w("Written by `scripts/bench.sh` (the Messaging part; alone: `BENCH_MESSAGING_ONLY=1")
    w("scripts/bench.sh`) from one run on %s%s:" % (a.date, ", at commit %s" % a.commit if a.commit else ""))
    w("%s." % a.machine)
    w("The machine is shared with other work; its load average (1, 5, 15 minutes) just")
    w("before the run was %s." % a.load)
    w("")
    w("How it is measured (`vel_messaging_bench`, one process per configuration and log level):")
    w("")
    w("- Three clients in the same process, driven alike: the application thread sends, then")
    w("  waits on a condition variable that the thread receiving the answer notifies (the")
    w("  library's room thread in the acknowledgement callback; libmosquitto's network thread,")
    w("  `mosquitto_loop_start`, in the publish callback; the raw client's reader thread). A")
    w("  round trip is stamped on the application thread, before the send and after the wake-up.")
    if any_run:
        w("- library: `vel_chatroom_send_msg` to the acknowledgement callback through the shared")
        w("  library's C interface against `vel_link_server` on loopback, 100 bytes of text")
        w("  (`msg_attach`); %d bytes up and %d down on the wire per message (counted through a relay)." % (
            any_run["request_bytes"], any_run["answer_bytes"]))
        w("- raw TCP: frames of those sizes to `vel_raw_echo`, a process of its own that answers")
        w("  each request frame with an answer frame: loopback TCP and the same hand-over between")
        w("  threads, no protocol.")
        w("- libmosquitto %s (Debian's) publishing the library's message text at QoS 1 to a" % any_run["libmosquitto"])
        w("  mosquitto %s broker of its own (no persistence; `set_tcp_nodelay true`, as" % a.broker)
        w("  `vel_link_server` sets `TCP_NODELAY`); round trip to the PUBACK.")
        w("- Rounds: %d, each 1/%d of every client's messages, the order of the clients turned by" % (
            any_run["rounds"], any_run["rounds"]))
        w("  one each round; p50 and p99 over all rounds, and beside each the lowest and highest")
        w("  round's figure.")
        w("- Pipelined: at most %d messages unanswered per link. The library and raw TCP: the" % any_run["window"])
        w("  application thread sends while fewer are unanswered, then waits (as above) until half")
        w("  are answered. libmosquitto's anchor is its single-thread loop: one thread publishes and")
        w("  runs `mosquitto_loop_read`, `_write` and `_misc` on the socket, no network thread,")
        w("  topping the window up after every turn.")
    w("- CPU: the client process's user + system time (`getrusage`, every thread of it) over")
    w("  each client's turns, divided by its messages. The peers' CPU is not in it.")
    if a.peer_cpus:
        w("- Configurations: unpinned (no process pinned, %d CPUs); one core: the client under" % a.cores)
        w("  `taskset -c 0`; two cores: `taskset -c 0,1`. Confined, the link server, the broker and")
        w("  the echo all run on CPUs %s." % a.peer_cpus)
    else:
        w("- Only unpinned: the confined runs need 4 CPUs or more (this machine has %d)." % a.cores)
    w("- Log level: the enter request's (the process's first enter sets the library's log); a")
    w("  process per level, the baselines measured again beside each.")
    w("- Idle: 50 rooms entered one after another, each alone in its server room (the enter")
    w("  figure), 2 s to settle, then the client's CPU over the seconds shown.")
    w("- 200 rooms at once: `vel_scale_bench --rooms 200` (every `vel_chatroom_enter` in a row")
    w("  against its own reference server), pinned as the client; confined, its server is moved")
    w("  to the peers' CPUs while the requests are minted. A connect that waited for a TCP retry")
    w("  (the first SYN retransmission comes after 1 s) would take that room's enter past 1 s.")
    if failed:
        w("")
        w("Runs that failed: %s." % "; ".join(failed))
    w("")

    w("### Targets")
    w("")
    heads = ["%s, level %d" % (label[k], l) for k, l in columns]
    w("| target | %s |" % " | ".join(heads))
    w("|---|%s" % ("---|" * len(columns)))
    for line in targets(runs, scales, columns):
        w(line)
    w("")

    header = ["| figure | library | raw TCP | libmosquitto | notes |", "|---|---|---|---|---|"]
    for key, title in CONFIGS:
        levels = [l for l in LEVELS if (key, l) in runs]
        if not levels:
            continue
        w("### %s%s" % (title[0].upper() + title[1:], "" if key == "unpinned" else " (client; same run)"))
        w("")
        out.extend(header)
        for level in levels:
            out.extend(figure_rows(runs[(key, level)], "log level %d" % level, scales.get((key, level))))
        w("")

    before = {k: load_json(d, "before_%s_3" % k) for k, _ in CONFIGS}
    if a.before and any(before.values()):
        w("### The earlier library (same run)")
        w("")
        w("This build's `vel_messaging_bench`, link server and peers on the shared library of %s," % (
            a.before_label or "`%s`" % a.before))
        w("log level 3.")
        w("")
        out.extend(header)
        for key, title in CONFIGS:
            if before[key]:
                out.extend(figure_rows(before[key], "%s, log level 3" % title, None))
        w("")

    def micro(name):
        try:
            with open(os.path.join(d, name), encoding="utf-8") as f:
                return f.read().rstrip("\n")
        except OSError:
            return ""

    w("### Codec micro-benchmarks (same run)")
    w("")
    w("| benchmark | time | throughput |")
    w("|---|---|---|")
    w(micro("codec.md"))
    w("")
    w("### A log line (same run)")
    w("")
    w("A progress line (level 5) from a new call site each time, with the log threshold at 5")
    w("(formatted and written to the log file) and at 3 (filtered out); and one call site")
    w("repeated (past its 20 lines a second, counted and not written).")
    w("")
    w("| benchmark | time | |")
    w("|---|---|---|")
    w(micro("log.md"))
    print("\n".join(out))


if __name__ == "__main__":
    main()
