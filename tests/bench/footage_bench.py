#!/usr/bin/python3
"""Footage work of the console service: offload throughput against `cp`, and probe,
thumbnail and proxy time per clip.

Offload and `cp` copy the same files on the same disk in the same run, in turns,
each from a source whose cached pages were dropped first. The turns come in another
order each round, shuffled the same way from run to run: on a virtual disk a run
leaves the disk slower for the one after it for a while, and a fixed order (or one
merely rotated, where each turn keeps the one before it) would hand that cost to the
same side every time. The offload hashes the source as it reads it (xxh128, the default), puts
each copy on the disk and reads it back from there to hash it again; `cp` is timed to
the point where its copy is on the disk too (`sync` of the copy's file system: one
flush of the disk, the cheapest way there; run the bench on a machine that is otherwise
quiet). An offload to two or three destinations is set against `cp` to the same
destinations one after the other.

The offload reads every byte twice, once from the card and once back from the drive,
where `cp` reads it once; on a disk whose reads and writes share one bandwidth that
second read is what one destination costs. So the offload to one destination is also
set against what proves as much by hand: `cp`, then the copy read back from the disk
and hashed; and the disk's own ceiling is measured: the reads and writes of `cp` against
those of the offload, each stream past the cache, all at once. A card in memory,
read apart from the disk as a card reader of its own would be, leaves the drive
only its writes under `cp`, and its writes and reads back under the offload.

The same offload between two memory-backed folders (no disk: hashing and the engine's
own work are all that is left) is set against `cp` there, with the processor time per
GB. Results are printed and written to build/artifacts/footage-bench.json.
"""

import argparse
import json
import mmap
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "pipeline"))

from station import copier, hashlist, jobs, media, offload, store  # noqa: E402

# Offload throughput against cp: one destination; two or three against cp to each in
# turn; memory to memory.
TARGETS = {"offload_1": 1.00, "offload_2": 1.20, "offload_3": 1.20, "memory": 0.50}


def make_source(folder, total_mb, files):
    """Files of incompressible data, `total_mb` in all."""
    folder.mkdir(parents=True)
    block = os.urandom(1024 * 1024)
    per_file = max(1, total_mb // files)
    for i in range(files):
        with open(folder / f"C{i:03d}.mov", "wb") as out:
            for j in range(per_file):
                out.write(block[j % 7:] + block[:j % 7])
    return sum(p.stat().st_size for p in folder.iterdir())


def files_in(folder):
    return [os.path.join(root, name) for root, _dirs, files in os.walk(folder) for name in files]


def drop_cached(folder):
    for path in files_in(folder):
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def time_cp(source, dests, read_back=False):
    """`cp` of the source to each destination in turn, each copy synced; with
    `read_back`, each copy is then read back from the disk and hashed."""
    drop_cached(source)
    start = time.monotonic()
    for dest in dests:
        subprocess.run(["cp", "-r", str(source), str(dest)], check=True)
        subprocess.run(["sync", "-f", str(dest)], check=True)
        if read_back:
            for path in files_in(dest):
                copier.hash_file(path, "xxh128")
    return time.monotonic() - start


def time_offload(source, dests, db):
    drop_cached(source)
    s = store.Store(str(db))
    src, roots = offload.plan(str(source), [str(d) for d in dests])
    offload_id = offload.create(s, src, roots, "xxh128", [])
    job = jobs.Job(id=offload_id, kind="offload", title="bench")
    start = time.monotonic()
    offload.run(s, job, offload_id, hashlist.Creator("bench", "0"))
    return time.monotonic() - start


def cpu_seconds(who):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def clean(*folders):
    for f in folders:
        shutil.rmtree(f, ignore_errors=True)


def bench_offload(work, apart, total_mb, files, rounds):
    """`apart` is a memory-backed folder: a card there is read past the disk, as from a
    card reader of its own, so that only the destination's writes and reads share it."""
    source = work / "card" / "A001"
    size = make_source(source, total_mb, files)
    card_apart = apart / "card" / "A001"
    make_source(card_apart, total_mb, files)
    db = work / "bench.db"
    store.prove_database(str(db))
    dests = [work / "d1", work / "d2", work / "d3"]
    turns = {
        "cp": lambda: time_cp(source, [d / "A001" for d in dests[:1]]),
        "cp_card_apart": lambda: time_cp(card_apart, [d / "A001" for d in dests[:1]]),
        "offload_1_card_apart": lambda: time_offload(card_apart, dests[:1], db),
        "cp_read_back": lambda: time_cp(source, [d / "A001" for d in dests[:1]], read_back=True),
        "cp_2": lambda: time_cp(source, [d / "A001" for d in dests[:2]]),
        "cp_3": lambda: time_cp(source, [d / "A001" for d in dests[:3]]),
        "offload_1": lambda: time_offload(source, dests[:1], db),
        "offload_2": lambda: time_offload(source, dests[:2], db),
        "offload_3": lambda: time_offload(source, dests[:3], db),
    }
    results = {"bytes": size, "files": files, **{name: [] for name in turns}}
    for round_number in range(rounds):
        order = list(turns)
        random.Random(round_number).shuffle(order)
        for name in order:
            clean(*dests)
            for d in dests:
                d.mkdir()
            # The last turn's copies are gone from the disk before this turn starts: on
            # a file system that tells the disk what it freed, that telling otherwise
            # lands on whichever turn comes next.
            subprocess.run(["sync", "-f", str(work)], check=True)
            results[name].append(size / turns[name]())
    clean(*dests)
    return results


DIRECT_BLOCK = 4 * 1024 * 1024


def direct_stream(path, size, write):
    """Reads or writes `size` bytes of `path` past the cache, as the disk itself serves them."""
    fd = os.open(path, os.O_DIRECT | (os.O_WRONLY | os.O_CREAT | os.O_TRUNC if write else os.O_RDONLY), 0o644)
    try:
        block = mmap.mmap(-1, DIRECT_BLOCK)  # page-aligned, as reads and writes past the cache need
        block.write(os.urandom(DIRECT_BLOCK))
        done = 0
        while done < size:
            n = os.pwritev(fd, [block], done) if write else os.preadv(fd, [block], done)
            if n <= 0:
                break
            done += n
        if write:
            os.fsync(fd)
    finally:
        os.close(fd)


def bench_disk_ceiling(work, total_mb, rounds):
    """What the disk allows: the reads and writes of `cp` (the card read while the copy is
    written) against those of an offload to one destination (the card read, the copy
    written and the copy read back, all at once), each stream past the cache. An offload
    held back by the disk alone gets at most the ratio of the two times."""
    size = total_mb * 1024 * 1024
    card, copy, out = work / "disk-card", work / "disk-copy", work / "disk-out"
    for path in (card, copy):
        direct_stream(path, size, write=True)

    def streams(reads):
        threads = [threading.Thread(target=direct_stream, args=(path, size, False)) for path in reads]
        threads.append(threading.Thread(target=direct_stream, args=(out, size, True)))
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.monotonic() - start
        out.unlink()
        subprocess.run(["sync", "-f", str(work)], check=True)
        return seconds

    results = {"cp": [], "offload_1": []}
    for round_number in range(rounds):
        for name in (("cp", "offload_1") if round_number % 2 == 0 else ("offload_1", "cp")):
            results[name].append(streams([card] if name == "cp" else [card, copy]))
    for path in (card, copy):
        path.unlink(missing_ok=True)
    return {name: [size / s for s in values] for name, values in results.items()}


def memory_folder():
    return Path("/dev/shm") if Path("/dev/shm").is_dir() else Path(tempfile.gettempdir())


def bench_memory(total_mb, files, rounds):
    """Offload and cp between two folders in memory, with the processor time of each."""
    base = memory_folder()
    work = Path(tempfile.mkdtemp(prefix="footage-bench-memory-", dir=base))
    try:
        source = work / "card" / "A001"
        size = make_source(source, total_mb, files)
        db = work / "bench.db"
        store.prove_database(str(db))
        dest = work / "d1"
        results = {"bytes": size, "folder": str(base), "cp": [], "offload": [], "cp_cpu_s_per_gb": [],
                   "offload_cpu_s_per_gb": []}
        for round_number in range(rounds):
            for name in (("cp", "offload") if round_number % 2 == 0 else ("offload", "cp")):
                clean(dest)
                dest.mkdir()
                who = resource.RUSAGE_CHILDREN if name == "cp" else resource.RUSAGE_SELF
                cpu = cpu_seconds(who)
                seconds = time_cp(source, [dest / "A001"]) if name == "cp" else time_offload(source, [dest], db)
                results[name].append(size / seconds)
                results[f"{name}_cpu_s_per_gb"].append((cpu_seconds(who) - cpu) / (size / 1e9))
        return results
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bench_media(work, clips):
    folder = work / "media"
    folder.mkdir()
    sources = []
    for i in range(clips):
        path = folder / f"M{i:03d}.mov"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=25", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                        "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                        "-timecode", "01:00:00:00", str(path)], check=True)
        sources.append(path)
    probe_thumb, proxy = [], []
    for path in sources:
        start = time.monotonic()
        info = media.probe(str(path))
        media.make_thumbnail(str(path), str(folder / (path.stem + ".jpg")), info["duration"])
        probe_thumb.append(time.monotonic() - start)
        start = time.monotonic()
        media.make_proxy(str(path), str(folder / (path.stem + ".proxy.mp4")))
        proxy.append(time.monotonic() - start)
    return {"clip": "10 s 1920x1080 H.264 with AAC", "probe_thumbnail_s": probe_thumb, "proxy_s": proxy}


def spread(values, scale=1.0):
    values = [v * scale for v in values]
    return f"median {statistics.median(values):.1f} (range {min(values):.1f}–{max(values):.1f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=512, help="size of the offloaded folder")
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=6,
                        help="rounds of every turn")
    parser.add_argument("--clips", type=int, default=3)
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "artifacts" / "footage-bench.json")
    args = parser.parse_args()

    # On the same disk as the build, not in a memory-backed temporary folder.
    args.out.parent.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="footage-bench-", dir=args.out.parent.parent))
    apart = Path(tempfile.mkdtemp(prefix="footage-bench-card-", dir=memory_folder()))
    try:
        copies = bench_offload(work, apart, args.megabytes, args.files, args.rounds)
        disk = bench_disk_ceiling(work, args.megabytes, args.rounds)
        memory = bench_memory(args.megabytes, args.files, args.rounds)
        clips = bench_media(work, args.clips)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(apart, ignore_errors=True)

    med = {name: statistics.median(values) for name, values in copies.items() if isinstance(values, list)}
    ratios = {"offload_1": med["offload_1"] / med["cp"], "offload_1_read_back": med["offload_1"] / med["cp_read_back"],
              "offload_1_card_apart": med["offload_1_card_apart"] / med["cp_card_apart"],
              "offload_2": med["offload_2"] / med["cp_2"], "offload_3": med["offload_3"] / med["cp_3"],
              "memory": statistics.median(memory["offload"]) / statistics.median(memory["cp"])}
    ratios["disk_ceiling_1"] = statistics.median(disk["offload_1"]) / statistics.median(disk["cp"])
    report = {"offload": copies, "disk_ceiling": disk, "memory": memory, "media": clips, "ratios": ratios, "targets": TARGETS}
    args.out.write_text(json.dumps(report, indent=2) + "\n")
    mb = 1 / 1e6

    def verdict(name):
        met = "met" if ratios[name] >= TARGETS[name] else "NOT met"
        return f"{ratios[name]:.0%} (target ≥ {TARGETS[name]:.0%}: {met})"

    print(f"footage bench: {copies['bytes'] / 1e6:.0f} MB in {copies['files']} files, {args.rounds} rounds, xxh128")
    print(f"  cp -r + sync               {spread(copies['cp'], mb)} MB/s")
    print(f"  offload, 1 destination     {spread(copies['offload_1'], mb)} MB/s  = {verdict('offload_1')} of cp")
    print(f"  disk alone: cp's streams   {spread(disk['cp'], mb)} MB/s  (past the cache, all at once)")
    print(f"  disk alone: an offload's   {spread(disk['offload_1'], mb)} MB/s  = the disk allows an offload "
          f"at most {ratios['disk_ceiling_1']:.0%} of cp")
    print(f"  card read apart: cp        {spread(copies['cp_card_apart'], mb)} MB/s  (card in memory, copy on the disk)")
    print(f"  card read apart: offload   {spread(copies['offload_1_card_apart'], mb)} MB/s  = "
          f"{ratios['offload_1_card_apart']:.0%} of cp: the drive's own read-back")
    print(f"  cp, then read back         {spread(copies['cp_read_back'], mb)} MB/s")
    print(f"  offload, 1 destination     = {ratios['offload_1_read_back']:.0%} of cp, then read back")
    print(f"  cp to 2, one after other   {spread(copies['cp_2'], mb)} MB/s of source")
    print(f"  offload, 2 destinations    {spread(copies['offload_2'], mb)} MB/s  = {verdict('offload_2')}")
    print(f"  cp to 3, one after other   {spread(copies['cp_3'], mb)} MB/s of source")
    print(f"  offload, 3 destinations    {spread(copies['offload_3'], mb)} MB/s  = {verdict('offload_3')}")
    print(f"  in memory ({memory['folder']}): cp {spread(memory['cp'], mb)} MB/s, "
          f"{spread(memory['cp_cpu_s_per_gb'])} CPU s/GB")
    print(f"  in memory: offload {spread(memory['offload'], mb)} MB/s = {verdict('memory')} of cp, "
          f"{spread(memory['offload_cpu_s_per_gb'])} CPU s/GB")
    print(f"  probe + thumbnail per clip {spread(clips['probe_thumbnail_s'])} s  ({clips['clip']})")
    print(f"  proxy per clip             {spread(clips['proxy_s'])} s")
    print(f"  report: {args.out}")


if __name__ == "__main__":
    main()
