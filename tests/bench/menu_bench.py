#!/usr/bin/env python3
"""How fast the menu's shortcuts reach the console page.

    menu_bench.py --app build/Quenmar.app [--presses N]

Runs the shell once in test mode on a virtual display with the end-to-end tests' fixture console,
and presses shortcuts through the X test extension from this process, N times each (40 by
default). Reports the median and the maximum of:

* menu command -> script run in the page: from the key press (Control+2 / Control+3, alternately)
  to the page's click handler of the navigation button having run;
* zoom command -> page zoomed: from the key press (Control+= / Control+-, alternately) to the
  page's resize handler having seen its new CSS width.

The page reports each by an HTTP request to the fixture service, which notes its CLOCK_MONOTONIC
time on arrival; the request's own trip over loopback (well under a millisecond) is included.
The goal is one frame (16 ms) at the median. This is a measurement, not a test: nothing here
passes or fails.
"""

import argparse
import ctypes
import ctypes.util
import shutil
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import harness  # noqa: E402
from test_menu import page_events  # noqa: E402

GOAL = 0.016


class Keyboard:
    """Key presses through the X test extension, with the time each was flushed to the server."""

    def __init__(self, display_name):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.display = self.x.XOpenDisplay(display_name.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display_name}")

    def code(self, name):
        return self.x.XKeysymToKeycode(self.display, self.x.XStringToKeysym(name.encode()))

    def press(self, *names):
        """Presses the keys together; returns the time the presses were sent."""
        codes = [self.code(name) for name in names]
        for code in codes:
            self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.x.XSync(self.display, 0)
        sent = time.monotonic()
        for code in reversed(codes):
            self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x.XSync(self.display, 0)
        return sent

    def close(self):
        self.x.XCloseDisplay(self.display)


def measure(keyboard, box, kind, keys, presses):
    latencies = []
    for index in range(presses):
        before = len(page_events(box, kind))
        sent = keyboard.press("Control_L", keys[index % len(keys)])
        events = harness.wait_until(lambda: page_events(box, kind)[before:], 30,
                                    f"no {kind} event after the shortcut", interval=0.002)
        latencies.append(events[0][3] - sent)
        time.sleep(0.05)
    return latencies


def show(name, latencies):
    median = statistics.median(latencies)
    verdict = "within" if median <= GOAL else "over"
    print(f"{name}: median {median * 1000:.1f} ms, max {max(latencies) * 1000:.1f} ms "
          f"over {len(latencies)} presses ({verdict} the 16 ms goal)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", type=Path, required=True)
    parser.add_argument("--presses", type=int, default=40)
    args = parser.parse_args()
    if not (args.app / "Contents" / "MacOS" / "vorlane_shell").is_file():
        parser.error(f"{args.app} is not an assembled bundle")

    harness.become_subreaper()
    work = Path(tempfile.mkdtemp(prefix="quenmar-menu-bench-"))
    display = harness.Display(work / "display").start()
    run = None
    try:
        bundle = harness.assemble_bundle(work, name="Bench.app",
                                         exe=harness.Bundle(args.app.resolve()).exe)
        box = harness.Sandbox(work, "menu")
        run = harness.ShellRun(bundle.exe, box.env(display), box.dir)
        window = run.wait_window(display, harness.CONSOLE_TITLE)
        harness.wait_until(lambda: page_events(box, "width"), harness.WINDOW_TIMEOUT,
                           "the console page never loaded")
        display.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
        time.sleep(0.5)
        keyboard = Keyboard(display.name)
        try:
            show("menu command -> script run in the page",
                 measure(keyboard, box, "click", ("2", "3"), args.presses))
            show("zoom command -> page zoomed",
                 measure(keyboard, box, "width", ("equal", "minus"), args.presses))
        finally:
            keyboard.close()
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
    finally:
        if run:
            run.stop()
        display.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    main()
