#!/usr/bin/env python3
"""Quenmar beside what it is made of: the same console page in three programs, in turn.

    side_by_side.py --app build/Quenmar.app --bare build/tests/bench/quenmar_bare_webview
                    [--rounds 5] [--shell-runs 5] [--scales 1 2] [--artifacts build/artifacts]

On one virtual display, round after round (A B C A B C ..., one warm-up round, then the counted
rounds), each run with a fresh home, XDG directories and browser profile:

  A  quenmar   the real bundle with its real console service, started as a user starts it;
  B  bare      one bare WebKitGTK window of ours (bare_webview.cpp) on the same page;
  C  chromium  Debian's chromium in app mode on the same page, without network or GPU.

For B and C this script starts the same console service itself first and waits for its ready
token; that start is also timed, as "the service alone". Every program loads the page from a
service wrapped by bench_serve.py, which adds one script to the page that requests
/__bench/loaded at the load event; the time the service answers that request is the load time
for all three alike.

Per run: process start -> page load event; PSS of the program's whole process tree 3 s after
load (for Quenmar without its service, which is listed apart), and its private dirty memory,
which unlike PSS does not depend on what else runs on the machine; its process count; CPU seconds
of the tree from start to load + 3 s; CPU in the second from load + 2 s to load + 3 s; idle CPU
over the next 10 s. For Quenmar also: token written -> readiness accepted, seen through inotify
on the runtime directory. The report gives medians and ranges, the ratios A/B and A/C, the
targets, and a plot (PNG). Before all that it runs the shell-only measurements of
startup_bench.py on the same display, and puts them in the same report.

All of that runs once per window scale (1 and 2 by default: GDK_SCALE for the two WebKitGTK
programs, the device scale factor for Chromium) on a 3840x2400 display. Each program's page
reports its layout width in CSS pixels and its device pixel ratio with the load event; the report
lists them per scale beside the width a 1440-pixel window should give, so that a change that
makes the console lay out in device pixels (drawn at half its size on a HiDPI screen) shows.

Times are CLOCK_MONOTONIC. CPU is read from /proc every 100 ms while a run starts, so a process
that lives less than that may be missed. This is a measurement, not a test.
"""

import argparse
import contextlib
import ctypes
import io
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE))
import harness  # noqa: E402
import startup_bench  # noqa: E402

KINDS = ("quenmar", "bare", "chromium")
LABELS = {"quenmar": "A quenmar", "bare": "B bare WebKitGTK", "chromium": "C chromium --app"}
SETTLE = 3.0        # seconds after load before memory is read
IDLE = 10.0         # seconds of idle CPU after that
SAMPLE = 0.1        # CPU sampling interval while a run starts
LOAD_TIMEOUT = 60.0

CHROMIUM_FLAGS = [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-default-browser-check", "--password-store=basic",
]


# ---------------------------------------------------------------------------------------------
# Watching the ready file


class ReadyFileWatch:
    """Times when a ready file appears in a directory and when it is deleted, via inotify."""

    IN_CLOSE_WRITE, IN_MOVED_TO, IN_DELETE = 0x8, 0x80, 0x200

    def __init__(self, directory):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        mask = self.IN_CLOSE_WRITE | self.IN_MOVED_TO | self.IN_DELETE
        if self.libc.inotify_add_watch(self.fd, str(directory).encode(), mask) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {directory}")
        self.written = self.deleted = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.deleted is None:
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return
            now = time.monotonic()
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                offset += 16 + length
                if not name.startswith("service-ready-"):
                    continue
                if mask & (self.IN_CLOSE_WRITE | self.IN_MOVED_TO) and self.written is None:
                    self.written = now
                elif mask & self.IN_DELETE and self.deleted is None:
                    self.deleted = now

    def close(self):
        os.close(self.fd)


# ---------------------------------------------------------------------------------------------
# Process trees


def dirty_kib(pid):
    """Memory that this process has written and alone holds (private dirty pages and swap):
    unlike PSS, and unlike all private pages (a library mapped by no other process counts as
    private), it does not change with what else runs on the machine."""
    total = 0
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith(("Private_Dirty:", "Swap:")):
                total += int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return total


def process_kind(pid, root):
    """What a process of a tree is: "shell" for the program started, else its program name, and
    for Chromium's helpers their type (Chromium rewrites its command line into one string)."""
    if pid == root:
        return "shell"
    text = " ".join(harness.cmdline(pid))
    for word in text.split():
        if word.startswith("--type="):
            return "chromium " + word.split("=", 1)[1]
    return Path(text.split(" ", 1)[0]).name if text else "?"


def tree_of(root, exclude=()):
    pids = [root] + harness.descendants(root)
    return [pid for pid in pids if pid not in exclude]


def start_ticks(pid):
    stat = harness.process_stat(pid)
    return stat[2] if stat else None


class CpuLedger:
    """The CPU time of every process seen in a tree, kept after the process has gone."""

    def __init__(self):
        self.ticks = {}

    def sample(self, pids):
        for pid in pids:
            key = (pid, start_ticks(pid))
            used = startup_bench.cpu_ticks(pid)
            if key[1] is not None and used >= self.ticks.get(key, 0):
                self.ticks[key] = used

    def seconds(self):
        return sum(self.ticks.values()) / harness.clock_ticks()


def live_ticks(pids):
    return sum(startup_bench.cpu_ticks(pid) for pid in pids)


def stop_tree(process):
    tree = harness.descendants(process.pid) if process.poll() is None else []
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    harness.reap_orphans(tree, timeout=5)


# ---------------------------------------------------------------------------------------------
# One run


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loaded_at(log):
    return startup_bench.first(startup_bench.marks(log), "request", "/__bench/loaded")


def page_layout(log):
    """(CSS width, device pixel ratio) that the page reported with its load event."""
    for entry in startup_bench.marks(log):
        path = entry.get("path", "")
        if entry["kind"] == "request" and path.startswith("/__bench/loaded?"):
            query = urllib.parse.parse_qs(path.split("?", 1)[1])
            return int(query["width"][0]), float(query["ratio"][0])
    return None


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise RuntimeError(f"{what} (waited {timeout:.0f} s)")


def start_service(bundle, box, log):
    """The bench bundle's console service started as the shell starts it; returns the process,
    its port, and its start -> ready time."""
    port = free_port()
    token = f"bench-{os.getpid()}-{time.monotonic_ns()}"
    runtime = box.dir / "service-data" / "runtime"
    runtime.mkdir(parents=True)
    env = box.env(harness_display, test_root=None, extra={
        "QUENMAR_BENCH_LOG": str(log),
        "VORLANE_READY_FILE": str(runtime / f"service-ready-{token}.txt"),
        "VORLANE_READY_TOKEN": token,
        "VORLANE_DATA_DIR": str(runtime.parent),
        "VORLANE_APP_DATA_ROOT": str(runtime.parent),
        "VORLANE_CONFIG_DIR": str(runtime.parent / "config"),
        "VORLANE_PROFILE": "release",
        "PYTHONDONTWRITEBYTECODE": "1",
    })
    pipeline = bundle.path("pipeline")
    started = time.monotonic()
    service = subprocess.Popen(
        [str(bundle.path("python3")), str(pipeline / "serve.py"), "--port", str(port),
         "--db", str(runtime.parent / "vorlane.db")],
        cwd=pipeline, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=open(box.dir / "service-stderr.txt", "wb"))
    ready = wait_for(lambda: startup_bench.first(startup_bench.marks(log), "token_written"),
                     30, "the console service never wrote its ready token")
    return service, port, ready - started


def one_run(kind, index, bundle, bare, work, scale=1, full=True):
    box = harness.Sandbox(work, f"{kind}-{index:02d}-scale-{scale}")
    log = box.dir / "bench-marks.jsonl"
    result = {"kind": kind}
    service = watch = None
    if kind == "quenmar":
        env = box.env(harness_display, test_root=None,
                      extra={"QUENMAR_BENCH_LOG": str(log), "GDK_SCALE": str(scale)})
        # The shell creates this directory itself; made first so that it can be watched.
        runtime = box.xdg_data / "com.vorlane.shell" / "runtime"
        runtime.mkdir(parents=True)
        watch = ReadyFileWatch(runtime)
        argv = [str(bundle.exe)]
    else:
        service, port, result["service_ready"] = start_service(bundle, box, log)
        env = box.env(harness_display, test_root=None, extra={"GDK_SCALE": str(scale)})
        url = f"http://127.0.0.1:{port}/"
        if kind == "bare":
            argv = [str(bare), url]
        else:
            argv = ["chromium", *CHROMIUM_FLAGS, f"--force-device-scale-factor={scale}",
                    f"--user-data-dir={box.dir / 'profile'}", f"--app={url}"]
    ledger = CpuLedger()
    started = time.monotonic()
    process = subprocess.Popen(argv, env=env, cwd=box.dir, stdin=subprocess.DEVNULL,
                               stdout=open(box.dir / "stdout.txt", "wb"),
                               stderr=open(box.dir / "stderr.txt", "wb"))
    try:
        services = set()

        def tree():
            pids = tree_of(process.pid)
            if kind == "quenmar":
                services.update(pid for pid in pids
                                if any(a.endswith("serve.py") for a in harness.cmdline(pid)))
            return [pid for pid in pids if pid not in services]

        deadline = started + LOAD_TIMEOUT
        loaded = None
        while loaded is None:
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError(f"{kind}: the console page never loaded; see {box.dir}")
            ledger.sample(tree())
            loaded = loaded_at(log)
            time.sleep(SAMPLE if loaded is None else 0)
        result["load"] = loaded - started
        result["layout"] = page_layout(log)
        if watch:
            if watch.written and watch.deleted:
                result["accept"] = watch.deleted - watch.written
            service_started = startup_bench.first(startup_bench.marks(log), "started")
            token = startup_bench.first(startup_bench.marks(log), "token_written")
            if watch.deleted:
                result["accepted_to_load"] = loaded - watch.deleted
            if token and service_started:
                result["service_in_shell"] = token - service_started
        if not full:
            return result
        while time.monotonic() < loaded + SETTLE - 1.0:
            ledger.sample(tree())
            time.sleep(SAMPLE)
        pids = tree()
        before_settle = live_ticks(pids)
        time.sleep(max(0.0, loaded + SETTLE - time.monotonic()))
        pids = tree()
        ledger.sample(pids)
        result["cpu_settle"] = (live_ticks(pids) - before_settle) / harness.clock_ticks()
        result["cpu_to_settle"] = ledger.seconds()
        result["processes"] = len(pids)
        result["pss"] = sum(startup_bench.pss_kib(pid) for pid in pids)
        result["dirty"] = sum(dirty_kib(pid) for pid in pids)
        result["pss_by_kind"], result["dirty_by_kind"], result["count_by_kind"] = {}, {}, {}
        for pid in pids:
            name = process_kind(pid, process.pid)
            result["count_by_kind"][name] = result["count_by_kind"].get(name, 0) + 1
            for key, measure in (("pss_by_kind", startup_bench.pss_kib), ("dirty_by_kind", dirty_kib)):
                result[key][name] = result[key].get(name, 0) + measure(pid)
        service_pids = list(services) if kind == "quenmar" else [service.pid]
        result["service_pss"] = sum(startup_bench.pss_kib(pid) for pid in service_pids)
        before_idle = {pid: startup_bench.cpu_ticks(pid) for pid in pids}
        time.sleep(IDLE)
        result["idle_by_kind"] = {}
        for pid, ticks in before_idle.items():
            name = process_kind(pid, process.pid)
            used = startup_bench.cpu_ticks(pid) - ticks
            result["idle_by_kind"][name] = result["idle_by_kind"].get(name, 0) + used
        result["idle_cpu"] = (sum(result["idle_by_kind"].values()) / harness.clock_ticks() / IDLE)
        return result
    finally:
        stop_tree(process)
        if service:
            stop_tree(service)
        if watch:
            watch.close()


# ---------------------------------------------------------------------------------------------
# Report


def values(results, kind, key):
    return [r[key] for r in results if r["kind"] == kind and r.get(key) is not None]


def spread(vals, scale=1.0, unit="", digits=0):
    if not vals:
        return "n/a"
    m, lo, hi = statistics.median(vals) * scale, min(vals) * scale, max(vals) * scale
    return f"{m:.{digits}f}{unit} [{lo:.{digits}f}-{hi:.{digits}f}]"


def median(results, kind, key):
    vals = values(results, kind, key)
    return statistics.median(vals) if vals else None


MEASURES = [
    # key, label, scale, unit, digits
    ("load", "start -> page load event", 1000, " ms", 0),
    ("pss", "PSS of the tree at load + 3 s", 1 / 1024, " MiB", 1),
    ("dirty", "private dirty memory at load + 3 s", 1 / 1024, " MiB", 1),
    ("processes", "processes in the tree", 1, "", 0),
    ("cpu_to_settle", "CPU from start to load + 3 s", 1, " s", 2),
    ("cpu_settle", "CPU from load + 2 s to load + 3 s", 1, " s", 2),
    ("idle_cpu", "idle CPU over the next 10 s", 100, " %", 2),
]


def report(results, rounds, out, scale=1):
    def p(line=""):
        print(line, file=out)

    p(f"Side by side at window scale {scale}: {rounds} counted rounds (A B C in turn, after one "
      "warm-up round); median [range]")
    p()
    # Every window is 1440 logical pixels wide: the page should lay out at about that many CSS
    # pixels (less a scroll bar) at a device pixel ratio equal to the scale.
    layouts = {kind: sorted({tuple(r["layout"]) for r in results
                             if r["kind"] == kind and r.get("layout")}) for kind in KINDS}
    p("Page layout (CSS width x device pixel ratio; a 1440-pixel window at scale "
      f"{scale} should give about 1440 x {scale}):")
    for kind in KINDS:
        shown = ", ".join(f"{w} x {r:g}" for w, r in layouts[kind]) or "-"
        right = layouts[kind] and all(abs(w - 1440) <= 20 and r == scale for w, r in layouts[kind])
        p(f"  {LABELS[kind]:<20}{shown:<24}{verdict(bool(right)) if layouts[kind] else ''}")
    p()
    p(f"{'run':<18}{'load':>8}{'PSS MiB':>9}{'procs':>7}{'CPU->+3s':>10}{'idle %':>8}")
    for r in results:
        p(f"{LABELS[r['kind']]:<18}{r['load'] * 1000:>6.0f}ms {r['pss'] / 1024:>8.1f} "
          f"{r['processes']:>6} {r['cpu_to_settle']:>8.2f}s {r['idle_cpu'] * 100:>7.2f}")
    p()
    width = 36
    p(f"{'measure':<{width}}" + "".join(f"{LABELS[k]:>24}" for k in KINDS) +
      f"{'A/B':>8}{'A/C':>8}")
    for key, label, scale, unit, digits in MEASURES:
        row = f"{label:<{width}}"
        for kind in KINDS:
            row += f"{spread(values(results, kind, key), scale, unit, digits):>24}"
        a, b, c = (median(results, k, key) for k in KINDS)
        for other in (b, c):
            row += f"{a / other:>8.2f}" if a is not None and other else f"{'-':>8}"
        p(row)
    p()
    p("Quenmar's service and readiness (A runs):")
    p(f"  {'service alone, start -> ready (B, C runs)':<52}"
      f"{spread(values(results, 'bare', 'service_ready') + values(results, 'chromium', 'service_ready'), 1000, ' ms')}")
    p(f"  {'service in the shell, script start -> token':<52}"
      f"{spread(values(results, 'quenmar', 'service_in_shell'), 1000, ' ms')}")
    # The wait wakes on the token within a millisecond; a token written while the shell is
    # still starting the web engine on its main thread is accepted once that is done.
    p(f"  {'token written -> readiness accepted':<52}"
      f"{spread(values(results, 'quenmar', 'accept'), 1000, ' ms', 1)}")
    p(f"  {'readiness accepted -> page load event':<52}"
      f"{spread(values(results, 'quenmar', 'accepted_to_load'), 1000, ' ms')}")
    p(f"  {'service PSS (A; the B/C service alike)':<52}"
      f"{spread(values(results, 'quenmar', 'service_pss'), 1 / 1024, ' MiB', 1)}")
    p()
    p("By process (count x PSS / private dirty, medians):")
    for kind in KINDS:
        runs = [r for r in results if r["kind"] == kind]
        names = sorted({n for r in runs for n in r["pss_by_kind"]})
        for name in names:
            pss = statistics.median(r["pss_by_kind"].get(name, 0) for r in runs)
            dirty = statistics.median(r["dirty_by_kind"].get(name, 0) for r in runs)
            count = statistics.median(r["count_by_kind"].get(name, 0) for r in runs)
            idle = sum(r["idle_by_kind"].get(name, 0) for r in runs)
            p(f"  {LABELS[kind]:<20}{name:<28}{count:>3.0f} x {pss / 1024:>7.1f} MiB"
              f"{dirty / 1024:>8.1f} MiB{idle:>6} ticks idle in all runs")

    p()
    p("Targets (same run, medians):")
    service = statistics.median(values(results, "bare", "service_ready") +
                                values(results, "chromium", "service_ready"))
    a_load, b_load = median(results, "quenmar", "load"), median(results, "bare", "load")
    bound = 1.15 * service + b_load
    p(f"  start -> loaded {a_load * 1000:.0f} ms <= 1.15 x service {service * 1000:.0f} ms "
      f"+ bare {b_load * 1000:.0f} ms = {bound * 1000:.0f} ms: {verdict(a_load <= bound)}"
      f"  (A / (service + B) = {a_load / (service + b_load):.2f})")
    accept = median(results, "quenmar", "accept")
    if accept is not None:
        p(f"  token written -> accepted {accept * 1000:.1f} ms <= 10 ms: {verdict(accept <= 0.010)}")
    for other, limit in (("bare", 0.95), ("chromium", 0.55)):
        ratio = median(results, "quenmar", "pss") / median(results, other, "pss")
        private = median(results, "quenmar", "dirty") / median(results, other, "dirty")
        p(f"  memory A/{other} {ratio:.2f} (PSS) <= {limit}: {verdict(ratio <= limit)}"
          f"  (by private dirty memory: {private:.2f})")
    settle = median(results, "quenmar", "cpu_settle")
    idle = median(results, "quenmar", "idle_cpu")
    p(f"  idle CPU of A within 2 s of load: {settle:.2f} s in the second from load + 2 s: "
      f"{verdict(settle == 0)}  ({idle * 100:.2f} % over the next 10 s; one clock tick in "
      f"10 s is 0.10 %)")


def verdict(met):
    return "met" if met else "NOT met"


def plot(results, path, scale=1):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "no plot: matplotlib is not installed (tests/bench/install-bench-deps.sh)"
    panels = [("load", "start -> page load (ms)", 1000), ("pss", "PSS at load + 3 s (MiB)", 1 / 1024),
              ("dirty", "private dirty at load + 3 s (MiB)", 1 / 1024),
              ("cpu_to_settle", "CPU to load + 3 s (s)", 1), ("idle_cpu", "idle CPU (%)", 100)]
    colours = {"quenmar": "#2f6f9f", "bare": "#8a8a8a", "chromium": "#c8772e"}
    figure, axes = plt.subplots(1, len(panels), figsize=(17, 4))
    for axis, (key, title, scale) in zip(axes, panels):
        names, heights, low, high, colour = [], [], [], [], []
        for kind in KINDS:
            vals = [v * scale for v in values(results, kind, key)]
            if not vals:
                continue
            m = statistics.median(vals)
            names.append(LABELS[kind].split()[0])
            heights.append(m)
            low.append(m - min(vals))
            high.append(max(vals) - m)
            colour.append(colours[kind])
        if key == "load":
            service = [v * scale for v in values(results, "bare", "service_ready") +
                       values(results, "chromium", "service_ready")]
            if service:
                m = statistics.median(service)
                names.append("service")
                heights.append(m)
                low.append(m - min(service))
                high.append(max(service) - m)
                colour.append("#6aa06a")
        axis.bar(names, heights, yerr=[low, high], color=colour, capsize=4)
        axis.set_title(title, fontsize=10)
    figure.suptitle("Quenmar (A) beside a bare WebKitGTK window (B) and Chromium in app mode (C) "
                    f"at window scale {scale}; medians, bars show the range", fontsize=10)
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=100)
    return f"plot: {path}"


# ---------------------------------------------------------------------------------------------

harness_display = None


def shell_only(app, display, work, runs, out):
    """The shell-only measurements of startup_bench.py, on this display."""
    bundle = startup_bench.bench_bundle(app, work / "shell-only")
    reference = []
    broken = app.parent / "src" / "vorlane_shell_broken_context"
    if broken.is_file():
        box = harness.Sandbox(work / "shell-only", "reference")
        reference = startup_bench.baseline(broken, box.env(display), box.dir, runs)
    results = []
    for index in range(runs):
        result = startup_bench.one_run(display, bundle, work / "shell-only", index)
        results.append(result)
        print(f"shell-only run {index + 1}/{runs}: total {result['total'] * 1000:.0f} ms", flush=True)
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        print("Shell alone (startup_bench.py, test mode): median, max")
        startup_bench.report(results, reference)
    out.write(text.getvalue())


def main():
    global harness_display
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True, type=Path, help="the assembled Quenmar.app")
    parser.add_argument("--bare", required=True, type=Path, help="the bare_webview program")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--shell-runs", type=int, default=5)
    parser.add_argument("--scales", type=int, nargs="+", default=[1, 2],
                        help="window scales to run every program at, in turn")
    parser.add_argument("--artifacts", type=Path, default=harness.ARTIFACTS)
    parser.add_argument("--only", choices=KINDS, action="append",
                        help="run only these programs (for a quick look; the report needs all three)")
    args = parser.parse_args()
    if not (args.app / "Contents" / "MacOS" / "vorlane_shell").is_file():
        parser.error(f"{args.app} is not an assembled bundle")
    if not args.bare.is_file():
        parser.error(f"{args.bare} is not built")
    if (not args.only or "chromium" in args.only) and not shutil.which("chromium"):
        parser.error("chromium is not installed (tests/bench/install-bench-deps.sh)")

    harness.become_subreaper()
    work = Path(tempfile.mkdtemp(prefix="quenmar-side-"))
    # Room for a 1440 x 900 window at scale 2.
    harness_display = harness.Display(work / "display", "3840x2400").start()
    out = io.StringIO()
    results = {scale: [] for scale in args.scales}
    try:
        if args.shell_runs:
            shell_only(args.app.resolve(), harness_display, work, args.shell_runs, out)
            out.write("\n")
        bundle = startup_bench.bench_bundle(args.app.resolve(), work)
        kinds = [k for k in KINDS if not args.only or k in args.only]
        for scale in args.scales:
            for kind in kinds:
                one_run(kind, 0, bundle, args.bare.resolve(), work, scale, full=False)
            print(f"scale {scale}: warm-up round done", flush=True)
            for round_index in range(1, args.rounds + 1):
                for kind in kinds:
                    result = one_run(kind, round_index, bundle, args.bare.resolve(), work, scale)
                    results[scale].append(result)
                    print(f"scale {scale} round {round_index}/{args.rounds} {LABELS[kind]}: load "
                          f"{result['load'] * 1000:.0f} ms, PSS {result['pss'] / 1024:.1f} MiB, "
                          f"{json.dumps({k: v for k, v in result.items() if k not in ('load', 'pss')})}",
                          flush=True)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
    finally:
        harness_display.stop()
        shutil.rmtree(work, ignore_errors=True)
    for scale, scale_results in results.items():
        if scale_results and not args.only:
            report(scale_results, args.rounds, out, scale)
            name = "side-by-side.png" if scale == 1 else f"side-by-side-scale-{scale}.png"
            out.write("\n" + plot(scale_results, args.artifacts / name, scale) + "\n\n")
    text = out.getvalue()
    print("\n" + text)
    args.artifacts.mkdir(parents=True, exist_ok=True)
    (args.artifacts / "bench-report.txt").write_text(text)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    main()
