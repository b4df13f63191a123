#!/usr/bin/env python3
"""How fast Quenmar starts, and what its running console costs.

    startup_bench.py --app build/Quenmar.app [--runs N]

Starts the shell N times (10 by default) in test mode on one virtual display, with the bundle's
real console service wrapped by bench_serve.py so that it marks when it starts, when it writes
its ready token and when the console page has loaded. Reports the median and the maximum of:

* shell start -> service spawned: the shell's own work before it launches the service (process
  start, toolkit and context set-up, resources, data directory, port, token);
* token written -> readiness accepted: when the shell deletes the ready file, i.e. how long the
  shell took to wake on the token and check the port;
* readiness accepted -> console page loaded: window creation and the first page load, up to the
  page's load event;
* shell start -> console page loaded, the whole start as the user sees it;
* memory: proportional set size (PSS) of the whole process tree once the page has loaded (shell,
  web engine processes, service), and the CPU time that tree uses while the console sits idle.

Times are CLOCK_MONOTONIC. The spawn is seen by polling the shell's children every half
millisecond, the ready file's deletion likewise, which costs this process some CPU on a small
machine. This is a measurement, not a test: nothing here passes or fails.
"""

import argparse
import json
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import harness  # noqa: E402

POLL = 0.0005
IDLE_SECONDS = 2.0


def bench_bundle(app, parent):
    """A copy of `app` whose pipeline runs the real service through bench_serve.py."""
    source = harness.Bundle(app)
    bundle = harness.assemble_bundle(parent, name="Bench.app", exe=source.exe,
                                     pipeline=source.path("pipeline"))
    pipeline = bundle.path("pipeline")
    (pipeline / "serve.py").rename(pipeline / "console_service.py")
    shutil.copy2(HERE / "bench_serve.py", pipeline / "serve.py")
    return bundle


def marks(log):
    try:
        return [json.loads(line) for line in Path(log).read_text().splitlines() if line.strip()]
    except FileNotFoundError:
        return []


def first(entries, kind, path=None):
    for entry in entries:
        if entry["kind"] == kind and (path is None or entry.get("path", "").startswith(path)):
            return entry["time"]
    return None


def main_thread_children(pid):
    try:
        return Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except (FileNotFoundError, ProcessLookupError):
        return []


def pss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return 0


def cpu_ticks(pid):
    try:
        raw = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return 0
    fields = raw[raw.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def kind_of(pid, shell_pid):
    if pid == shell_pid:
        return "shell"
    argv = harness.cmdline(pid)
    name = Path(argv[0]).name if argv else "?"
    if any(arg.endswith("serve.py") for arg in argv):
        return "service"
    return name


def one_run(display, bundle, work, index):
    box = harness.Sandbox(work, f"run{index:02d}")
    log = box.dir / "bench-marks.jsonl"
    env = box.env(display, extra={"QUENMAR_BENCH_LOG": str(log)})
    started = time.monotonic()
    run = harness.ShellRun(bundle.exe, env, box.dir)
    result = {}
    try:
        spawned = ready_seen = accepted = None
        ready_file = None
        deadline = started + 60
        while time.monotonic() < deadline and run.running():
            now = time.monotonic()
            if spawned is None and main_thread_children(run.pid):
                spawned = now
            if ready_file is None:
                runtime = box.test_root / "runtime"
                found = list(runtime.glob("service-ready-*.txt")) if runtime.is_dir() else []
                ready_file = found[0] if found else None
                ready_seen = now if ready_file else None
            elif not ready_file.exists():
                accepted = now
                break
            time.sleep(POLL)
        entries = harness.wait_until(lambda: first(marks(log), "request", "/__bench/loaded")
                                     and marks(log), 60, "the console page never loaded")
        loaded = first(entries, "request", "/__bench/loaded")
        token = first(entries, "token_written") or ready_seen
        result = {
            "spawn": spawned - started if spawned else None,
            "accept": accepted - token if accepted and token else None,
            "load": loaded - accepted if accepted else None,
            "total": loaded - started,
        }
        tree = [run.pid] + harness.descendants(run.pid)
        memory = {}
        for pid in tree:
            kind = kind_of(pid, run.pid)
            memory[kind] = memory.get(kind, 0) + pss_kib(pid)
        result["pss"] = memory
        before = {pid: cpu_ticks(pid) for pid in tree}
        time.sleep(IDLE_SECONDS)
        used = sum(cpu_ticks(pid) - ticks for pid, ticks in before.items())
        result["idle_cpu"] = used / harness.clock_ticks() / IDLE_SECONDS
    finally:
        tree = harness.descendants(run.pid) if run.running() else []
        run.stop()
        harness.reap_orphans(tree)
    return result


def baseline(exe, env, work, runs):
    """Seconds from process start to the exit of a build that stops at context creation:
    loading the executable and its libraries, before any toolkit or shell work."""
    times = []
    for index in range(runs):
        started = time.monotonic()
        subprocess.run([str(exe)], env=env, cwd=work, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        times.append(time.monotonic() - started)
    return times


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None, None
    return statistics.median(values), max(values)


def report(results, reference):
    def row(label, values, target=""):
        median, worst = summary(values)
        if median is None:
            print(f"{label:<44}{'n/a':>9}{'n/a':>9}   {target}")
        else:
            print(f"{label:<44}{median * 1000:>7.1f}ms{worst * 1000:>7.1f}ms   {target}")

    print(f"\n{'measure':<44}{'median':>9}{'max':>9}   target")
    row("shell start -> service spawned", [r.get("spawn") for r in results])
    if reference:
        # The broken-context build stops before the toolkit and the startup chain, so its run
        # time is what loading the executable costs; the rest is the shell's own work.
        row("  loading the executable (reference)", reference)
        loading = statistics.median(reference)
        row("  shell's own work before spawning",
            [r["spawn"] - loading for r in results if r.get("spawn")], "< 50 ms")
    row("token written -> readiness accepted", [r.get("accept") for r in results],
        "<= 10 ms")
    row("readiness accepted -> page loaded", [r.get("load") for r in results], "< 400 ms")
    row("shell start -> page loaded", [r.get("total") for r in results])

    kinds = sorted({k for r in results for k in r.get("pss", {})})
    print(f"\n{'PSS once the page has loaded':<44}{'median':>9}{'max':>9}")
    totals = [sum(r["pss"].values()) for r in results if r.get("pss")]
    for kind in kinds:
        median, worst = summary([r["pss"].get(kind) for r in results if r.get("pss")])
        print(f"  {kind:<42}{median / 1024:>6.1f}MiB{worst / 1024:>6.1f}MiB")
    median, worst = summary(totals)
    if median is not None:
        print(f"  {'whole process tree':<42}{median / 1024:>6.1f}MiB{worst / 1024:>6.1f}MiB")
    median, worst = summary([r.get("idle_cpu") for r in results])
    if median is not None:
        print(f"\n{'CPU of the idle console (whole tree)':<44}{median * 100:>8.1f}%{worst * 100:>8.1f}%"
              f"   ~0 % (an idle console should cost nothing)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True, type=Path, help="the assembled Quenmar.app")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    if not (args.app / "Contents" / "MacOS" / "vorlane_shell").is_file():
        parser.error(f"{args.app} is not an assembled bundle")

    harness.become_subreaper()
    work = Path(tempfile.mkdtemp(prefix="quenmar-bench-"))
    display = harness.Display(work / "display").start()
    results, reference = [], []
    try:
        bundle = bench_bundle(args.app.resolve(), work)
        broken = args.app.resolve().parent / "src" / "vorlane_shell_broken_context"
        if broken.is_file():
            box = harness.Sandbox(work, "reference")
            reference = baseline(broken, box.env(display), box.dir, args.runs)
        for index in range(args.runs):
            result = one_run(display, bundle, work, index)
            results.append(result)
            shown = ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in result.items()
                              if k in ("spawn", "accept", "load", "total") and v is not None)
            print(f"run {index + 1}/{args.runs}: {shown}", flush=True)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
    finally:
        display.stop()
        shutil.rmtree(work, ignore_errors=True)
    if results:
        report(results, reference)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    main()
