"""The service's guards: it proves its database before it announces itself, answers
only requests addressed to it, takes changes only from its own pages, serves no file
by a path from the request, and is not held by idle connections."""

import json
import os
import shutil
import socket
import sqlite3
import tempfile
import unittest
from pathlib import Path

import support
from station import store


class StartCheckTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-start-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def start_fails(self, prepare, reason):
        svc = support.Service(self.tmp / "data")
        svc.root.mkdir(parents=True, exist_ok=True)
        prepare(svc.db)
        svc.start(wait=False)
        self.addCleanup(svc.kill)
        self.assertEqual(svc.proc.wait(timeout=20), 1)
        self.assertFalse(svc.ready_file.exists(), "a ready token was written")
        self.assertIn(reason, svc.errors())
        # The reason is kept beside startup-error.txt, where a support person looks.
        log = (svc.root / "station.log").read_text()
        self.assertEqual(len(log.splitlines()), 1, log)
        self.assertIn(" service: ", log)
        self.assertIn(reason, log)
        return log

    def test_a_database_that_cannot_serve_ends_the_start_with_the_reason(self):
        def garbage_after_first_page(db):
            conn = sqlite3.connect(db)
            conn.execute("CREATE TABLE filler (x TEXT)")
            conn.executemany("INSERT INTO filler VALUES (?)", [("x" * 500,)] * 200)
            conn.commit()
            conn.close()
            with open(db, "r+b") as f:
                f.seek(4096)
                f.write(os.urandom(os.path.getsize(db) - 4096))

        def newer(db):
            conn = sqlite3.connect(db)
            conn.execute("PRAGMA user_version = 99")
            conn.close()

        cases = [
            (garbage_after_first_page, "is damaged"),
            (lambda db: Path(db).write_bytes(b"not a database at all" * 100), "file is not a database"),
            (newer, "newer than this service understands"),
        ]
        for prepare, reason in cases:
            with self.subTest(reason=reason, prepare=prepare.__name__):
                shutil.rmtree(self.tmp / "data", True)
                self.start_fails(prepare, reason)

    def test_an_empty_database_beside_backups_is_refused_and_the_backup_named(self):
        def empty_beside_backups(db):
            backups = Path(db).parent / "backups"
            backups.mkdir()
            for name in ("vorlane-20261101-090000.db", "vorlane-20261212-180000.db"):
                sqlite3.connect(backups / name).close()
            Path(db).write_bytes(b"")

        log = self.start_fails(empty_beside_backups, "is empty although the station keeps backups")
        self.assertIn("backups/vorlane-20261212-180000.db", log)
        self.assertEqual(os.path.getsize(self.tmp / "data" / "vorlane.db"), 0, "the empty file was started afresh")

    def test_an_empty_database_without_backups_starts_afresh(self):
        svc = support.Service(self.tmp / "fresh")
        svc.root.mkdir(parents=True)
        svc.db.write_bytes(b"")
        svc.start()
        self.addCleanup(svc.kill)
        self.assertFalse((svc.root / "station.log").exists())

    def test_an_older_database_is_migrated_with_its_records(self):
        db = self.tmp / "vorlane.db"
        conn = sqlite3.connect(db)
        conn.executescript(store.MIGRATIONS[1][0] + ";" + store.MIGRATIONS[1][1] + ";" +
                           "INSERT INTO clips (name, source_path, reel, status) VALUES ('A.mov', '/c/A.mov', 'A', "
                           "'selected'); INSERT INTO settings VALUES ('operator_name', 'Kim'); PRAGMA user_version = 1;")
        conn.close()
        store.prove_database(str(db))
        s = store.Store(str(db))
        self.assertEqual(s.one("PRAGMA user_version")[0], store.SCHEMA_VERSION)
        self.assertEqual(s.one("PRAGMA journal_mode")[0], "wal")
        clip = s.one("SELECT name, reel, pick FROM clips")
        self.assertEqual(tuple(clip), ("A.mov", "A", "select"))
        self.assertEqual(s.setting("operator_name"), "Kim")

    def test_marks_in_seconds_become_frames(self):
        db = self.tmp / "vorlane.db"
        conn = support.database_at(db, 2)
        cases = [
            # frame rate, duration, mark in (s), mark out (s): frames, frame in, last frame
            ("24000/1001", 4.004, 1.026, 2.0, 96, 24, 46),  # 1.026 s lies in frame 24; 2.0 s ends inside frame 47
            ("25/1", 2.0, 0.4, 1.6, 50, 10, 39),
            ("30000/1001", 3.003, None, 1.001, 90, None, 29),
            (None, None, 0.0, 0.04, None, 0, 0),  # no rate known: counted at 25
            ("0/0", 1.5, 1.0, None, 38, 25, None),
        ]
        for n, (rate, duration, mark_in, mark_out, *_) in enumerate(cases):
            conn.execute("INSERT INTO clips (name, source_path, frame_rate, duration, mark_in, mark_out) "
                         "VALUES (?, ?, ?, ?, ?, ?)", (f"C{n}.mov", f"/c/C{n}.mov", rate, duration, mark_in, mark_out))
        conn.close()
        store.prove_database(str(db))
        rows = store.Store(str(db)).query(
            "SELECT frame_count, mark_in, mark_out, typeof(mark_in) FROM clips ORDER BY id")
        self.assertEqual([tuple(r)[:3] for r in rows], [c[4:] for c in cases])
        self.assertEqual(rows[0][3], "integer")

    def test_a_failed_migration_step_leaves_the_previous_version(self):
        db = self.tmp / "vorlane.db"
        conn = sqlite3.connect(db)
        conn.executescript(store.MIGRATIONS[1][0] + ";" + store.MIGRATIONS[1][1] + ";"
                           "CREATE TABLE offloads (x); PRAGMA user_version = 1;")  # step 2 will collide
        conn.close()
        with self.assertRaises(store.StoreError):
            store.prove_database(str(db))
        conn = sqlite3.connect(db)
        self.assertEqual(conn.execute("PRAGMA user_version").fetchone()[0], 1)
        self.assertIn("status", [r[1] for r in conn.execute("PRAGMA table_info(clips)")])
        conn.close()


class GuardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="quenmar-guard-"))
        cls.svc = support.Service(cls.tmp / "data").start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.kill()
        shutil.rmtree(cls.tmp, True)

    def raw(self, request, cookie=True):
        if cookie:  # as the shell's web view sends it, right after the request line
            line, _, rest = request.partition(b"\r\n")
            request = line + b"\r\nCookie: " + self.svc.cookie().encode() + b"\r\n" + rest
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
            s.sendall(request)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
                if b"\r\n\r\n" in data:
                    head, _, body = data.partition(b"\r\n\r\n")
                    length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                    if length and len(body) >= int(length[0].split(b":")[1]):
                        break
        return int(data.split(b" ", 2)[1])

    def test_requests_not_addressed_to_this_service_are_refused(self):
        port = self.svc.port
        cases = [
            (b"GET / HTTP/1.0\r\n\r\n", 403),  # no Host at all
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (port + 1), 403),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 403),
            (b"GET / HTTP/1.1\r\nHost: rebound.example:%d\r\nConnection: close\r\n\r\n" % port, 403),
            (b"GET /api/state HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n" % port, 200),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port, 200),
        ]
        for request, status in cases:
            with self.subTest(request=request):
                self.assertEqual(self.raw(request), status)

    def test_every_route_refuses_a_request_without_the_console_secret(self):
        port = self.svc.port
        before = support.snapshot(self.svc.root)
        wrong = [None, "console_secret=", "console_secret=" + "0" * 64, "console_secret=" + self.svc.secret[:-1],
                 "console_secret=" + self.svc.secret + "0", "other=" + self.svc.secret,
                 "console_secret=\"%s\"x" % self.svc.secret]
        for method, path, body in support.route_requests({"name": "x", "format": "edl"}):
            for cookie in wrong:
                with self.subTest(route=method + " " + path, cookie=cookie):
                    headers = {"Cookie": cookie, "Origin": "http://127.0.0.1:%d" % port}
                    status, _, answer = self.svc.request(method, path, body, headers)
                    self.assertEqual((status, json.loads(answer)["error"]),
                                     (403, "This console answers only its own windows."))
        self.assertEqual(support.snapshot(self.svc.root), before)

    def test_changes_from_another_origin_are_refused(self):
        body = {"operator_name": "Mallory"}
        port = self.svc.port
        cases = [
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": "http://127.0.0.1:%d" % (port + 1)}, 403),
            ({"Origin": "null"}, 403),
            ({"Sec-Fetch-Site": "cross-site"}, 403),
            ({"Sec-Fetch-Site": "same-site"}, 403),
            ({"Origin": None}, 403),  # a change says where it comes from
            ({"Content-Type": "text/plain"}, 415),  # what a cross-site form can send without asking first
            ({"Origin": "http://127.0.0.1:%d" % port, "Sec-Fetch-Site": "same-origin"}, 200),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                self.assertEqual(self.svc.request("POST", "/api/settings", body, headers)[0], status)
        self.assertEqual(self.svc.api("GET", "/api/state")["settings"]["operator_name"], "Mallory")
        self.svc.api("POST", "/api/settings", {"operator_name": ""})

    def test_no_file_is_served_or_written_by_a_path_from_the_request(self):
        for path in ("/media/../serve.py", "/media/1/../../serve.py", "/media/%2e%2e/%2e%2e/etc/passwd",
                     "/media/1/thumb.jpg/../../../etc/passwd", "/static/../serve.py", "/station/web.py",
                     "/media/1/..%2f..%2fvorlane.db", "/..%2f..%2fetc/passwd", "/media/-1/thumb.jpg"):
            with self.subTest(path=path):
                status, _, body = self.svc.request("GET", path)
                self.assertEqual(status, 404)
                self.assertNotIn(b"root:", body)
        # A source is walked, never escaped: a link on the card to a private file is not followed.
        card = self.tmp / "card"
        card.mkdir(exist_ok=True)
        (card / "clip.mov").write_bytes(b"\0" * 100)
        os.symlink("/etc/passwd", card / "passwd.mov")
        drive = self.tmp / "drive"
        drive.mkdir(exist_ok=True)
        job = self.svc.wait_job(self.svc.api("POST", "/api/offloads", {"source": str(card),
                                                                      "destinations": [str(drive)]})["job"])
        self.assertEqual(sorted(os.listdir(drive / "card")), ["ascmhl", "clip.mov"], job["message"])
        # A clip map goes only to an absolute path in an existing folder.
        for path in ("relative.edl", str(self.tmp / "missing" / "map.edl")):
            with self.subTest(save=path):
                self.svc.api("POST", "/api/handoff/save", {"format": "edl", "clip_ids": [1], "path": path}, expect=400)

    def test_idle_connections_do_not_hold_the_service(self):
        # Far more idle connections than a pool of threads would have: each costs a
        # socket only, and the console's own requests are answered meanwhile.
        idle = []
        try:
            for _ in range(200):
                idle.append(socket.create_connection(("127.0.0.1", self.svc.port), timeout=10))
            self.assertEqual(self.raw(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.svc.port), 200)
            self.assertEqual(self.svc.request("GET", "/api/state")[0], 200)
        finally:
            for s in idle:
                s.close()

if __name__ == "__main__":
    unittest.main()
