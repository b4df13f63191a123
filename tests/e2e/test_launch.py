"""The shell launches its console service, waits for its proof of readiness, shows its page in
the window "Quenmar", and kills and reaps the service however it is ended."""

import json
import os
import signal
import time
import urllib.request
from pathlib import Path

import harness
from harness import CONSOLE_TITLE, RECEIPT_NAME, ShellTestCase, wait_until

PAGE_COLOUR = "#2e7d5b"  # the fixture page's background
EVIDENCE = ("test-root-only native window dimensions; not a visual, zoom, assistive-technology, "
            "or human-comprehension receipt")


def setUpModule():
    harness.start_session("launch")


def tearDownModule():
    harness.stop_session()


def expected_receipt(width, height, scale):
    return (
        "{\n"
        '  "schema": 1,\n'
        f'  "evidence_boundary": "{EVIDENCE}",\n'
        '  "declared_minimum_logical": [800.0, 600.0],\n'
        f'  "observed_physical": [{width}, {height}],\n'
        f'  "observed_logical": [{width / scale:.3f}, {height / scale:.3f}],\n'
        f'  "scale_factor": {scale:.3f}\n'
        "}\n")


class ConsoleLaunchTest(ShellTestCase):

    def wait_colour(self, window, colour, name):
        """Screenshots the window until its centre shows `colour`; returns the last image."""
        shots = []

        def shows():
            shots[:] = [self.display.screenshot(window, harness.artifact(name))]
            image = shots[0]
            return image.pixel(image.width // 2, image.height // 2) == colour
        try:
            wait_until(shows, 30, f"the window never showed {colour}", interval=0.3)
        except AssertionError:
            pass
        return shots[0]

    def test_service_launch_contract_console_window_and_exit(self):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        box = self.sandbox("contract")
        shell_path = "/opt/quenmar-e2e/bin:" + os.environ.get("PATH", "/usr/bin:/bin")
        env = box.env(self.display, extra={
            "PATH": shell_path,
            "QUENMAR_E2E_INHERITED": "passed through",
            # Inherited values of the variables that the shell sets are replaced.
            "VORLANE_PROFILE": "debug",
            "PYTHONDONTWRITEBYTECODE": "0",
            "VORLANE_CONFIG_DIR": "/nowhere",
        })
        before_ns = time.time_ns()
        run = self.start(bundle.exe, env, box.dir)
        window = run.wait_window(self.display, CONSOLE_TITLE)
        record = self.wait_page_loaded(box)
        after_ns = time.time_ns()

        root = Path(os.path.realpath(box.test_root))
        service_env = record["env"]
        token = service_env["VORLANE_READY_TOKEN"]
        self.assertRegex(token, rf"^{run.pid}-[1-9][0-9]*$")
        self.assertTrue(before_ns <= int(token.split("-")[1]) <= after_ns,
                        "the token's time stamp is not the launch time in ns since the epoch")

        port = record["cmdline"][3]
        self.assertRegex(port, r"^[1-9][0-9]*$")
        self.assertLess(int(port), 65536)
        self.assertEqual(record["cmdline"], [
            str(bundle.path("python3")), str(bundle.path("pipeline") / "serve.py"),
            "--port", port, "--db", str(root / "vorlane.db")])
        self.assertEqual(record["cwd"], str(bundle.path("pipeline")))
        self.assertEqual(record["ppid"], run.pid)

        ffmpeg_dir = bundle.path("ffmpeg").parent
        expected_env = {
            "VORLANE_READY_FILE": str(root / "runtime" / f"service-ready-{token}.txt"),
            "PATH": f"{ffmpeg_dir}:{shell_path}",
            "VORLANE_APP_DATA_ROOT": str(root),
            "VORLANE_DATA_DIR": str(root),
            "VORLANE_CONFIG_DIR": str(root / "config"),
            "VORLANE_PYTHON": str(bundle.path("python3")),
            "VORLANE_PROFILE": "release",
            "PYTHONDONTWRITEBYTECODE": "1",
            "QUENMAR_E2E_INHERITED": "passed through",
            "VORLANE_NATIVE_TEST_ROOT": str(box.test_root),
            "HOME": str(box.home),
        }
        for name, value in expected_env.items():
            with self.subTest(variable=name):
                self.assertEqual(service_env.get(name), value)
        # The console's secret is handed over in the environment (the fixture records only its
        # form), and every request of the console's page carries it in its cookie.
        self.assertEqual(service_env.get("VORLANE_CONSOLE_SECRET"), "64 hex digits")
        self.assertFalse((root / "config").exists(), "the shell created the configuration directory")
        self.assertEqual(list(box.xdg_data.iterdir()), [],
                         "a test run wrote into the user's data directory")

        # The page got the global script API with every compiled-in facility, the window-state
        # facility's calls included although that facility is not registered in test mode.
        loaded = [r for r in record["requests"] if r["path"].startswith("/loaded")]
        self.assertIn("shellkit=object&api=core,dialog,event,windowState", loaded[0]["path"])

        # The window shows the service's page, loaded by the web engine.
        page_requests = [r for r in record["requests"] if r["path"] == "/"]
        self.assertTrue(page_requests and "AppleWebKit" in page_requests[0]["user_agent"])
        self.assertEqual({r["secret"] for r in record["requests"]}, {"carried"}, record["requests"])
        image = self.wait_colour(window, PAGE_COLOUR, "console.png")
        self.assertEqual(image.pixel(image.width // 2, image.height // 2), PAGE_COLOUR,
                         f"the console window does not show the service's page (see console.png): "
                         f"{image.width}x{image.height}, colours {sorted(image.colours())[:8]}, "
                         f"the service's requests {[r['path'] for r in box.service_record()['requests']]}")

        # Readiness was proved and cleaned up: the ready file is gone, its directory stays.
        self.assertTrue((root / "runtime").is_dir())
        self.assertEqual(list((root / "runtime").iterdir()), [])
        self.assertFalse((root / "startup-error.txt").exists())

        receipt = (root / RECEIPT_NAME).read_text()
        values = json.loads(receipt)
        width, height = values["observed_physical"]
        self.assertEqual((width, height, values["scale_factor"]), (1440, 900, 1.0))
        self.assertEqual(receipt, expected_receipt(width, height, values["scale_factor"]))

        self.assertEqual(run.own_lines(), [])
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    def test_every_way_of_ending_kills_and_reaps_the_service(self):
        ways = [
            ("SIGINT", lambda run, window: run.signal(signal.SIGINT)),
            ("SIGHUP", lambda run, window: run.signal(signal.SIGHUP)),
            ("close request to the last window",
             lambda run, window: self.display.request_close(window)),
            ("Alt+F4 through the window manager",
             lambda run, window: self.display.press(window, "alt+F4")),
        ]
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        for name, end in ways:
            with self.subTest(name):
                box = self.sandbox(name)
                run = self.start(bundle.exe, box.env(self.display), box.dir)
                window = run.wait_window(self.display, CONSOLE_TITLE)
                self.wait_service(box)
                self.end_and_check(run, lambda r: end(r, window))
                self.assertEqual(run.own_lines(), [])

    def test_a_killed_shell_takes_its_service_with_it(self):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        box = self.sandbox("killed")
        run = self.start(bundle.exe, box.env(self.display), box.dir)
        run.wait_window(self.display, CONSOLE_TITLE)
        service = self.wait_service(box)["pid"]
        tree = harness.descendants(run.pid)
        run.signal(signal.SIGKILL)
        run.wait_exit()
        # As the subreaper we inherit the orphaned service: it must end by itself.
        self.assertEqual(harness.reap_orphans([service]), [], "the service outlived a killed shell")
        harness.reap_orphans([pid for pid in tree if pid != service])

    def test_service_search_path_when_the_shell_has_none(self):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        box = self.sandbox("no-path")
        run = self.start(bundle.exe, box.env(self.display, unset=("PATH",)), box.dir)
        run.wait_window(self.display, CONSOLE_TITLE)
        record = self.wait_service(box)
        self.assertEqual(record["env"]["PATH"], f"{bundle.path('ffmpeg').parent}:")
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))


class ReadinessTest(ShellTestCase):

    def test_readiness_needs_the_exact_token_and_an_accepting_port(self):
        cases = [
            # (name, fixture mode, a stale ready file of another launch present before start)
            ("token written a second before the port accepts", "late-port", False),
            ("another token first, the right one a second later", "foreign-token-first", False),
            ("stale ready file of an earlier launch", "serve", True),
        ]
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        for name, mode, stale in cases:
            with self.subTest(name):
                box = self.sandbox(name)
                runtime = box.test_root / "runtime"
                stale_file = runtime / "service-ready-1-1.txt"
                if stale:
                    runtime.mkdir(parents=True)
                    stale_file.write_text("1-1")
                run = self.start(bundle.exe, box.env(self.display, mode=mode), box.dir)
                run.wait_window(self.display, CONSOLE_TITLE)
                record = self.wait_page_loaded(box)
                events = record["events"]
                first_page = min(r["time"] for r in record["requests"] if r["path"] == "/")
                # The console was only opened after the right token and the listening port.
                self.assertGreater(first_page, events["token_written"])
                self.assertGreater(first_page, events["listening"])
                ready_file = Path(record["env"]["VORLANE_READY_FILE"])
                self.assertFalse(ready_file.exists())
                if stale:
                    self.assertEqual(stale_file.read_text(), "1-1", "a foreign ready file was touched")
                self.assertEqual(run.own_lines(), [])
                self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))


class DataDirectoryTest(ShellTestCase):

    def test_accepted_test_roots_are_used_in_canonical_form(self):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        cases = [
            # (name, builds TMPDIR and the root's value from the sandbox)
            ("root beneath a linked temporary directory, with a trailing slash",
             lambda box: self.linked_tmp(box)),
            ("root named exactly vorlane-native-test-",
             lambda box: (box.tmp, f"{box.tmp}/vorlane-native-test-")),
        ]
        for name, layout in cases:
            with self.subTest(name):
                box = self.sandbox(name)
                tmpdir, value = layout(box)
                env = box.env(self.display, test_root=value, extra={"TMPDIR": str(tmpdir)})
                run = self.start(bundle.exe, env, box.dir)
                run.wait_window(self.display, CONSOLE_TITLE)
                record = self.wait_service(box)
                root = Path(os.path.realpath(value))
                self.assertEqual(record["env"]["VORLANE_DATA_DIR"], str(root))
                self.assertEqual(record["cmdline"][5], str(root / "vorlane.db"))
                wait_until(lambda: (root / RECEIPT_NAME).is_file(), 30, "no dimension receipt")
                self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    @staticmethod
    def linked_tmp(box):
        link = box.dir / "tmp-link"
        link.symlink_to(box.tmp, target_is_directory=True)
        return link, f"{link}/vorlane-native-test-linked/"

    def test_release_mode_keeps_data_in_the_user_data_directory(self):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        cases = [
            ("XDG_DATA_HOME set", lambda box: ({}, box.xdg_data / "com.vorlane.shell")),
            ("XDG_DATA_HOME unset", lambda box: ({"unset": ("XDG_DATA_HOME",)},
                                                 box.home / ".local/share/com.vorlane.shell")),
        ]
        for name, layout in cases:
            with self.subTest(name):
                box = self.sandbox(name)
                options, data_dir = layout(box)
                env = box.env(self.display, test_root=None, **options)
                run = self.start(bundle.exe, env, box.dir)
                run.wait_window(self.display, CONSOLE_TITLE)
                record = self.wait_page_loaded(box)
                self.assertNotIn("VORLANE_NATIVE_TEST_ROOT", record["env"])
                self.assertEqual(record["env"]["VORLANE_DATA_DIR"], str(data_dir))
                self.assertEqual(record["env"]["VORLANE_APP_DATA_ROOT"], str(data_dir))
                self.assertEqual(record["cmdline"][5], str(data_dir / "vorlane.db"))
                self.assertTrue((data_dir / "runtime").is_dir())
                self.assertEqual(list((data_dir / "runtime").iterdir()), [])
                self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))
                self.assertEqual(box.files_named(RECEIPT_NAME), [], "a receipt outside test mode")
                self.assertEqual(box.files_named("native-window-zoom.json"), [])


class RealConsoleTest(ShellTestCase):

    def test_real_service_console_page(self):
        bundle = harness.real_bundle(self.workdir("bundle"))
        box = self.sandbox("real")
        run = self.start(bundle.exe, box.env(self.display), box.dir)
        window = run.wait_window(self.display, CONSOLE_TITLE)
        [service] = harness.service_processes(run.pid)
        argv = harness.cmdline(service)
        self.assertEqual(argv[1], str(bundle.path("pipeline") / "serve.py"))
        root = Path(os.path.realpath(box.test_root))
        self.assertEqual(argv[4:], ["--db", str(root / "vorlane.db")])
        self.assertTrue((root / "vorlane.db").is_file(), "the real service created no database")

        # What the window shows is the console: it carries the hooks the menu relies on.
        request = urllib.request.Request(f"http://127.0.0.1:{argv[3]}/",
                                         headers={"Cookie": "console_secret=" + harness.service_secret(service)})
        with urllib.request.urlopen(request, timeout=30) as answer:
            page = answer.read().decode()
        for view in ("ingest", "review", "publish", "handoff", "library"):
            self.assertIn(f'data-v="{view}"', page)

        def drawn():
            image = self.display.screenshot(window, harness.artifact("console-real.png"))
            corner = image.pixel(4, image.height - 4)
            return len(image.colours()) >= 3 and corner != "#ffffff"
        wait_until(drawn, 30, "the real console never drew a styled page (see console-real.png)",
                   interval=0.5)

        # Without a GPU only the web process, which draws, loads a GL driver (Mesa's software
        # renderer); the shell's own process loads none.
        if not any(name.startswith("renderD") for name in
                   (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else [])):
            def gl_driver(pid):
                return "_dri.so" in Path(f"/proc/{pid}/maps").read_text()
            [web] = [pid for pid in harness.descendants(run.pid)
                     if harness.cmdline(pid)[0].endswith("WebKitWebProcess")]
            self.assertTrue(gl_driver(web), "the web process draws without a GL driver?")
            self.assertFalse(gl_driver(run.pid), "the shell's own process loaded a GL driver")
        self.assertEqual(run.own_lines(), [])
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))


if __name__ == "__main__":
    import unittest
    unittest.main()
