#!/usr/bin/python3
"""The Library at a season's size: a generated library of 200,000 clips (two copies
each, marks, ratings, picks and notes on many), served by the real service; the first
page, searches, filters and orders timed over HTTP on loopback, p50 and p95, and the
service's resident memory. Results are printed and written to
build/artifacts/library-bench.json.

Goals: first page within 300 ms, every search, filter and order p95 within 50 ms, at most
200 MB resident.

Then the shared library on a PostgreSQL server of the bench's own: a station with
--shared-clips clips joins it (its library moves in), a second station joins and
receives them all; both times, and the second station's Library timed as above. A
station reads its Library from its own database in either case, so these timings
are those of a station whose records came from the shared library."""

import argparse
import json
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "pipeline"))
sys.path.insert(0, str(ROOT / "tests" / "service"))

import pg_cluster  # noqa: E402
import support  # noqa: E402
from station import digests, store  # noqa: E402

GOALS = {"first_page_ms": 300, "search_p95_ms": 50, "rss_mb": 200}
CAMERAS = ["Testcam Q1", "Testcam Q2", "Ranger R5", "Mini LF", "Venice Two", "Pocket Six"]
CODECS = ["prores", "h264", "hevc", "dnxhd", "mjpeg"]
WORDS = ["café", "nuit", "exterior", "intérieur", "plan", "séquence", "take", "wide", "close", "insert", "drone",
         "crème", "pluie", "soleil", "voiture", "porte", "escalier", "marché", "forêt", "rivière", "good", "hold"]


def generate(db, clips, seed=7):
    """A library of `clips` clips on cards of 100, each card offloaded to two shuttle drives
    and recorded as the offloads record it."""
    rng = random.Random(seed)
    store.prove_database(db)
    st = store.Store(db)
    with st.transaction() as conn:
        for card in range(clips // 100):
            day = 1 + card * 120 // max(1, clips // 100)
            reel = "%s%03d" % ("ABCD"[card % 4], card // 4 + 1)
            camera = CAMERAS[card % len(CAMERAS)]
            drives = ("SHUTTLE_%02d" % (card % 12), "Archive_Réserve")
            offload_id = offloaded(conn, card, reel, day, drives)
            for i in range(100):
                name = "%sC%03d_%06d.mov" % (reel, i + 1, card * 100 + i)
                note = " ".join(rng.sample(WORDS, 3)) if rng.random() < 0.3 else ""
                mark_in = rng.uniform(0, 10) if rng.random() < 0.4 else None
                cur = conn.execute(
                    "INSERT INTO clips (name, rel_path, source_path, source_name, kind, size, reel, camera, codec, "
                    "duration, mark_in, mark_out, rating, pick, note, media_state, added_at, project) "
                    "VALUES (?, ?, ?, ?, 'video', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'ready', ?, 'Season One')",
                    (name, "CLIPS/" + name, "/cards/%s/CLIPS/%s" % (reel, name), reel, rng.randrange(10**9), reel,
                     camera, rng.choice(CODECS), 30.0, mark_in, None if mark_in is None else mark_in + 5,
                     rng.choice((0, 0, 0, 1, 2, 3, 4, 5)), rng.choice(("none", "none", "select", "reject")), note,
                     "2026-%02d-%02dT%02d:%02d:00Z" % (1 + (day - 1) // 30, 1 + (day - 1) % 28, 8 + i // 10,
                                                        i % 60)))
                if note or mark_in is not None:
                    conn.execute("UPDATE clips SET marked_by = station, marked_at = added_at WHERE id = ?",
                                 (cur.lastrowid,))
                conn.execute("UPDATE clips SET offload_id = ? WHERE id = ?", (offload_id, cur.lastrowid))
                for drive in drives:
                    conn.execute("INSERT INTO copies (clip_id, path) VALUES (?, ?)",
                                 (cur.lastrowid, "/media/%s/Day%03d/%s/%s" % (drive, day, reel, name)))


def offloaded(conn, card, reel, day, drives):
    """The offload that brought a card of 100 clips and their 20 sidecar files in,
    proved on both drives; returns its id."""
    paths = ["CLIPS/%sC%03d_%06d.mov" % (reel, i + 1, card * 100 + i) for i in range(100)] + \
        ["CLIPS/%sC%03d.xml" % (reel, i + 1) for i in range(20)]
    offload_id = conn.execute(
        "INSERT INTO offloads (source_path, source_name, hash_format, state, files_total, files_done, "
        "finished_at) VALUES (?, ?, 'xxh128', 'done', ?, ?, '2026-01-01T00:00:00Z')",
        ("/cards/" + reel, reel, len(paths), len(paths))).lastrowid
    for position, drive in enumerate(drives):
        conn.execute("INSERT INTO offload_destinations (offload_id, position, root, folder, fs_id) "
                     "VALUES (?, ?, ?, ?, ?)", (offload_id, position, "/media/%s/Day%03d/%s" % (drive, day, reel),
                                                "/media/%s/Day%03d" % (drive, day), "uuid/" + drive))
    hashes = {p: digests.new("xxh128", p.encode()).hexdigest() for p in paths}
    conn.executemany("INSERT INTO offload_files (offload_id, rel_path, size, mtime_ns, hash, state) "
                     "VALUES (?, ?, 1, 1, ?, 'verified')", [(offload_id, p, hashes[p]) for p in paths])
    conn.executemany("INSERT INTO offload_copies (offload_id, position, rel_path, state, hash) "
                     "VALUES (?, ?, ?, 'verified', ?)",
                     [(offload_id, position, p, hashes[p]) for position in range(len(drives)) for p in paths])
    return offload_id


def timed(svc, path, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        svc.api("GET", path)
        times.append((time.perf_counter() - start) * 1000)
    return times


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def rss_mb(pid):
    fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines() if ":" in line)
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024


def measure(svc, runs):
    """p50 and p95 of each Library question over HTTP, and the service's memory."""
    page = "/api/clips?limit=100"
    results = {}
    rng = random.Random(3)
    queries = {
        "first_page": lambda: page,
        "next_page": lambda: page + "&after=" + svc.api("GET", page)["next"],
        "search_word": lambda: page + "&" + urlencode({"text": rng.choice(WORDS).upper()}),
        "search_prefix": lambda: page + "&" + urlencode({"text": rng.choice(("shut", "arch", "cafe", "rés", "b0"))}),
        "search_name": lambda: page + "&" + urlencode({"text": "C0%02d_%03d" % (rng.randrange(1, 100),
                                                                             rng.randrange(1000))}),
        "search_two_words": lambda: page + "&" + urlencode({"text": "%s %s" % tuple(rng.sample(WORDS, 2))}),
        "filter_camera": lambda: page + "&" + urlencode({"camera": rng.choice(CAMERAS)}),
        "filter_pick_rating": lambda: page + "&pick=select&rating=4",
        "filter_dates": lambda: page + "&from=2026-02-01&to=2026-02-07",
        "filter_search_sort": lambda: page + "&" + urlencode({"text": "shuttle", "codec": rng.choice(CODECS),
                                                              "sort": "rating"}),
        # A search that matches nearly every clip, narrowed by several filters, in
        # another order; and one narrowed to a week, newest first.
        "filter_broad_search_sort": lambda: page + "&" + urlencode({
            "text": rng.choice(("s", "arch", "season", "day0", "media")), "pick": "select", "rating": 4,
            "codec": rng.choice(CODECS), "sort": rng.choice(("name", "rating"))}),
        "filter_search_dates": lambda: page + "&" + urlencode({
            "text": rng.choice(("shuttle", "arch", "mov")), "from": "2026-02-01", "to": "2026-02-07"}),
        "sort_name": lambda: page + "&sort=name",
        "sort_rating": lambda: page + "&sort=rating",
        "filters_list": lambda: "/api/filters",
    }
    for name, make in queries.items():
        times = []
        for _ in range(runs):
            times += timed(svc, make(), 1)
        results[name] = {"p50_ms": round(statistics.median(times), 1), "p95_ms": round(percentile(times, 95), 1)}
    results["rss_mb"], results["rss_peak_mb"] = (round(v, 1) for v in rss_mb(svc.proc.pid))
    return results


def goals(results):
    # Searches, filters, orders and the next pages all answer within the search goal.
    queries = [k for k, v in results.items() if isinstance(v, dict) and "p95_ms" in v]
    return {
        "first_page": {"goal_ms": GOALS["first_page_ms"], "cold_ms": results["first_page_cold_ms"],
                       "met": results["first_page_cold_ms"] <= GOALS["first_page_ms"]},
        "search_p95": {"goal_ms": GOALS["search_p95_ms"], "worst_ms": max(results[k]["p95_ms"] for k in queries),
                       "worst": max(queries, key=lambda k: results[k]["p95_ms"]),
                       "met": all(results[k]["p95_ms"] <= GOALS["search_p95_ms"] for k in queries)},
        "memory": {"goal_mb": GOALS["rss_mb"], "peak_mb": results["rss_peak_mb"],
                   "met": results["rss_peak_mb"] <= GOALS["rss_mb"]},
    }


def shared_library(tmp, clips, runs):
    cluster = pg_cluster.Cluster()
    services = []
    try:
        one = tmp / "shared-one"
        generate(str(one / "vorlane.db"), clips, seed=11)
        for folder in (one, tmp / "shared-two"):
            svc = support.Service(folder).start(wait=False)
            svc.wait_ready(timeout=300)
            services.append(svc)
        first, second = services
        out = {"clips": clips}
        started = time.perf_counter()
        first.api("POST", "/api/settings", {"shared_library": cluster.address})
        wait(lambda: first.api("GET", "/api/state")["shared"]["waiting"] == 0
             and first.api("GET", "/api/state")["shared"]["state"] == "connected")
        out["move_in_s"] = round(time.perf_counter() - started, 1)
        started = time.perf_counter()
        second.api("POST", "/api/settings", {"shared_library": cluster.address})
        wait(lambda: second.api("GET", "/api/state")["counts"]["clips"] == clips)
        out["receive_all_s"] = round(time.perf_counter() - started, 1)
        # The second station's Library on its own: the first station, still taking
        # its own records back from the shared library, stops; the second tidies its
        # full-text index after so many clips came in at once (the time it takes is
        # reported; pages meanwhile are slower).
        first.kill()
        started = time.perf_counter()
        wait(lambda: index_segments(tmp / "shared-two" / "vorlane.db") == 1, timeout=600)
        out["tidy_s"] = round(time.perf_counter() - started, 1)
        out["first_page_cold_ms"] = round(timed(second, "/api/clips?limit=100", 1)[0], 1)
        out.update(measure(second, runs))
        out["goals"] = goals(out)
        return out
    finally:
        for svc in services:
            svc.kill()
        cluster.close()


def index_segments(db):
    """The number of segments in a station's full-text index, read beside the service."""
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return conn.execute("SELECT COUNT(DISTINCT segid) FROM clip_text_idx").fetchone()[0]
    finally:
        conn.close()


def wait(check, timeout=3600):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError("the shared library never caught up")
        time.sleep(0.5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clips", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--shared-clips", type=int, default=20_000)
    parser.add_argument("--artifacts", default=str(ROOT / "build" / "artifacts"))
    args = parser.parse_args()
    tmp = Path(tempfile.mkdtemp(prefix="quenmar-library-bench-"))
    svc = None
    try:
        data = tmp / "data"
        started = time.perf_counter()
        generate(str(data / "vorlane.db"), args.clips)
        generated_s = time.perf_counter() - started
        svc = support.Service(data).start(wait=False)
        svc.wait_ready(timeout=300)
        page = "/api/clips?limit=100"
        first = timed(svc, page, 1)[0]  # the Library opened on a service that has not read anything yet
        results = {"clips": args.clips, "generate_s": round(generated_s, 1), "first_page_cold_ms": round(first, 1)}
        results.update(measure(svc, args.runs))
        results["goals"] = goals(results)
        if args.shared_clips and pg_cluster.available():
            results["shared"] = shared_library(tmp, args.shared_clips, args.runs)
        text = json.dumps(results, indent=2)
        print(text)
        Path(args.artifacts).mkdir(parents=True, exist_ok=True)
        (Path(args.artifacts) / "library-bench.json").write_text(text + "\n")
    finally:
        if svc is not None:
            svc.kill()
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
