"""The two commands the shell's pages may call, from real pages in the real shell: Help opened
from the console with hints, hints outside their lists dropped, Done from the Help page, and the
same call refused to a page on another origin."""

import json
import signal
import urllib.parse
import urllib.request

import harness
from harness import CONSOLE_TITLE, ShellTestCase, wait_until
from test_menu import HELP_TITLE, page_events, page_loads

UNKNOWN = "Unknown Vorlane utility window."


def setUpModule():
    harness.start_session("page-commands")


def tearDownModule():
    harness.stop_session()


class PageCommandsTest(ShellTestCase):

    def queue(self, box, page, **work):
        port = self.port(box)
        request = urllib.request.Request(f"http://127.0.0.1:{port}/queue", method="POST",
                                         data=json.dumps({"page": page, **work}).encode())
        urllib.request.urlopen(request, timeout=10).read()

    def port(self, box):
        argv = box.service_record()["argv"]
        return int(argv[argv.index("--port") + 1])

    def call(self, box, page, command, args):
        """What the page at `page` ("/", "/help") got back from the call."""
        before = len(page_events(box, "call"))
        self.queue(box, page, command=command, args=args)
        outcomes = wait_until(lambda: page_events(box, "call")[before:], 30,
                              f"the page {page} never reported the outcome of {command}")
        return json.loads(outcomes[0][1])

    def test_pages_open_and_close_the_utility_windows(self):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        box = self.sandbox("commands")
        run = self.start(bundle.exe, box.env(self.display, extra={"QUENMAR_FIXTURE_CALLS": "1"}),
                         box.dir)
        run.wait_window(self.display, CONSOLE_TITLE)
        self.wait_page_loaded(box)

        self.assertEqual(self.call(box, "/", "open_utility_window", {"utility": "console"}),
                         {"ok": False, "error": UNKNOWN})

        self.assertEqual(self.call(box, "/", "open_utility_window",
                                   {"utility": "help", "topic": "keys", "returnContext": "review"}),
                         {"ok": True, "value": None})
        help_window = run.wait_window(self.display, HELP_TITLE)
        wait_until(lambda: page_loads(box, "/help") == ["/help?mode=window&from=review&topic=keys"],
                   30, f"Help loaded {page_loads(box, '/help')}")

        # Done from the Help page: the call resolves with null and the window goes.
        self.assertEqual(self.call(box, "/help", "close_utility_window", {"utility": "help"}),
                         {"ok": True, "value": None})
        wait_until(lambda: not self.display.windows(HELP_TITLE, pid=run.pid), 30,
                   "the Help window stayed")
        self.assertEqual(self.call(box, "/", "close_utility_window", {"utility": "help"}),
                         {"ok": False, "error": "The help window is already closed."})

        # Hints outside their lists are dropped.
        self.assertEqual(self.call(box, "/", "open_utility_window",
                                   {"utility": "help", "topic": "Keys", "returnContext": "publish"}),
                         {"ok": True, "value": None})
        wait_until(lambda: page_loads(box, "/help")[1:] == ["/help?mode=window"], 30,
                   f"Help loaded {page_loads(box, '/help')}")
        self.assertEqual(self.call(box, "/help", "close_utility_window", {"utility": "help"}),
                         {"ok": True, "value": None})
        wait_until(lambda: not self.display.windows(HELP_TITLE, pid=run.pid), 30,
                   "the Help window stayed")

        # The same page served on localhost is another origin: refused before the command runs.
        loads = len(page_loads(box, "/"))
        self.queue(box, "/", navigate=f"http://localhost:{self.port(box)}/")
        wait_until(lambda: len(page_loads(box, "/")) > loads, 30, "the console did not navigate")
        refused = self.call(box, "/", "open_utility_window", {"utility": "help"})
        self.assertFalse(refused["ok"], refused)
        self.assertNotEqual(refused["error"], UNKNOWN)
        self.assertEqual(self.display.windows(HELP_TITLE, pid=run.pid), [])
        self.assertEqual(page_loads(box, "/help")[2:], [])

        self.assertEqual(run.own_lines(), [])
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))


if __name__ == "__main__":
    import unittest
    unittest.main()
