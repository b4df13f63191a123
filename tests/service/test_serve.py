"""Tests of the local console service (pipeline/serve.py) as the shell sees it: launch,
readiness and pages, run as a real process.

    python3 -m unittest discover -s tests/service -p 'test_*.py'
"""

import html.parser
import json
import os
import secrets
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

SERVE = Path(__file__).resolve().parents[2] / "pipeline" / "serve.py"
START_TIMEOUT = 10.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1.0):
            return True
    except OSError:
        return False


class Service:
    """One serve.py process with its own data folder, ready file and token."""

    def __init__(self, port=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="quenmar-serve-")
        root = Path(self.tmp.name)
        self.port = port or free_port()
        self.runtime = root / "runtime"
        self.runtime.mkdir()
        self.token = "%d-%d" % (os.getpid(), time.time_ns())
        self.secret = secrets.token_hex(32)
        self.ready_file = self.runtime / ("service-ready-%s.txt" % self.token)
        self.db = root / "not-yet" / "vorlane.db"  # parent folder is missing on purpose
        env = dict(os.environ, VORLANE_READY_FILE=str(self.ready_file), VORLANE_READY_TOKEN=self.token,
                   VORLANE_CONSOLE_SECRET=self.secret)
        self.proc = subprocess.Popen(
            [sys.executable, str(SERVE), "--port", str(self.port), "--db", str(self.db)],
            cwd=str(SERVE.parent), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        )

    def wait_ready(self):
        """Polls the ready file the way the shell does; returns the file's bytes at
        first sight and whether the port accepted a connection at that moment."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("service exited early: %s" % self.proc.stderr.read().decode())
            try:
                content = self.ready_file.read_bytes()
            except FileNotFoundError:
                time.sleep(0.005)
                continue
            return content, accepts(self.port)
        raise AssertionError("service not ready in time")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()
        self.tmp.cleanup()


class PageParser(html.parser.HTMLParser):
    """Collects what the tests look at: elements by id, nav buttons, body attributes
    and the visible text."""

    VOID = {"meta", "input", "br", "img", "link", "hr"}

    def __init__(self, page):
        super().__init__()
        self.ids, self.nav_buttons, self.body, self.text = {}, [], {}, []
        self.stack, self._button = [], None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "body":
            self.body = attrs
        if "id" in attrs:
            self.ids[attrs["id"]] = (tag, attrs)
        if tag == "button" and "nav" in self.stack:
            self._button = [attrs.get("data-v"), ""]
            self.nav_buttons.append(self._button)
        if tag not in self.VOID:
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if tag in self.stack:
            while self.stack.pop() != tag:
                pass
        if tag == "button":
            self._button = None

    def handle_data(self, data):
        if self._button is not None:
            self._button[1] += data
        if not {"script", "style"} & set(self.stack):
            self.text.append(data)

    def visible_text(self):
        return " ".join("".join(self.text).split())


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.ready_content, cls.accepting_at_ready = cls.service.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def get(self, path, headers=None):
        headers = dict({"Cookie": "console_secret=" + self.service.secret}, **(headers or {}))
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.service.port, path), headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=5) as response:
                return response.status, response.headers, response.read().decode("utf-8")
        except urllib.error.HTTPError as err:
            return err.code, err.headers, err.read().decode("utf-8")

    # -- launch contract -------------------------------------------------

    def test_ready_file_holds_exactly_the_token_once_the_port_accepts(self):
        self.assertEqual(self.ready_content, self.service.token.encode())
        self.assertTrue(self.accepting_at_ready, "ready file appeared before the port accepted")
        # Written through a temporary file that was renamed into place: nothing else is left behind.
        self.assertEqual(sorted(p.name for p in self.service.runtime.iterdir()), [self.service.ready_file.name])

    def test_database_is_created_with_its_folder(self):
        with sqlite3.connect(str(self.service.db)) as conn:
            tables = {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        self.assertLessEqual({"clips", "settings"}, tables)

    def test_listens_on_loopback_address_only(self):
        self.assertFalse(accepts(self.service.port, "127.0.0.2"), "answers on another loopback address")
        listeners = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                lines = Path(table).read_text().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                local, state = line.split()[1], line.split()[3]
                address, port = local.rsplit(":", 1)
                if state == "0A" and int(port, 16) == self.service.port:
                    listeners.append(address)
        if listeners:
            self.assertEqual(listeners, ["0100007F"])  # 127.0.0.1, little-endian

    def test_stops_cleanly_on_sigterm_and_sigint(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                service = Service()
                try:
                    service.wait_ready()
                    service.proc.send_signal(sig)
                    self.assertEqual(service.proc.wait(timeout=5), 0)
                    self.assertFalse(accepts(service.port))
                finally:
                    service.stop()

    def test_taken_port_fails_fast_without_announcing(self):
        service = Service(port=self.service.port)
        try:
            self.assertNotEqual(service.proc.wait(timeout=START_TIMEOUT), 0)
            self.assertFalse(service.ready_file.exists())
            self.assertIn(b"cannot listen", service.proc.stderr.read())
        finally:
            service.stop()

    # -- console page ------------------------------------------------------

    def test_console_page_offers_the_hooks_the_shell_drives(self):
        status, headers, page = self.get("/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        doc = PageParser(page)
        self.assertEqual(
            [(v, label.strip()) for v, label in doc.nav_buttons],
            [("ingest", "Ingest"), ("review", "Review"), ("publish", "Deliver"),
             ("handoff", "Handoff"), ("library", "Library")],
        )
        self.assertEqual(doc.ids["i-choose"][0], "button")
        self.assertIn("Choose folder…", doc.visible_text())
        self.assertEqual(doc.ids["i-dir"][0], "input")
        # The folder chooser stays hidden unless the page finds the shell's script API.
        self.assertIn("#i-choose{display:none}", page)
        self.assertIn("window.__SHELLKIT__", page)
        # Self-contained: no sub-resource is loaded from anywhere.
        for needle in ("<link", " src=", "http://", "https://", "@import"):
            self.assertNotIn(needle, page)

    # -- utility pages -----------------------------------------------------

    def test_utility_pages_honour_their_query(self):
        cases = [
            # path, body attributes expected, ids present, ids absent, visible texts
            ("/setup?mode=window&section=storage&from=review",
             {"data-utility": "settings", "data-mode": "window", "data-section": "storage", "data-from": "review"},
             ["u-done", "u-back", "s-identity", "s-storage"], [], ["Back to Review", "Done", "Database"]),
            ("/help?topic=keys",
             {"data-utility": "help", "data-mode": "page", "data-topic": "keys"},
             ["t-keys", "u-back"], ["u-done", "t-start", "t-privacy"],
             ["Ctrl+1 … Ctrl+5", "Ctrl+O", "Ctrl+=", "Ctrl+-", "Ctrl+0", "Ctrl+,", "Ctrl+Shift+/"]),
            ("/help?mode=window&from=deliver&topic=deliver-handoff",
             {"data-mode": "window", "data-from": "deliver", "data-topic": "deliver-handoff"},
             ["u-done", "t-deliver-handoff"], ["t-keys"], ["Back to Deliver", "Export Clip Map"]),
            # Values that are not on the lists are ignored, as if not given.
            ("/help?mode=window&from=publish&topic=Keys&section=storage",
             {"data-mode": "window", "data-section": "storage"},
             ["u-done", "t-start", "t-keys"], ["u-back"], []),
            ("/setup?mode=windows&section=Storage&from=",
             {"data-mode": "page"}, ["u-back", "s-machine"], ["u-done"], ["Back to console"]),
        ]
        for path, body, present, absent, texts in cases:
            with self.subTest(path=path):
                status, _, page = self.get(path)
                self.assertEqual(status, 200)
                doc = PageParser(page)
                for key, value in body.items():
                    self.assertEqual(doc.body.get(key), value, key)
                for key in ("data-from", "data-section", "data-topic"):
                    if key not in body:
                        self.assertNotIn(key, doc.body)
                for element in present:
                    self.assertIn(element, doc.ids)
                for element in absent:
                    self.assertNotIn(element, doc.ids)
                for text in texts:
                    self.assertIn(text, doc.visible_text())

    def test_done_closes_the_utility_window_inside_the_shell(self):
        for path, utility in (("/setup?mode=window", "settings"), ("/help?mode=window&from=library", "help")):
            with self.subTest(path=path):
                doc = PageParser(self.get(path)[2])
                done = doc.ids["u-done"][1]
                self.assertEqual((done.get("data-close"), done.get("href")), (utility, "/"))
        self.assertIn("close_utility_window", self.get("/setup?mode=window")[2])

    def test_hostile_query_values_never_reach_the_page_raw(self):
        hostile = '<script>alert(1)</script>"\'><img src=x>'
        quoted = urllib.request.quote(hostile)
        for path in ("/setup?mode=window&from=%s&section=%s" % (quoted, quoted),
                     "/help?mode=window&from=%s&topic=%s" % (quoted, quoted)):
            with self.subTest(path=path):
                status, _, page = self.get(path)
                self.assertEqual(status, 200)
                self.assertNotIn("<script>alert", page)
                self.assertNotIn("<img src=x>", page)
                self.assertNotIn("Back to <", PageParser(page).visible_text())

    # -- other paths -------------------------------------------------------

    def test_other_paths(self):
        cases = [
            ("/api/health", {}, 200, "application/json"),
            ("/nowhere", {}, 404, "application/json"),
            ("/setup/extra", {}, 404, "application/json"),
            ("/", {"Host": "console.example.com"}, 403, "application/json"),
            ("/", {"Host": "localhost:%d" % self.service.port}, 200, "text/html"),
        ]
        for path, headers, code, content_type in cases:
            with self.subTest(path=path, headers=headers):
                status, response_headers, body = self.get(path, headers)
                self.assertEqual(status, code)
                self.assertTrue(response_headers["Content-Type"].startswith(content_type))
        self.assertEqual(json.loads(self.get("/api/health")[2]), {"ok": True})


if __name__ == "__main__":
    unittest.main()
