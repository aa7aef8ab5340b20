#!/usr/bin/env python3
"""The targets table of report.py: each target met or not from the figures;
with --bench PROGRAM also a short run of vel_messaging_bench rendered whole.
"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

BENCH = None  # vel_messaging_bench, from --bench

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402


def latency(p50, cpu):
    return {"p50_us": p50, "p99_us": 2 * p50, "round_p50_us": [p50], "cpu_us_per_msg": cpu, "messages": 10}


def throughput(per_second):
    return {"per_second": per_second, "round_per_second": [per_second], "cpu_us_per_msg": 10.0, "messages": 10}


# A run where the library meets every target by a margin.
GOOD_RUN = {
    "window": 64, "request_bytes": 122, "answer_bytes": 179, "sent": 10, "acks": 10,
    "round_trip": {"library": latency(90, 40), "raw": latency(60, 30), "mosquitto": latency(100, 50)},
    "pipelined": {"library": throughput(90000), "raw": throughput(150000), "mosquitto": throughput(80000)},
    "idle": {"rooms": 50, "seconds": 16, "cpu_us": 1000, "cpu_percent": 0.01},
}
GOOD_SCALE = {"logged_in": 200, "rooms": 200, "all_ms": 120.0, "max_ms": 90.0, "p50_ms": 60.0,
              "exit": 0, "moved": True, "not_moved": False, "tcp": [0, 0, 0]}


class TargetsTest(unittest.TestCase):
    def verdicts(self, run, scale):
        rows = report.targets({("one", 3): run}, {("one", 3): scale}, [("one", 3)])
        return [row.split(" | ")[-1].startswith("yes") for row in rows]

    def test_each_target_is_judged_on_its_own_figures(self):
        def rt(client, p50=None, cpu=None):
            def change(run, scale):
                if p50 is not None:
                    run["round_trip"][client]["p50_us"] = p50
                if cpu is not None:
                    run["round_trip"][client]["cpu_us_per_msg"] = cpu
            return change

        def set_path(value, *path):
            def change(run, scale):
                target = run if path[0] != "scale" else scale
                keys = path if path[0] != "scale" else path[1:]
                for key in keys[:-1]:
                    target = target[key]
                target[keys[-1]] = value
            return change

        cases = [
            # (what changes, the target that fails; None: all met)
            ("all met", lambda run, scale: None, None),
            ("slower than libmosquitto", rt("library", p50=101), 0),
            ("equal to libmosquitto is met", rt("library", p50=100), None),
            ("above 3 × raw", rt("raw", p50=29.9), 1),
            ("exactly 3 × raw is met", rt("raw", p50=30), None),
            ("more CPU than libmosquitto", rt("library", cpu=50.1), 2),
            ("pipelined below the single-thread loop", set_path(79999, "pipelined", "library", "per_second"), 3),
            ("idle above 0.2 %", set_path(0.21, "idle", "cpu_percent"), 4),
            ("a room not logged in", set_path(199, "scale", "logged_in"), 5),
            ("the scale program failed", set_path(1, "scale", "exit"), 5),
            ("a room past 1 s with SYNs retransmitted", lambda run, scale: scale.update(max_ms=1200.0, tcp=[3, 0, 0]), 5),
            ("a room past 1 s, no SYN retransmitted", lambda run, scale: scale.update(max_ms=1200.0, tcp=[0, 0, 0]), None),
        ]
        for name, change, failing in cases:
            with self.subTest(name):
                run, scale = copy.deepcopy(GOOD_RUN), copy.deepcopy(GOOD_SCALE)
                change(run, scale)
                expected = [i != failing for i in range(6)]
                self.assertEqual(self.verdicts(run, scale), expected)

    def test_missing_runs_are_named_not_judged(self):
        rows = report.targets({}, {}, [("two", 5)])
        self.assertEqual(len(rows), 6)
        for row in rows:
            self.assertRegex(row, r"\| not (measured|run) \|$")


@unittest.skipUnless("--bench" in sys.argv, "needs --bench PROGRAM")
class ShortRunTest(unittest.TestCase):
    def test_every_client_measured_and_every_message_acknowledged_once(self):
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, HOME=d, XDG_DATA_HOME=os.path.join(d, "data"))
            os.makedirs(env["XDG_DATA_HOME"])
            run = subprocess.run(
                [BENCH, "--work-dir", d, "--round-trips", "20", "--pipelined", "400", "--rounds", "2",
                 "--idle-rooms", "10", "--idle-seconds", "1", "--flood", "200", "--context"],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, check=False)
            self.assertEqual(run.returncode, 0, run.stderr.decode())
            figures = json.loads(run.stdout)
            self.assertEqual((figures["acks"], figures["acks_failed"]), (figures["sent"], 0))
            for measure, key in (("round_trip", "p50_us"), ("pipelined", "per_second"),
                                 ("ten_rooms", "per_second")):
                for client in ("library", "raw", "mosquitto"):
                    with self.subTest(measure=measure, client=client):
                        self.assertGreater(figures[measure][client][key], 0)
                        self.assertEqual(len(figures[measure][client]["round_p50_us" if key == "p50_us"
                                                                     else "round_per_second"]), 2)
            self.assertEqual(figures["received"]["received"], 200)
            with open(os.path.join(d, "unpinned_3.json"), "w") as f:
                f.write(run.stdout.decode())
            section = subprocess.run([sys.executable, report.__file__, d, "--date", "today",
                                      "--machine", "this machine"],
                                     stdout=subprocess.PIPE, check=True).stdout.decode()
            self.assertIn("| round trip p50 ≤ libmosquitto QoS 1 p50 | ", section)
            self.assertIn("| pipelined, ten rooms / links / clients", section)


if __name__ == "__main__":
    if "--bench" in sys.argv:
        at = sys.argv.index("--bench")
        BENCH = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    unittest.main()
