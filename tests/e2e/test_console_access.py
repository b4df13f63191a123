"""Only the shell's own windows can use the console service. Another user of the machine, and
the same user without the windows' cookie, get 403 from every route, with hostile requests
that would otherwise copy, overwrite or rename, and change nothing; the secret they would need
lies in no file and in no environment they can read."""

import json
import os
import subprocess
import sys
import urllib.request
from pathlib import Path

import harness
from harness import CONSOLE_TITLE, ShellTestCase, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "service"))
import support  # noqa: E402  (the service's route table)

OTHER_UID = 4242

# Runs as the prober: every request as a browser page of another site or a program would send
# it, with the console's Host and Origin but without the cookie. Standard library only.
PROBE = r"""
import http.client, json, sys
port, service_pid, requests = json.load(sys.stdin)
answers = []
for method, path, body in requests:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Host": "127.0.0.1:%d" % port, "Origin": "http://127.0.0.1:%d" % port}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    connection.request(method, path, body=data, headers=headers)
    answer = connection.getresponse()
    answers.append([method, path, answer.status, answer.read().decode()])
    connection.close()
try:
    open("/proc/%d/environ" % service_pid, "rb").read()
    environ = "readable"
except OSError as err:
    environ = type(err).__name__
print(json.dumps({"answers": answers, "environ": environ}))
"""


class ConsoleAccessTest(ShellTestCase):

    def probe(self, port, service, requests, as_other_user):
        command = [sys.executable, "-c", PROBE]
        if as_other_user:
            command = ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups"] + command
        result = subprocess.run(command, input=json.dumps([port, service, requests]), capture_output=True,
                                text=True, cwd="/", env={"PATH": "/usr/bin:/bin"}, timeout=120, check=True)
        return json.loads(result.stdout)

    def test_only_the_console_window_is_answered(self):
        work = self.workdir("work")
        # What a hostile request aims at: a folder the other user cannot read, to be copied into
        # a folder of theirs, and a file they cannot write, to be overwritten with a clip map.
        private = work / "private"
        private.mkdir(mode=0o700)
        (private / "SECRET.mov").write_bytes(b"\0private footage\0" * 64)
        theirs = work / "theirs"
        theirs.mkdir()
        os.chown(theirs, OTHER_UID, OTHER_UID)
        target = work / "target.edl"
        target.write_text("kept\n")
        os.chmod(work, 0o755)

        bundle = harness.real_bundle(self.workdir("bundle"))
        box = self.sandbox("access")
        run = self.start(bundle.exe, box.env(self.display), box.dir)
        run.wait_window(self.display, CONSOLE_TITLE)
        [service] = harness.service_processes(run.pid)
        port = int(harness.cmdline(service)[3])
        secret = harness.service_secret(service)
        self.assertRegex(secret, r"^[0-9a-f]{64}$")
        self.assertNotIn(secret, " ".join(harness.cmdline(service)))
        root = Path(os.path.realpath(box.test_root))

        def ask(path):
            request = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                             headers={"Cookie": "console_secret=" + secret})
            with urllib.request.urlopen(request, timeout=30) as answer:
                return json.loads(answer.read())
        wait_until(lambda: ask("/api/state"), 30, "the console service does not answer its own cookie")

        hostile = {"source": str(private), "destinations": [str(theirs)], "operator_name": "Mallory",
                   "project_name": "Taken", "format": "edl", "clip_ids": [1], "path": str(target),
                   "preset": "h264", "out_dir": str(theirs), "name": "x.db"}
        requests = support.route_requests(hostile)
        def service_files():
            # The shell's own receipt of the window's size may change as the window settles.
            return {k: v for k, v in support.snapshot(root).items() if k != harness.RECEIPT_NAME}
        before = service_files(), support.snapshot(work)
        for as_other_user in (True, False):
            with self.subTest(as_other_user=as_other_user):
                found = self.probe(port, service, requests, as_other_user)
                self.assertEqual([(m, p, status) for m, p, status, _ in found["answers"]],
                                 [(m, p, 403) for m, p, _ in requests])
                if as_other_user:
                    self.assertEqual(found["environ"], "PermissionError")
        self.assertEqual(ask("/api/jobs")["jobs"], [])
        self.assertEqual((service_files(), support.snapshot(work)), before)
        self.assertEqual(ask("/api/state")["settings"]["project_name"], "")

        # The console still works for its window, and the secret was never written anywhere.
        for path in box.dir.rglob("*"):
            if path.is_file() and not path.is_symlink():
                self.assertNotIn(secret.encode(), path.read_bytes(), path)
        self.end_and_check(run, lambda r: r.signal())


def setUpModule():
    harness.start_session("console-access")


def tearDownModule():
    harness.stop_session()


if __name__ == "__main__":
    import unittest
    unittest.main()
