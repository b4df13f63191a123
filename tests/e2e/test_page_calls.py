"""Page commands from the console window as the permission check decides them: a page on
127.0.0.1 (any path, query and fragment) reaches the shell's commands and the framework, the same
page under the host name localhost is refused before anything runs, and hostile calls are
answered rather than left hanging."""

import signal

import harness
from harness import CONSOLE_TITLE, ShellTestCase, wait_until


def setUpModule():
    harness.start_session("page-calls")


def tearDownModule():
    harness.stop_session()


class PageCommandsTest(ShellTestCase):

    def test_loopback_pages_call_and_localhost_pages_are_refused(self):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        box = self.sandbox("calls")
        run = self.start(bundle.exe, box.env(self.display, mode="calls-page"), box.dir)
        run.wait_window(self.display, CONSOLE_TITLE)
        stages = ("loopback", "loopback-deep", "localhost")
        reports = wait_until(
            lambda: (lambda r: r if all(s in r for s in stages) else None)(
                (box.service_record() or {}).get("reports", {})),
            harness.WINDOW_TIMEOUT, "the pages never reported all three stages")

        for stage in ("loopback", "loopback-deep"):
            with self.subTest(stage=stage):
                results = reports[stage]["results"]
                self.assertEqual(results["api"], "object")
                # Let through: the shell's handler answers (whatever it says of the arguments),
                # and a framework command without an implementation says so.
                closing = results["close_utility_window"]
                self.assertFalse(closing["ok"])
                self.assertNotIn("is refused", closing["error"])
                self.assertEqual(results["unsupported"],
                                 {"ok": False, "error": "tray.create is not supported"})
                # In test mode the window-state facility is not registered.
                self.assertEqual(results["facility"], {
                    "ok": False, "error": "window_state.file_name is not supported"})
                self.assertTrue(results["unknown"]["error"].startswith(
                    'no_such_command is refused: no grant lets window "console"'))
                self.assertIn("nests deeper than 64 levels", results["deep"]["error"])
                self.assertIn("not a JSON object", results["surrogate"]["error"])
        self.assertTrue(reports["loopback-deep"]["url"].endswith("/any/path?x=1#fragment"))

        local = reports["localhost"]
        self.assertTrue(local["url"].startswith("http://localhost:"))
        results = local["results"]
        for name, command in (("close_utility_window", "close_utility_window"),
                              ("unsupported", "tray.create"),
                              ("facility", "window_state.file_name"),
                              ("unknown", "no_such_command")):
            with self.subTest(call=name):
                self.assertFalse(results[name]["ok"])
                self.assertEqual(results[name]["error"],
                                 f'{command} is refused: no grant lets window "console" '
                                 f'(webview "console") call it from {local["url"]}')
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))
