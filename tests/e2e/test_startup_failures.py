"""Every way the start can fail ends the same way for the user: one line on standard error, the
diagnostic file in the data directory (when there is one), the startup-problem window, and no
service left behind."""

import os
import signal
import sqlite3
from pathlib import Path

import harness
from harness import (CONSOLE_TITLE, PROBLEM_TITLE, ShellTestCase, missing_resource_error,
                     startup_error_file_content, startup_failed_line)

ABSOLUTE_ROOT_ERROR = "VORLANE_NATIVE_TEST_ROOT must be an absolute vorlane-native-test-* directory"
BENEATH_TMP_ERROR = "VORLANE_NATIVE_TEST_ROOT must resolve beneath the system temporary directory"


def setUpModule():
    harness.start_session("failures")


def tearDownModule():
    harness.stop_session()


class StartupFailureTest(ShellTestCase):

    def fail_to_start(self, bundle, box, env, error, *, diagnostic_dir, cwd=None):
        """Runs a shell that must fail with `error` and checks what the user is left with."""
        run = self.start(bundle.exe, env, box.dir, cwd=cwd)
        run.wait_window(self.display, PROBLEM_TITLE)
        self.assertEqual(run.own_lines(), [startup_failed_line(error)], run.stderr())
        self.assertEqual(run.stderr().count("startup failed"), 1)
        diagnostics = box.files_named("startup-error.txt")
        if diagnostic_dir is None:
            self.assertEqual(diagnostics, [], "a diagnostic file was written without a data directory")
        else:
            path = Path(os.path.realpath(diagnostic_dir)) / "startup-error.txt"
            self.assertEqual([Path(os.path.realpath(p)) for p in diagnostics], [path])
            self.assertEqual(path.read_text(), startup_error_file_content(error))
        self.assertEqual(self.display.windows(CONSOLE_TITLE, pid=run.pid), [])
        self.assertEqual(box.files_named(harness.RECEIPT_NAME), [], "the problem window was instrumented")
        self.assert_no_service_left(run, box.service_record())
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))
        return run

    def test_missing_or_malformed_bundle_resources(self):
        cases = [
            # (name, resources left out, resources of the wrong kind, resource named in the error)
            ("Python runtime missing", {"python3"}, set(), "python3"),
            ("pipeline missing", {"pipeline"}, set(), "pipeline"),
            ("FFmpeg missing", {"ffmpeg"}, set(), "ffmpeg"),
            ("FFprobe missing", {"ffprobe"}, set(), "ffprobe"),
            ("terminology missing", {"terminology"}, set(), "terminology"),
            ("Python runtime and FFmpeg missing", {"python3", "ffmpeg"}, set(), "python3"),
            ("Python runtime is a directory", set(), {"python3"}, "python3"),
            ("pipeline is a file", set(), {"pipeline"}, "pipeline"),
        ]
        for name, omit, wrong_kind, named in cases:
            with self.subTest(name):
                bundle = harness.assemble_bundle(self.workdir(name), omit=omit, wrong_kind=wrong_kind)
                box = self.sandbox(name)
                self.fail_to_start(bundle, box, box.env(self.display),
                                   missing_resource_error(bundle, named), diagnostic_dir=box.test_root)
                self.assertIsNone(box.service_record(), "a service was started")

    def test_linked_resources_are_accepted(self):
        bundle = harness.assemble_bundle(self.workdir("linked"), linked={"pipeline", "terminology"})
        self.assertTrue(bundle.path("pipeline").is_symlink())
        box = self.sandbox("linked")
        run = self.start(bundle.exe, box.env(self.display), box.dir)
        run.wait_window(self.display, CONSOLE_TITLE)
        record = self.wait_service(box)
        self.assertEqual(record["cmdline"][1], str(bundle.path("pipeline") / "serve.py"))
        self.assertEqual(run.own_lines(), [])
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    def test_invalid_test_roots(self):
        # Each case: (name, builds (TMPDIR, root value, directory that must exist afterwards or
        # None, directory that must not) from the sandbox, error).
        cases = [
            ("empty value", lambda box: (box.tmp, "", None, None), ABSOLUTE_ROOT_ERROR),
            ("relative value with the right name",
             lambda box: (box.tmp, "vorlane-native-test-1", None, box.dir / "cwd" / "vorlane-native-test-1"),
             ABSOLUTE_ROOT_ERROR),
            ("wrong name", lambda box: (box.tmp, f"{box.tmp}/vorlane-test-1", None, box.tmp / "vorlane-test-1"),
             ABSOLUTE_ROOT_ERROR),
            ("value ending in ..",
             lambda box: (box.tmp, f"{box.tmp}/vorlane-native-test-1/..", None,
                          box.tmp / "vorlane-native-test-1"),
             ABSOLUTE_ROOT_ERROR),
            ("outside the temporary directory",
             lambda box: (box.tmp, f"{box.dir}/elsewhere/vorlane-native-test-1",
                          box.dir / "elsewhere" / "vorlane-native-test-1", None),
             BENEATH_TMP_ERROR),
            ("equal to the temporary directory",
             lambda box: (box.dir / "vorlane-native-test-tmp", f"{box.dir}/vorlane-native-test-tmp",
                          box.dir / "vorlane-native-test-tmp", None),
             BENEATH_TMP_ERROR),
            ("sharing only a character prefix with the temporary directory",
             lambda box: (box.dir / "T", f"{box.dir}/T2/vorlane-native-test-1",
                          box.dir / "T2" / "vorlane-native-test-1", None),
             BENEATH_TMP_ERROR),
        ]
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        for name, layout, error in cases:
            with self.subTest(name):
                box = self.sandbox(name)
                tmpdir, value, created, not_created = layout(box)
                Path(tmpdir).mkdir(parents=True, exist_ok=True)
                (box.dir / "cwd").mkdir()
                env = box.env(self.display, test_root=value, extra={"TMPDIR": str(tmpdir)})
                self.fail_to_start(bundle, box, env, error, diagnostic_dir=None, cwd=box.dir / "cwd")
                if created:
                    self.assertTrue(Path(created).is_dir(), "the test root was not created")
                if not_created:
                    self.assertFalse(Path(not_created).exists(), "an invalid test root was created")
                self.assertIsNone(box.service_record(), "a service was started")

    def test_bundle_path_with_a_separator(self):
        parent = self.workdir("separator") / "with:colon"
        parent.mkdir()
        bundle = harness.assemble_bundle(parent)
        box = self.sandbox("separator")
        self.fail_to_start(bundle, box, box.env(self.display), "path segment contains separator `:`",
                           diagnostic_dir=box.test_root)
        self.assertIsNone(box.service_record(), "a service was started")

    def test_service_that_does_not_become_ready(self):
        cases = [
            ("exits with status 3", "exit3",
             "the local Quenmar service exited during startup (exit status: 3)"),
            ("kills itself with SIGKILL", "sigkill",
             "the local Quenmar service exited during startup (signal: 9 (SIGKILL))"),
            # The only slow case: the shell waits out its 20 seconds.
            ("writes the token with a line break", "newline",
             "the local Quenmar service did not answer within 20 seconds"),
        ]
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        for name, mode, error in cases:
            with self.subTest(name):
                box = self.sandbox(name)
                run = self.fail_to_start(bundle, box, box.env(self.display, mode=mode), error,
                                         diagnostic_dir=box.test_root)
                record = box.service_record()
                self.assertEqual(record["ppid"], run.pid)
                ready_file = Path(record["env"]["VORLANE_READY_FILE"])
                self.assertFalse(ready_file.exists(), "the ready file was left behind")
                self.assertTrue(ready_file.parent.is_dir())

    def test_a_database_that_cannot_serve_is_named_in_the_station_log(self):
        """With the real service: a corrupt database, and an empty one while backups exist. The
        texts of the failed start stay as they are; station.log beside startup-error.txt says why."""
        def corrupt(root):
            conn = sqlite3.connect(root / "vorlane.db")
            conn.execute("CREATE TABLE filler (x TEXT)")
            conn.executemany("INSERT INTO filler VALUES (?)", [("x" * 500,)] * 200)
            conn.commit()
            conn.close()
            with open(root / "vorlane.db", "r+b") as db:
                db.seek(4096)
                db.write(b"\xa5" * 8192)

        def empty_beside_backups(root):
            (root / "backups").mkdir()
            (root / "backups" / "vorlane-20261212-180000.db").write_bytes(b"")
            (root / "vorlane.db").write_bytes(b"")

        error = "the local Quenmar service exited during startup (exit status: 1)"
        bundle = harness.assemble_bundle(self.workdir("real"), pipeline=harness.REAL_PIPELINE)
        for name, prepare, cause in (("corrupt", corrupt, "database disk image is malformed"),
                                     ("empty beside backups", empty_beside_backups,
                                      "backups/vorlane-20261212-180000.db")):
            with self.subTest(name):
                box = self.sandbox(name)
                box.test_root.mkdir(parents=True)
                prepare(box.test_root)
                run = self.start(bundle.exe, box.env(self.display), box.dir)
                window = run.wait_window(self.display, PROBLEM_TITLE)
                self.display.screenshot(window, harness.artifact(f"startup-failure-{name.replace(' ', '-')}.png"))
                self.assertIn(startup_failed_line(error), run.own_lines())
                self.assertEqual((box.test_root / "startup-error.txt").read_text(),
                                 startup_error_file_content(error))
                log = (box.test_root / "station.log").read_text()
                self.assertIn(" service: ", log)
                self.assertIn(cause, log)
                self.assertIn(" shell: startup failed: " + error, log)
                if name == "empty beside backups":
                    self.assertEqual((box.test_root / "vorlane.db").stat().st_size, 0)
                self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    def test_second_failure_replaces_the_diagnostic_file(self):
        broken = harness.assemble_bundle(self.workdir("broken"), omit={"python3"})
        exiting = harness.assemble_bundle(self.workdir("exiting"))
        box = self.sandbox("twice")
        self.fail_to_start(broken, box, box.env(self.display),
                           missing_resource_error(broken, "python3"), diagnostic_dir=box.test_root)
        self.fail_to_start(exiting, box, box.env(self.display, mode="exit3"),
                           "the local Quenmar service exited during startup (exit status: 3)",
                           diagnostic_dir=box.test_root)


if __name__ == "__main__":
    import unittest
    unittest.main()
