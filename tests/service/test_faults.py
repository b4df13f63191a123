"""Every request gets an answer: malformed, oversized and hostile input is answered with a 4xx
(a JSON error where the request reached the console's routes), the service logs one line for
it and no traceback, stays up, and changes nothing; a full disk is reported as a full disk."""

import json
import os
import shutil
import socket
import tempfile
import unittest
from pathlib import Path

import support


class FaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="quenmar-faults-"))
        cls.svc = support.Service(cls.tmp / "data").start()
        # A proxy the media route can serve, so that a Range header is really read.
        media = cls.svc.root / "media" / "1"
        media.mkdir(parents=True)
        (media / "proxy.mp4").write_bytes(bytes(range(256)) * 40)

    @classmethod
    def tearDownClass(cls):
        cls.svc.kill()
        shutil.rmtree(cls.tmp, True)

    def raw(self, request):
        """The status of the answer to raw bytes, and what followed the first answer."""
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
            s.sendall(request)  # every request here ends the connection (Connection: close, or a fault)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1."), data[:200])
        return int(data.split(b" ", 2)[1]), data

    def head(self, lines, body=b""):
        port = self.svc.port
        return (b"\r\n".join([lines[0], b"Host: 127.0.0.1:%d" % port, b"Cookie: " + self.svc.cookie().encode(),
                              b"Origin: http://127.0.0.1:%d" % port, *lines[1:]]) + b"\r\n\r\n" + body)

    def test_each_fault_is_answered_with_a_4xx(self):
        deep = b"[" * 100_000 + b"]" * 100_000
        deep_object = b'{"a":' * 50_000 + b"1" + b"}" * 50_000
        post = {"Content-Type": "application/json"}
        cases = [
            # name, method, path, body (bytes or None), extra headers, status
            ("20-digit clip id", "GET", "/api/clips/99999999999999999999", None, {}, 404),
            ("5000-digit clip id", "GET", "/api/clips/" + "9" * 5000, None, {}, 404),
            ("20-digit job id", "POST", "/api/jobs/99999999999999999999/cancel", b"{}", post, 404),
            ("20-digit offload id", "POST", "/api/offloads/99999999999999999999/resume", b"{}", post, 404),
            ("20-digit clip to change", "POST", "/api/clips/99999999999999999999", b"{}", post, 404),
            ("20-digit rating", "GET", "/api/clips?rating=99999999999999999999", None, {}, 400),
            ("negative rating", "GET", "/api/clips?rating=-1", None, {}, 400),
            ("20-digit clip in a clip map", "GET", "/api/handoff?format=edl&clips=99999999999999999999", None, {}, 400),
            ("20-digit clip in a delivery", "POST", "/api/deliveries",
             b'{"preset": "h264", "out_dir": "/tmp", "clip_ids": [99999999999999999999]}', post, 400),
            ("5000-digit Range", "GET", "/media/1/proxy.mp4", None, {"Range": "bytes=" + "9" * 5000 + "-"}, 416),
            ("20-digit Range", "GET", "/media/1/proxy.mp4", None, {"Range": "bytes=99999999999999999999-"}, 416),
            ("malformed Range", "GET", "/media/1/proxy.mp4", None, {"Range": "bytes=5-2"}, 416),
            ("100k-deep JSON array", "POST", "/api/settings", deep, post, 400),
            ("100k-deep JSON object", "POST", "/api/settings", deep_object, post, 400),
            ("5000-digit JSON number", "POST", "/api/settings", b'{"copy_rate_limit": ' + b"9" * 5000 + b"}", post, 400),
            ("lone surrogate in a setting", "POST", "/api/settings", b'{"project_name": "a\\ud800b"}', post, 400),
            ("lone surrogate in a note", "POST", "/api/clips/1", b'{"note": "\\udfff"}', post, 400),
            ("lone surrogate in a key", "POST", "/api/settings", b'{"\\ud800": 1}', post, 400),
            ("invalid UTF-8", "POST", "/api/settings", b'{"project_name": "\xff\xfe"}', post, 400),
            ("NUL in a search", "GET", "/api/clips?text=%00", None, {}, 400),
            ("NUL in a setting", "POST", "/api/settings", b'{"operator_name": "a\\u0000"}', post, 400),
            ("not an object", "POST", "/api/settings", b"[1, 2]", post, 400),
            ("not JSON", "POST", "/api/settings", b"{'a': 1}", post, 400),
            ("body over the limit", "POST", "/api/settings", b'{"a": "' + b"x" * (1024 * 1024 + 10) + b'"}', post, 413),
            ("Infinity as a speed", "POST", "/api/settings", b'{"copy_rate_limit": Infinity}', post, 400),
            ("NaN as a speed", "POST", "/api/settings", b'{"copy_rate_limit": "nan"}', post, 400),
            ("too many clip ids", "POST", "/api/handoff/save",
             json.dumps({"format": "csv", "clip_ids": [1] * 10001, "path": "/tmp/x.csv"}).encode(), post, 400),
            ("a list as a clip map format", "POST", "/api/handoff/save",
             b'{"format": [0.0], "clip_ids": [1], "path": "/tmp/map.edl"}', post, 400),
            ("an object as a delivery preset", "POST", "/api/deliveries",
             b'{"preset": {"a": 1}, "out_dir": "/tmp", "clip_ids": [1]}', post, 400),
            ("unknown method", "PUT", "/api/settings", b"{}", post, 405),
        ]
        before = support.snapshot(self.svc.root)
        for name, method, path, body, headers, status in cases:
            with self.subTest(name):
                answer_status, answer_headers, answer = self.svc.request(method, path, headers=dict(
                    headers, Cookie=self.svc.cookie()), body=None) if body is None else self.post(
                    method, path, body, headers)
                self.assertEqual(answer_status, status, answer[:200])
                if status != 416:
                    self.assertIn("error", json.loads(answer))
        self.assertEqual(support.snapshot(self.svc.root), before)
        self.assertEqual(self.svc.request("GET", "/api/health")[0], 200)
        self.assert_quiet()

    def post(self, method, path, body, headers):
        lines = [b"%s %s HTTP/1.1" % (method.encode(), path.encode()), b"Connection: close",
                 b"Content-Length: %d" % len(body)] + [f"{k}: {v}".encode() for k, v in headers.items()]
        status, data = self.raw(self.head(lines, body))
        head, _, answer = data.partition(b"\r\n\r\n")
        return status, head, answer

    def test_malformed_requests_are_answered(self):
        cases = [
            ("header line too long", self.head([b"GET /api/health HTTP/1.1", b"X-Long: " + b"a" * 9000]), 400),
            ("too many headers", self.head([b"GET /api/health HTTP/1.1"] + [b"X-%d: a" % i for i in range(200)]), 400),
            ("request line too long", self.head([b"GET /" + b"a" * 10000 + b" HTTP/1.1"]), 400),
            ("two Content-Lengths", self.head([b"POST /api/settings HTTP/1.1", b"Content-Type: application/json",
                                              b"Content-Length: 2", b"Content-Length: 40"], b"{}"), 400),
            ("20-digit Content-Length", self.head([b"POST /api/settings HTTP/1.1", b"Content-Type: application/json",
                                                  b"Content-Length: 99999999999999999999"], b"{}"), 400),
            ("no request line", b"GARBAGE\r\n\r\n", 400),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                self.assertEqual(self.raw(request)[0], status)
        self.assertEqual(self.svc.request("GET", "/api/health")[0], 200)

    def test_a_chunked_body_is_read_as_the_body_and_never_as_a_request(self):
        before = self.svc.api("GET", "/api/state")["settings"]["operator_name"]
        smuggled = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.svc.port
        body = json.dumps({"operator_name": "Chunked"}).encode()
        chunked = b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (5, body[:5], len(body) - 5, body[5:])
        status, data = self.raw(self.head([b"POST /api/settings HTTP/1.1", b"Content-Type: application/json",
                                           b"Transfer-Encoding: chunked"], chunked)
                                + self.head([b"GET /api/health HTTP/1.1", b"Connection: close"]))
        self.assertEqual(status, 200)
        self.assertEqual(data.count(b"HTTP/1.1 "), 2, data)  # the change, then the health check
        self.assertEqual(self.svc.api("GET", "/api/state")["settings"]["operator_name"], "Chunked")
        # A chunk whose content is a request is content, not a request.
        status, data = self.raw(self.head([b"POST /api/settings HTTP/1.1", b"Content-Type: application/json",
                                           b"Transfer-Encoding: chunked", b"Connection: close"],
                                          b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)))
        self.assertEqual((status, data.count(b"HTTP/1.1 ")), (400, 1), data)
        self.svc.api("POST", "/api/settings", {"operator_name": before})

    def test_a_search_for_a_nul_matches_nothing_instead_of_everything(self):
        self.assertEqual(self.svc.request("GET", "/api/clips?text=%00")[0], 400)
        self.assertEqual(self.svc.api("GET", "/api/clips?text=%25")["clips"], [])

    def assert_quiet(self):
        errors = self.svc.errors()
        self.assertNotIn("Traceback", errors)
        for line in errors.splitlines():
            self.assertTrue(line.startswith("Quenmar console service: "), line)


class DiskFullTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-full-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.mount = self.tmp / "small"
        support.mount_drive(self, self.mount, 4, kind="tmpfs")

    def test_a_full_disk_is_reported_as_full(self):
        svc = support.Service(self.mount / "data").start()
        self.addCleanup(svc.kill)
        svc.api("POST", "/api/settings", {"project_name": "Full" * 50})
        with open(self.mount / "filler", "wb") as filler:
            try:
                while True:
                    filler.write(b"\0" * 65536)
                    filler.flush()
            except OSError:
                pass
        status, _, body = svc.request("POST", "/api/backup", {})
        self.assertEqual((status, json.loads(body)["error"]),
                         (507, "The disk that holds the station database is full."))
        self.assertEqual(list((self.mount / "data" / "backups").iterdir()), [], "a partial backup was left")
        self.assertEqual(svc.request("GET", "/api/health")[0], 200)
        self.assertNotIn("Traceback", svc.errors())


if __name__ == "__main__":
    unittest.main()
