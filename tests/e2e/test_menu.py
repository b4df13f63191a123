"""The application menu in the real shell: its shortcuts drive the console page, zoom the focused
page with exact receipts, open and raise the Settings and Help windows, refresh the focused page,
and quit through the normal exit path with the service reaped."""

import json
import os
import signal
import time
import urllib.parse

import harness
from harness import CONSOLE_TITLE, ShellTestCase, wait_until

ZOOM_RECEIPT = "native-window-zoom.json"
SETTINGS_TITLE = "Quenmar Settings"
HELP_TITLE = "Quenmar Help"


def setUpModule():
    harness.start_session("menu")


def tearDownModule():
    harness.stop_session()


def zoom_receipt(command, factor):
    return ("{\n"
            '  "schema": 1,\n'
            '  "evidence_boundary": "test-root-only native content-zoom command result; proves the '
            "packaged shell applied the requested factor, not visual reflow, assistive-technology "
            'output, or human comprehension",\n'
            f'  "command": "{command}",\n'
            f'  "zoom_factor": {factor:.2f},\n'
            f'  "zoom_percent": {round(factor * 100)}\n'
            "}\n")


def page_events(box, kind=None):
    """What the fixture pages reported, in order: (kind, detail, page address, time)."""
    found = []
    for request in (box.service_record() or {}).get("requests", []):
        path = request["path"]
        if not path.startswith("/event?"):
            continue
        query = urllib.parse.parse_qs(path.split("?", 1)[1], keep_blank_values=True)
        href = query.pop("href", [""])[0]
        for what, values in query.items():
            if kind is None or what == kind:
                found.append((what, values[0], href, request["time"]))
    return found


def page_loads(box, prefix):
    """Addresses of the page loads whose address starts with prefix ("/help")."""
    loads = []
    for request in (box.service_record() or {}).get("requests", []):
        if request["path"].startswith("/loaded?"):
            query = urllib.parse.parse_qs(request["path"].split("?", 1)[1])
            href = query.get("href", [""])[0]
            if href.startswith(prefix):
                loads.append(href)
    return loads


class MenuTest(ShellTestCase):

    def window_state(self, window):
        state = self.display.run(["xprop", "-id", str(window), "WM_STATE"], check=False).stdout
        active = self.display.run(["xdotool", "getactivewindow"], check=False).stdout.strip()
        return ("Iconic" if "Iconic" in state else "Normal"), active == str(window)

    def motif_functions(self, window):
        """The window functions the window asks its manager for in its Motif hints (all of them
        when it sets none). openbox keeps its own buttons regardless; other managers honour them."""
        out = self.display.run(["xprop", "-id", str(window), "_MOTIF_WM_HINTS"], check=False).stdout
        if "=" not in out:
            return {"minimize", "maximize", "resize"}
        flags, functions = [int(v, 16) for v in out.split("=", 1)[1].split(",")[:2]]
        if not flags & 1 or functions & 1:
            return {"minimize", "maximize", "resize"}
        names = {2: "resize", 8: "minimize", 16: "maximize"}
        return {name for bit, name in names.items() if functions & bit}

    def clicks(self, box):
        return [detail for kind, detail, _, _ in page_events(box) if kind in ("click", "focus")]

    def wait_clicks(self, box, expected, message):
        wait_until(lambda: self.clicks(box) == expected, 30,
                   f"{message}: the page reported {self.clicks(box)}")

    def wait_receipt(self, root, text):
        def written():
            try:
                return (root / ZOOM_RECEIPT).read_text() == text
            except FileNotFoundError:
                return False
        wait_until(written, 30, f"the zoom receipt never read {text!r}")

    def last_width(self, box, href):
        widths = [int(detail) for kind, detail, page, _ in page_events(box, "width") if page == href]
        return widths[-1] if widths else None

    def launch(self, label, **env):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        box = self.sandbox(label)
        run = self.start(bundle.exe, box.env(self.display, **env), box.dir)
        window = run.wait_window(self.display, CONSOLE_TITLE)
        self.wait_page_loaded(box)
        return box, run, window

    def test_shortcuts_drive_the_console_zoom_open_the_utility_windows_and_quit(self):
        box, run, console = self.launch("shortcuts")
        root = box.test_root

        # Sections, then Add Footage: the Ingest button, then the folder chooser.
        expected = []
        for key, section in zip("12345", ("ingest", "review", "publish", "handoff", "library")):
            self.display.press(console, f"ctrl+{key}")
            expected.append(f"nav-{section}")
            self.wait_clicks(box, expected, f"Control+{key}")
        self.display.press(console, "ctrl+o")
        self.wait_clicks(box, expected + ["nav-ingest", "i-choose"], "Control+O")

        # Zoom: the receipt of each command, and the page's CSS width follows the factor.
        width = self.last_width(box, "/")
        for key, command, factor in (("ctrl+equal", "zoom-in", 1.25), ("ctrl+minus", "zoom-out", 1.0),
                                     ("ctrl+minus", "zoom-out", 0.8), ("ctrl+0", "actual-size", 1.0)):
            self.display.press(console, key)
            self.wait_receipt(root, zoom_receipt(command, factor))
            wait_until(lambda: abs(self.last_width(box, "/") - width / factor) <= 2, 30,
                       f"{command}: the page's width is {self.last_width(box, '/')}, not about "
                       f"{width / factor:.0f}")

        # Settings and Help open on their service pages, Settings without minimise or maximise.
        self.display.press(console, "ctrl+comma")
        settings = run.wait_window(self.display, SETTINGS_TITLE)
        wait_until(lambda: page_loads(box, "/setup") == ["/setup?mode=window"], 30,
                   "Settings did not load /setup?mode=window")
        self.assertEqual(self.motif_functions(settings), {"resize"})

        self.display.press(console, "ctrl+shift+slash")
        help_window = run.wait_window(self.display, HELP_TITLE)
        wait_until(lambda: page_loads(box, "/help") == ["/help?mode=window"], 30,
                   "Help did not load /help?mode=window")
        self.assertEqual(self.motif_functions(help_window), {"minimize", "maximize", "resize"})
        wait_until(lambda: self.window_state(help_window) == ("Normal", True), 30,
                   "the new Help window was not focused")

        # Zoom goes to the focused utility page only.
        help_width = self.last_width(box, "/help?mode=window")
        self.display.press(help_window, "ctrl+equal")
        self.wait_receipt(root, zoom_receipt("zoom-in", 1.25))
        wait_until(lambda: abs(self.last_width(box, "/help?mode=window") - help_width / 1.25) <= 2,
                   30, "the Help page was not zoomed")
        self.assertLessEqual(abs(self.last_width(box, "/") - width), 2, "the console was zoomed")

        # Presenting an open window again raises it, also from minimised, without reloading it.
        self.display.run(["xdotool", "windowminimize", "--sync", str(help_window)])
        wait_until(lambda: self.window_state(help_window)[0] == "Iconic", 30, "Help did not minimise")
        self.display.press(console, "ctrl+shift+slash")
        wait_until(lambda: self.window_state(help_window) == ("Normal", True), 30,
                   "Help was not brought forward from minimised")
        self.display.press(console, "ctrl+comma")
        wait_until(lambda: self.window_state(settings) == ("Normal", True), 30,
                   "Settings was not brought forward")
        self.assertEqual(page_loads(box, "/help"), ["/help?mode=window"], "Help was reloaded")
        self.assertEqual(page_loads(box, "/setup"), ["/setup?mode=window"], "Settings was reloaded")
        self.assertEqual(self.display.windows(HELP_TITLE, pid=run.pid), [help_window])

        # Refresh (Help menu, last item) reloads the focused page: Settings, not the console.
        console_loads = page_loads(box, "/").count("/")
        self.display.press(settings, "F10")
        time.sleep(0.3)
        self.display.run(["xdotool", "key", "Left", "Up", "Return"])
        wait_until(lambda: len(page_loads(box, "/setup")) == 2, 30, "Refresh did not reload Settings")
        self.assertEqual(page_loads(box, "/").count("/"), console_loads, "the console was reloaded")
        # The utility windows' pages and their requests carry the console's cookie as well.
        requests = box.service_record()["requests"]
        self.assertTrue([r for r in requests if r["path"].startswith(("/setup", "/help"))])
        self.assertEqual({r["secret"] for r in requests}, {"carried"})

        self.assertEqual(run.own_lines(), [])
        # Control+Q from the console: the exit path runs and the service is reaped.
        self.end_and_check(run, lambda r: self.display.press(console, "ctrl+q"))

    def test_add_footage_focuses_the_folder_field_and_quit_works_from_a_utility_window(self):
        box, run, console = self.launch("no-chooser",
                                        extra={"QUENMAR_FIXTURE_CHOOSER": "hidden"})
        self.display.press(console, "ctrl+o")
        self.wait_clicks(box, ["nav-ingest", "i-dir"], "Control+O with the chooser hidden")
        self.display.press(console, "ctrl+comma")
        settings = run.wait_window(self.display, SETTINGS_TITLE)
        wait_until(lambda: page_loads(box, "/setup"), 30, "Settings did not load")
        self.end_and_check(run, lambda r: self.display.press(settings, "ctrl+q"))

    def test_quit_after_the_service_died_and_no_receipt_in_release_mode(self):
        box, run, console = self.launch("release", test_root=None)
        width = self.last_width(box, "/")
        self.display.press(console, "ctrl+equal")
        wait_until(lambda: self.last_width(box, "/") != width or None, 30, "no zoom in release mode")
        service = self.wait_service(box)["pid"]
        os.kill(service, signal.SIGKILL)
        wait_until(lambda: harness.process_fate(service) == "Z", 30, "the service did not die")
        status = self.end_and_check(run, lambda r: self.display.press(console, "ctrl+q"))
        self.assertEqual(status, 0)
        self.assertEqual(harness.process_fate(service), "gone", "the dead service was not reaped")
        self.assertEqual([p for p in box.dir.rglob(ZOOM_RECEIPT)], [])
        self.assertEqual([p for p in box.dir.rglob("native-window-*.json")], [])


if __name__ == "__main__":
    import unittest
    unittest.main()
