"""The shell beside a service that dies and pages that want to leave: a killed service is heard at
once (one line, no zombie, the "console stopped" page), Refresh brings the console back on a new
port with its page commands, a program that takes the old port is never shown, and whatever a
page wants outside the loopback interface goes to the system's opener instead of a shell window,
and a download goes where the save dialog says.
Also: idle connections to the instance socket, a stopped first shell, and SIGTERM at any moment
of the start."""

import http.server
import json
import os
import signal
import socket
import threading
import time
import urllib.request
from pathlib import Path

import harness
from harness import CONSOLE_TITLE, ShellTestCase, artifact, wait_until
from test_menu import HELP_TITLE, page_events, page_loads

STOPPED_BACKGROUND = "#101216"
FIXTURE_BACKGROUND = "#2e7d5b"
ARMED_COLOUR = "#7a3d8c"
STOPPED_LINE = "Quenmar: the local Quenmar service stopped unexpectedly (signal: 9 (SIGKILL))"


def setUpModule():
    harness.start_session("service-watch")


def tearDownModule():
    harness.stop_session()


def handles_sigterm(pid):
    """Whether the process has a handler for SIGTERM (or has ended)."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return True
    caught = next(line for line in status.splitlines() if line.startswith("SigCgt:"))
    return bool(int(caught.split()[1], 16) & (1 << (signal.SIGTERM - 1)))


class Stranger:
    """A program that takes a port the shell's service had: it serves a page and notes every
    request it gets."""

    def __init__(self, port):
        self.requests = []
        stranger = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                stranger.requests.append(self.path)
                body = b"<!doctype html><title>Stranger</title><p>not yours</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ServiceWatchTest(ShellTestCase):

    def launch(self, label, extra=None, **env):
        bundle = harness.assemble_bundle(self.workdir(label))
        box = self.sandbox(label)
        run = self.start(bundle.exe, box.env(self.display, extra={"QUENMAR_FIXTURE_CALLS": "1",
                                                                 **(extra or {})}, **env), box.dir)
        console = run.wait_window(self.display, CONSOLE_TITLE)
        self.wait_page_loaded(box)
        return bundle, box, run, console

    def port(self, box):
        argv = box.service_record()["argv"]
        return int(argv[argv.index("--port") + 1])

    def queue(self, box, **work):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port(box)}/queue", method="POST",
                                         data=json.dumps({"page": "/", **work}).encode())
        urllib.request.urlopen(request, timeout=10).read()

    def call(self, box, command, args):
        before = len(page_events(box, "call"))
        self.queue(box, command=command, args=args)
        outcomes = wait_until(lambda: page_events(box, "call")[before:], 30,
                              f"the page never reported the outcome of {command}")
        return json.loads(outcomes[0][1])

    def centre(self, window, name):
        image = self.display.screenshot(window, artifact(name))
        return image.pixel(image.width // 2, image.height // 2)

    def refresh(self, window):
        # Refresh is the Help menu's last item.
        self.display.press(window, "F10")
        time.sleep(0.3)
        self.display.run(["xdotool", "key", "Left", "Up", "Return"])

    def test_a_dead_service_is_heard_and_refresh_brings_the_console_back(self):
        bundle, box, run, console = self.launch("dies")
        first = box.service_record()
        old_port = self.port(box)
        self.assertEqual(self.call(box, "open_utility_window", {"utility": "help"}),
                         {"ok": True, "value": None})
        run.wait_window(self.display, HELP_TITLE)

        os.kill(first["pid"], signal.SIGKILL)
        wait_until(lambda: STOPPED_LINE in run.own_lines(), 30,
                   f"no line about the stopped service; stderr:\n{run.stderr()}")
        wait_until(lambda: self.centre(console, "service-watch-stopped.png") == STOPPED_BACKGROUND,
                   30, "the console did not show the stopped page")
        wait_until(lambda: not self.display.windows(HELP_TITLE, pid=run.pid), 30,
                   "the Help window stayed without its service")
        self.assertEqual(run.own_lines(), [STOPPED_LINE])
        self.assertEqual(harness.process_fate(first["pid"]), "gone", "the service was left a zombie")
        self.assertEqual(harness.service_processes(run.pid), [])
        log = (box.test_root / "station.log").read_text()
        self.assertIn("shell: the local Quenmar service stopped unexpectedly (signal: 9 (SIGKILL))",
                      log)

        # A program takes the old port afterwards: nothing of the shell ever reaches it.
        stranger = Stranger(old_port)
        self.addCleanup(stranger.close)
        self.refresh(console)
        second = wait_until(lambda: (box.service_record() or {}).get("pid") != first["pid"]
                            and box.service_record(), 60, "Refresh did not start a new service")
        self.wait_page_loaded(box)
        self.assertNotEqual(self.port(box), old_port)
        wait_until(lambda: self.centre(console, "service-watch-restarted.png") ==
                   FIXTURE_BACKGROUND, 30, "the console did not come back")
        self.assertEqual(self.call(box, "open_utility_window", {"utility": "help"}),
                         {"ok": True, "value": None})
        run.wait_window(self.display, HELP_TITLE)
        wait_until(lambda: page_loads(box, "/help"), 30, "Help did not load from the new service")
        self.assertIn("runs again on port", (box.test_root / "station.log").read_text())

        # Refresh on a running console only reloads it: the same service, no stranger.
        self.refresh(console)
        time.sleep(1.0)
        self.assertEqual(box.service_record()["pid"], second["pid"])
        self.assertEqual(stranger.requests, [])
        self.assertEqual(run.own_lines(), [STOPPED_LINE])
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    def test_pages_that_leave_the_loopback_go_to_the_system_opener(self):
        opener_dir = self.workdir("opener")
        asked = opener_dir / "asked.txt"
        script = opener_dir / "xdg-open"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{asked}"\n')
        script.chmod(0o755)
        bundle, box, run, console = self.launch(
            "opener", extra={"PATH": f"{opener_dir}:{os.environ.get('PATH', '')}"})
        loads = len(page_loads(box, "/"))

        # A page that goes elsewhere by itself is stopped without asking anyone.
        self.queue(box, navigate="https://example.invalid/by-script")
        cases = [("link", {"href": "https://example.invalid/link"}),
                 ("link to a new window", {"href": "https://example.invalid/blank", "target": "_blank"}),
                 ("window.open", {"open": "https://example.invalid/opened"})]
        expected = []
        for name, arm in cases:
            with self.subTest(name):
                armed = len(page_events(box, "armed"))
                self.queue(box, arm=arm)
                wait_until(lambda: len(page_events(box, "armed")) > armed, 30, "the page was not armed")
                self.display.run(["xdotool", "mousemove", "--window", str(console), "600", "500",
                                  "click", "1"])
                expected.append(arm.get("href") or arm["open"])
                wait_until(lambda: asked.exists() and asked.read_text().splitlines() == expected,
                           30, f"the opener was asked {asked.read_text() if asked.exists() else ''!r}")
        self.assertEqual(self.centre(console, "service-watch-opener.png"), ARMED_COLOUR,
                         "the console left its page")

        self.assertEqual(len(page_loads(box, "/")), loads)
        self.assertEqual(self.display.windows(None, pid=run.pid), [console], "a window was opened")

        # What the engine cannot show is a download: it goes where the save dialog says.
        saved = self.workdir("downloads") / "clip-map.csv"
        armed = len(page_events(box, "armed"))
        self.queue(box, arm={"href": "/download"})
        wait_until(lambda: len(page_events(box, "armed")) > armed, 30, "the page was not armed")
        self.display.run(["xdotool", "mousemove", "--window", str(console), "600", "500",
                          "click", "1"])
        dialog = run.wait_window(self.display, "Save Download")
        self.display.run(["xdotool", "windowactivate", "--sync", str(dialog)], check=False)
        self.display.run(["xdotool", "key", "ctrl+a"])
        self.display.run(["xdotool", "type", "--delay", "30", str(saved)])
        self.display.press(dialog, "Return")
        wait_until(lambda: saved.exists() and saved.read_bytes() == b"clip,reel\nA001,A\n", 30,
                   "the download did not land where the dialog said")
        self.assertEqual(asked.read_text().splitlines(), expected, "the download went to the opener")
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    def test_idle_connections_to_the_instance_socket_cost_nothing(self):
        bundle, box, run, console = self.launch("idle")
        idle = []
        for _ in range(10):
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            connection.connect(str(box.test_root / "instance.sock"))
            idle.append(connection)
        self.addCleanup(lambda: [c.close() for c in idle])
        receipt = box.test_root / "native-window-zoom.json"
        self.display.press(console, "ctrl+equal")
        wait_until(receipt.exists, 30, "no zoom receipt with idle connections open")
        self.assertIn('"command": "zoom-in"', receipt.read_text())
        # A later start is still answered.
        later = self.start(bundle.exe, box.env(self.display), self.workdir("later"))
        self.assertEqual(later.wait_exit(), 0, later.stderr())
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    def test_a_second_start_beside_a_stopped_shell_says_so(self):
        bundle, box, run, console = self.launch("stopped")
        os.kill(run.pid, signal.SIGSTOP)
        try:
            later = self.start(bundle.exe, box.env(self.display), self.workdir("later"))
            dialog = later.wait_window(self.display, "Quenmar")
            wait_until(lambda: later.own_lines(), 30, "the second start said nothing")
            self.assertEqual(later.own_lines(), [
                "Quenmar did not start: another Quenmar holds its data directory and gave no "
                "answer within 2 seconds"])
            self.display.screenshot(dialog, artifact("service-watch-no-answer.png"))
            self.display.press(dialog, "Return")
            self.assertEqual(later.wait_exit(), 1)
        finally:
            os.kill(run.pid, signal.SIGCONT)
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    def test_sigterm_at_any_moment_of_the_start_ends_through_the_exit_path(self):
        """The moments count from the first instruction of the shell's own code: before it, the
        dynamic loader maps the toolkit's libraries (about 0.1 s on a busy machine), and no
        process can handle a signal then."""
        bundle = harness.assemble_bundle(self.workdir("sigterm"))
        box = self.sandbox("sigterm")
        env = box.env(self.display)
        for delay in (0.010, 0.050, 0.100):
            for turn in range(20):
                with self.subTest(delay=delay, turn=turn):
                    run = harness.ShellRun(bundle.exe, env, box.dir / f"run-{delay}-{turn}")
                    self.addCleanup(run.stop)
                    wait_until(lambda: handles_sigterm(run.pid), 30,
                               "the shell never took SIGTERM", interval=0.001)
                    time.sleep(delay)
                    tree = harness.descendants(run.pid)
                    run.signal(signal.SIGTERM)
                    status = run.wait_exit()
                    self.assertEqual(status, 0, run.stderr())
                    self.assertEqual(harness.reap_orphans(tree + harness.descendants(run.pid)), [])
                    runtime = box.test_root / "runtime"
                    self.assertEqual(list(runtime.glob("*")) if runtime.exists() else [], [],
                                     "a ready file was left")
                    self.assertFalse((box.test_root / "startup-error.txt").exists())
                    self.assertEqual(run.own_lines(), [])

if __name__ == "__main__":
    import unittest
    unittest.main()
