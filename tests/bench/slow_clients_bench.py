#!/usr/bin/env python3
"""The console's requests while slow clients wait: the real service holds 2,000 idle
connections and 30 that send a request one byte every second, and the console's own
requests (its page, state, jobs, clips) are timed meanwhile. The goal is every request
answered within 100 ms. Results are printed and written to
build/artifacts/slow-clients-bench.json.

Run with Debian's interpreter (/usr/bin/python3), which has the service's HTTP library.
"""

import argparse
import json
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "service"))

import support  # noqa: E402

GOAL_S = 0.100
PATHS = ["/", "/api/state", "/api/jobs", "/api/clips"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--trickling", type=int, default=30)
    parser.add_argument("--seconds", type=float, default=20.0, help="how long the console is timed")
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "artifacts" / "slow-clients-bench.json")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="quenmar-slow-bench-"))
    service = support.Service(work / "data").start()
    try:
        quiet = support.timed_requests(service, PATHS, rounds=25)
        times = []
        with support.SlowClients(service.port, idle=args.idle, trickling=args.trickling, interval=1.0) as load:
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                times += support.timed_requests(service, PATHS, rounds=1)
                time.sleep(0.05)
            sent = load.sent
    finally:
        service.kill()
        shutil.rmtree(work, ignore_errors=True)

    def summary(values):
        ordered = sorted(values)
        return {"requests": len(values), "median_ms": statistics.median(values) * 1000,
                "p99_ms": ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] * 1000,
                "max_ms": max(values) * 1000}

    result = {"idle": args.idle, "trickling": args.trickling, "bytes_trickled": sent,
              "quiet": summary(quiet), "loaded": summary(times),
              "within_goal": max(times) <= GOAL_S, "goal_ms": GOAL_S * 1000}
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(result, indent=1) + "\n")
    loaded = result["loaded"]
    print(f"slow clients: {args.idle} idle + {args.trickling} trickling; console requests median "
          f"{loaded['median_ms']:.1f} ms, p99 {loaded['p99_ms']:.1f} ms, max {loaded['max_ms']:.1f} ms "
          f"(quiet: median {result['quiet']['median_ms']:.1f} ms); goal {GOAL_S * 1000:.0f} ms: "
          f"{'met' if result['within_goal'] else 'MISSED'}")


if __name__ == "__main__":
    main()
