#!/usr/bin/env python3
"""Probing never waits behind encoding: 100 clips handed to the service's preview
pipeline at once, as an offload hands them over, are all probed
while their proxies are still being encoded. Prints how long the last probe took
from the hand-over, how many proxies were done by then, and the probe and proxy
time per clip. The target is every probe within 30 s on a two-core machine. Results
go to build/artifacts/probe-bench.json.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "pipeline"))

from station import jobs, store, workflows  # noqa: E402

TARGET_S = 30.0


class Station:
    def __init__(self, folder):
        self.data_dir = str(folder)
        db = folder / "bench.db"
        store.prove_database(str(db))
        self.store = store.Store(str(db))
        self.jobs = jobs.JobTable()

    def clip_media(self, clip_id, name):
        return os.path.join(self.data_dir, "media", str(int(clip_id)), name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clips", type=int, default=100)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "artifacts" / "probe-bench.json")
    args = parser.parse_args()
    args.out.parent.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="probe-bench-", dir=args.out.parent.parent))
    try:
        source = work / "source.mov"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc2=size={args.size}:rate=25", "-f", "lavfi", "-i", "sine=frequency=1000",
                        "-t", str(args.seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                        "-c:a", "aac", "-timecode", "01:00:00:00", str(source)], check=True)
        station = Station(work)
        ids = []
        with station.store.transaction() as conn:
            for n in range(args.clips):
                path = work / "drive" / f"A001C{n:03d}.mov"
                path.parent.mkdir(exist_ok=True)
                os.link(source, path)
                clip_id = conn.execute("INSERT INTO clips (name, source_path, source_name, kind) "
                                       "VALUES (?, ?, 'A001', 'video')", (path.name, str(path))).lastrowid
                conn.execute("INSERT INTO copies (clip_id, path) VALUES (?, ?)", (clip_id, str(path)))
                ids.append(clip_id)
        start = time.monotonic()
        for clip_id in ids:
            workflows.submit_media(station, clip_id)
        probed_at = {}
        while len(probed_at) < len(ids):
            for job in station.jobs.listing():
                if job["kind"] == "probe" and job["finished"] and job["ref"]["clip"] not in probed_at:
                    probed_at[job["ref"]["clip"]] = job["finished"]
            time.sleep(0.05)
        all_probed = time.monotonic() - start
        proxies_then = sum(1 for j in station.jobs.listing() if j["kind"] == "media" and j["state"] == "done")
        # Probes run one after another on their worker: the time between two finishes is one probe.
        finishes = sorted(probed_at.values())
        probe_times = [b - a for a, b in zip(finishes, finishes[1:])] or [all_probed]
        # The proxies still queued are not needed for the measure; a few are timed alone.
        station.jobs.shutdown()
        station.jobs = jobs.JobTable()
        proxy_times = []
        for clip_id in ids[:3]:
            t = time.monotonic()
            workflows.proxy_clip(station, jobs.Job(id=0, kind="media", title="bench"), clip_id)
            proxy_times.append(time.monotonic() - t)
        station.jobs.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report = {"clips": args.clips, "clip": f"{args.seconds} s {args.size} H.264 with AAC",
              "all_probed_s": all_probed, "proxies_done_by_then": proxies_then, "target_s": TARGET_S,
              "probe_s": probe_times, "proxy_s": proxy_times}
    args.out.write_text(json.dumps(report, indent=2) + "\n")
    print(f"probe bench: {args.clips} clips of {report['clip']}")
    print(f"  all probed after           {all_probed:.1f} s (target ≤ {TARGET_S:.0f} s: "
          f"{'met' if all_probed <= TARGET_S else 'NOT met'}), {proxies_then} proxies done by then")
    print(f"  probe per clip             median {statistics.median(probe_times):.2f} s "
          f"(with proxies encoding beside)")
    print(f"  proxy per clip             median {statistics.median(proxy_times):.1f} s")
    print(f"  report: {args.out}")


if __name__ == "__main__":
    main()
