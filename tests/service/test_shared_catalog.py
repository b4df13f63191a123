"""The shared catalog's rules, on a real PostgreSQL server, with two stations' stores
in process: marks made apart meet in the order they were made whatever the order they
arrive in; a record sent again after its answer was lost counts once; the catalog's
schema comes from its one definition and is brought up once; every station's
offloads, deliveries and reports are in it once, with their station, also when the
server went away in between or the station's library was kept before it joined."""

import csv
import io
import json
import shutil
import sqlite3
import tempfile
import time
import unittest
from unittest import mock
from pathlib import Path

import pg_cluster
from support import wait_for  # also puts the service package on the path
from station import library_sync, outbox, report, shared, shared_schema, store


@unittest.skipUnless(pg_cluster.available(), "PostgreSQL and its Python client are not installed")
class SharedCatalogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = pg_cluster.Cluster()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-catalog-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.conn = self.cluster.connect()
        self.addCleanup(self.conn.close)
        self.conn.execute("DROP SCHEMA public CASCADE")
        self.conn.execute("CREATE SCHEMA public")
        shared.prepare_catalog(self.conn)

    def station(self, name, joined=True):
        path = str(self.tmp / f"{name}.db")
        store.prove_database(path)
        st = store.Store(path)
        if joined:
            st.set_settings({"shared_library": self.cluster.address})
        return st, library_sync.Sharing(st, shared.ChangeFeed(), str(self.tmp / f"{name}-data"))

    def add_offload(self, st, sync, card, state="done", delivered=True):
        """An offload of one clip to two drives (the second failed it), with a file
        left out, its report written and a delivery of its clip."""
        drives = [self.tmp / f"{card}-{n}" for n in (1, 2)]
        offload_id = store.create_offload(st, f"/cards/{card}", card, "xxh64", '["md5"]', False,
                                          [(str(d / card), str(d), 2049, "/media/op/SHUTTLE_A", uuid) for d, uuid
                                           in zip(drives, ("802", "802/e2c1-77"))])
        store.set_offload_facts(st, offload_id, json.dumps({"project": "Glasshouse"}))
        store.record_scan(st, offload_id, [("CLIPS/A001C001.mov", 1000, 1), ("CLIPS/A001C002.mov", 24, 1)])
        store.record_skipped(st, offload_id, [("._A001C001.mov", "resource fork")])
        for position, rel_path, copy_state in ((0, "CLIPS/A001C001.mov", "verified"),
                                               (0, "CLIPS/A001C002.mov", "verified"),
                                               (1, "CLIPS/A001C001.mov", "verified"),
                                               (1, "CLIPS/A001C002.mov", "failed")):
            store.record_copy(st, offload_id, position, rel_path, copy_state, "ab12")
        store.record_file_states(st, offload_id, {"CLIPS/A001C001.mov": "verified", "CLIPS/A001C002.mov": "failed"})
        store.finish_offload(st, offload_id, state, "")
        written, _problems = report.write(st, offload_id, sync.data_dir, str(self.tmp / "media"))
        self.assertTrue(written)
        clip_id = self.add_clip(st)
        delivery_id = store.create_delivery(st, "proxy_h264", f"/out/{card}", [clip_id])
        if delivered:
            store.finish_delivery(st, delivery_id, "done")
        station = st.setting("station_id")
        return f"{station}-{offload_id}", f"{station}-{delivery_id}", st.one("SELECT uid FROM clips WHERE id = ?",
                                                                             (clip_id,))["uid"]

    def rows(self, sql, args=()):
        cur = self.conn.execute(sql, args)
        return [dict(zip([d.name for d in cur.description], r)) for r in cur.fetchall()]

    def add_clip(self, st):
        with st.transaction() as conn:
            clip_id = conn.execute("INSERT INTO clips (name, source_path, source_name) "
                                   "VALUES ('A001C001.mov', '/cards/A001/A001C001.mov', 'A001')").lastrowid
            conn.execute("INSERT INTO copies (clip_id, path) VALUES (?, '/media/Réserve/A001C001.mov')", (clip_id,))
            outbox.clip_changed(conn, clip_id)
        return clip_id

    def test_marks_meet_in_the_order_they_were_made(self):
        (a, sync_a), (b, sync_b) = self.station("a"), self.station("b")
        clip_a = self.add_clip(a)
        sync_a._send(self.conn)
        sync_b._receive(self.conn)
        clip_b = b.one("SELECT id FROM clips")["id"]
        # A marks first while it cannot reach the server; B marks later and sends first.
        store.change_clip(a, clip_a, {"note": "wide is better", "rating": 3})
        time.sleep(0.01)  # in one millisecond, the station ids would decide
        store.change_clip(b, clip_b, {"note": "close-up", "rating": 5})
        sync_b._send(self.conn)
        sync_a._send(self.conn)
        for st, sync, clip_id in ((a, sync_a, clip_a), (b, sync_b, clip_b)):
            sync._receive(self.conn)
            record = store.clip_record(st, clip_id)
            self.assertEqual((record["note"], record["rating"], record["marked_by"]),
                             ("close-up", 5, b.setting("station_id")))
            history = library_sync.history(st, record["uid"])
            self.assertEqual([(h["note"], h["rating"], h["station"], h["replaced_by"]) for h in history],
                             [("wide is better", 3, a.setting("station_id"), b.setting("station_id"))])
        # A later change on A wins in turn, and B's goes into the history.
        time.sleep(0.01)
        store.change_clip(a, clip_a, {"pick": "select"})
        sync_a._send(self.conn)
        sync_b._receive(self.conn)
        record = store.clip_record(b, clip_b)
        self.assertEqual((record["note"], record["pick"]), ("close-up", "select"))
        self.assertEqual(sorted(h["note"] for h in library_sync.history(b, record["uid"])),
                         ["close-up", "wide is better"])

    def test_every_copy_arrives_when_its_clip_changed_again_later(self):
        (a, sync_a), (b, sync_b) = self.station("a"), self.station("b")
        ids = [self.add_clip(a) for _ in range(4)]
        sync_a._send(self.conn)
        # The first clip changes again: its row now comes after every copy.
        with a.transaction() as conn:
            conn.execute("UPDATE clips SET codec = 'prores' WHERE id = ?", (ids[0],))
            outbox.clip_changed(conn, ids[0])
        sync_a._send(self.conn)
        with mock.patch.object(library_sync, "RECEIVE_BATCH", 2):
            sync_b._receive(self.conn)
        rows = b.query("SELECT c.uid, c.codec, COUNT(p.path) AS n FROM clips c LEFT JOIN copies p ON p.clip_id = c.id "
                       "GROUP BY c.id ORDER BY c.uid")
        self.assertEqual([(r["codec"], r["n"]) for r in rows], [("prores", 1), (None, 1), (None, 1), (None, 1)])

    def test_a_record_sent_again_counts_once(self):
        a, sync_a = self.station("a")
        clip_id = self.add_clip(a)
        store.change_clip(a, clip_id, {"rating": 2})
        records = [tuple(r) for r in a.query("SELECT seq, kind, uid, payload FROM outbox ORDER BY seq")]
        self.assertEqual([r[1] for r in records], ["clip", "marks"])
        station = a.setting("station_id")
        for _ in range(2):  # the answer to the first was lost: the outbox still holds them
            shared.send(self.conn, station, station + "/1", "a", records, sync_a._read_clip)
        counts = self.conn.execute("SELECT (SELECT COUNT(*) FROM library_clips), (SELECT COUNT(*) FROM library_copies), "
                                   "(SELECT COUNT(*) FROM mark_history), (SELECT COUNT(*) FROM received)").fetchone()
        self.assertEqual(counts, (1, 1, 0, 2))
        self.assertEqual(self.conn.execute("SELECT rating, marked_by FROM library_clips").fetchone(), (2, station))

    def test_the_catalog_schema_is_its_one_definition(self):
        shared.prepare_catalog(self.conn)  # again: nothing to do
        self.assertEqual(self.conn.execute("SELECT version FROM catalog_schema").fetchall(), [(shared_schema.VERSION,)])
        tables = [t for step in sorted(shared_schema.STEPS) for t in shared_schema.STEPS[step]]
        for table, columns, _constraints in tables:
            with self.subTest(table=table):
                found = [r[0] for r in self.conn.execute(
                    "SELECT column_name FROM information_schema.columns WHERE table_name = %s ORDER BY ordinal_position",
                    (table,))]
                self.assertEqual(found, [c[0] for c in columns])
        # The station's own history of marks is the same table.
        st, _sync = self.station("c")
        self.assertEqual([r["name"] for r in st.query("PRAGMA table_info(mark_history)")],
                         shared_schema.columns("mark_history"))
        self.conn.execute("UPDATE catalog_schema SET version = version + 1")
        with self.assertRaises(shared.SettingError):
            shared.prepare_catalog(self.conn)

    def test_every_station_offloads_delivers_and_reports_into_one_catalog(self):
        stations = [self.station(name) for name in ("a", "b")]
        made = {}
        for (st, sync), card in zip(stations, ("A001", "B002")):
            made[st.setting("station_id")] = self.add_offload(st, sync, card)
        for _st, sync in stations:
            sync._send(self.conn)
            sync._send(self.conn)  # nothing left: nothing twice
        offloads = self.rows("SELECT * FROM library_offloads ORDER BY card")
        self.assertEqual([(o["uid"], o["station"]) for o in offloads],
                         [(uids[0], station) for station, uids in made.items()])
        first = offloads[0]
        self.assertEqual({k: first[k] for k in ("card", "source_path", "project", "state", "hash_formats",
                                                 "files_total", "bytes_total", "files_done", "bytes_done",
                                                 "files_failed", "skipped")},
                         {"card": "A001", "source_path": "/cards/A001", "project": "Glasshouse", "state": "done",
                          "hash_formats": ["xxh64", "md5"], "files_total": 2, "bytes_total": 1024, "files_done": 1,
                          "bytes_done": 1000, "files_failed": 1, "skipped": 1})
        self.assertTrue(first["started_at"] and first["finished_at"])
        self.assertEqual([(d["root"], d["volume"], d["volume_uuid"], d["outcome"]) for d in first["destinations"]],
                         [(str(self.tmp / "A001-1" / "A001"), "SHUTTLE_A", "", "All 2 files verified."),
                          (str(self.tmp / "A001-2" / "A001"), "SHUTTLE_A", "e2c1-77",
                           "1 of 2 files verified; 1 failed.")])
        deliveries = self.rows("SELECT * FROM library_deliveries ORDER BY out_dir")
        self.assertEqual([(d["uid"], d["station"], d["preset"], d["out_dir"], d["state"],
                           [c["uid"] for c in d["clips"]]) for d in deliveries],
                         [(uids[1], station, "proxy_h264", f"/out/{card}", "done", [uids[2]])
                          for (station, uids), card in zip(made.items(), ("A001", "B002"))])
        self.assertTrue(all(d["created_at"] and d["finished_at"] for d in deliveries))
        reports = self.rows("SELECT * FROM library_reports ORDER BY offload_uid")
        self.assertEqual(sorted((r["offload_uid"], r["station"]) for r in reports),
                         sorted((uids[0], station) for station, uids in made.items()))
        data_dirs = {st.setting("station_id"): sync.data_dir for st, sync in stations}
        for r in reports:
            with self.subTest(report=r["offload_uid"]):
                kept = report.station_copy(data_dirs[r["station"]], int(r["offload_uid"].rsplit("-", 1)[1]), "csv")
                self.assertEqual(r["csv"], Path(kept).read_text(encoding="utf-8"))
                self.assertIn(["offload", "Card", "A001" if r["offload_uid"] == offloads[0]["uid"] else "B002"],
                              list(csv.reader(io.StringIO(r["csv"]))))
                self.assertIn("Offload report:", r["html"])
                self.assertNotIn("data:image", r["html"])
                self.assertEqual(shared.report_text(self.conn, r["offload_uid"], "csv"), r["csv"])
        # Any station reads them with the station that made each.
        listed = shared.offloads(self.conn)
        self.assertEqual(sorted((o["uid"], o["station"], bool(o["report_written_at"])) for o in listed),
                         sorted((uids[0], station, True) for station, uids in made.items()))
        self.assertEqual(self.conn.execute("SELECT COUNT(*) FROM library_clips").fetchone(), (2,))

    def test_records_wait_while_the_server_is_gone_and_arrive_once_in_order(self):
        a, _sync = self.station("a")
        sync = library_sync.Sharing(a, shared.ChangeFeed(), str(self.tmp / "a-data"))
        sync.start()
        self.addCleanup(sync.stop)
        wait_for("connected", lambda: sync.status()["state"] == "connected")
        first = self.add_offload(a, sync, "A001")
        wait_for("the outbox emptied", lambda: sync.status()["waiting"] == 0)
        self.cluster.stop()
        try:
            wait_for("the server missed", lambda: sync.status()["state"] == "unreachable")
            second = self.add_offload(a, sync, "A002", state="failed")
            store.reopen_offload(a, int(first[0].rsplit("-", 1)[1]), ("done",))
            store.finish_offload(a, int(first[0].rsplit("-", 1)[1]), "cancelled", "stopped by the operator")
            waiting = [tuple(r) for r in a.query("SELECT seq, kind, uid FROM outbox ORDER BY seq")]
            self.assertGreater(len(waiting), 5)
            self.assertIn("wait on this station", sync.status()["text"])
        finally:
            self.cluster.start()
        wait_for("the outbox emptied", lambda: sync.status()["waiting"] == 0)
        sync.stop()
        conn = self.cluster.connect()
        self.addCleanup(conn.close)
        got = {r[0]: r[1:] for r in conn.execute("SELECT uid, state, message FROM library_offloads")}
        self.assertEqual(got, {first[0]: ("cancelled", "stopped by the operator"), second[0]: ("failed", "")})
        self.assertEqual(conn.execute("SELECT COUNT(*), COUNT(DISTINCT offload_uid) FROM library_reports").fetchone(),
                         (2, 2))
        self.assertEqual(conn.execute("SELECT COUNT(*) FROM library_deliveries").fetchone(), (2,))
        sender = conn.execute("SELECT sender FROM received LIMIT 1").fetchone()[0]
        seqs = [r[0] for r in conn.execute("SELECT seq FROM received WHERE sender = %s ORDER BY seq", (sender,))]
        self.assertEqual(seqs, sorted(set(seqs)))
        self.assertLessEqual({w[0] for w in waiting}, set(seqs))
        # In the order they were made: the second offload, its report and its delivery,
        # then the first offload again.
        order = [r[0] for r in conn.execute(
            "SELECT uid FROM (SELECT uid, revision FROM library_offloads UNION ALL SELECT offload_uid || '/report', "
            "revision FROM library_reports UNION ALL SELECT uid || '/delivery', revision FROM library_deliveries) x "
            "WHERE uid = ANY(%s) ORDER BY revision", ([second[0], second[0] + "/report", second[1] + "/delivery",
                                                       first[0]],))]
        self.assertEqual(order, [second[0], second[0] + "/report", second[1] + "/delivery", first[0]])
        # Sent again as if the answer was lost: nothing new.
        before = conn.execute("SELECT uid, revision FROM library_offloads ORDER BY uid").fetchall()
        records = [(seq, kind, uid, "{}") for seq, kind, uid in waiting]
        station = a.setting("station_id")
        shared.send(conn, station, sender, "a", records, sync._read_clip, sync._read_record)
        self.assertEqual(conn.execute("SELECT uid, revision FROM library_offloads ORDER BY uid").fetchall(), before)

    def old_library(self, name):
        """A station's database at the schema before offloads went to a shared library."""
        path = str(self.tmp / f"{name}.db")
        conn = sqlite3.connect(path, isolation_level=None)
        for step in sorted(s for s in store.MIGRATIONS if s <= 7):
            for statement in store.MIGRATIONS[step]:
                conn.execute(statement)
        conn.execute("PRAGMA user_version = 7")
        conn.close()
        return path

    def test_a_joined_station_keeps_its_waiting_records_and_their_numbers(self):
        path = self.old_library("joined")
        st = store.Store(path)
        st.set_settings({"shared_library": self.cluster.address})
        with st.transaction() as conn:
            for n in range(1, 6):
                conn.execute("INSERT INTO outbox (kind, clip_uid, made_at) VALUES ('clip', ?, 'then')", (f"x-{n}",))
            conn.execute("DELETE FROM outbox WHERE seq <= 3 OR seq = 5")  # sent
        store.prove_database(path)
        self.assertEqual([tuple(r) for r in st.query("SELECT seq, kind, uid FROM outbox")], [(4, "clip", "x-4")])
        with st.transaction() as conn:
            outbox.offload_changed(conn, 1)  # no such offload: nothing queued
            conn.execute("INSERT INTO offloads (source_path, source_name, hash_format) VALUES ('/c', 'C', 'md5')")
            outbox.offload_changed(conn, 1)
        self.assertEqual([tuple(r) for r in st.query("SELECT seq, kind FROM outbox")], [(4, "clip"), (6, "offload")])
        with self.assertRaises(sqlite3.IntegrityError):
            with st.transaction() as conn:
                conn.execute("INSERT INTO outbox (kind, uid, made_at) VALUES ('other', 'x', 'now')")

    def test_a_library_kept_alone_moves_in_whole_when_the_station_joins(self):
        path = self.old_library("alone")
        alone = store.Store(path)
        sync = library_sync.Sharing(alone, shared.ChangeFeed(), str(self.tmp / "alone-data"))
        station = alone.setting("station_id")
        # Offloads, their reports and deliveries made by the earlier version.
        made = [self.add_offload(alone, sync, card, delivered=False) for card in ("A001", "A002")]
        with alone.transaction() as conn:
            conn.execute("UPDATE deliveries SET state = 'done'")
        store.prove_database(path)
        self.assertEqual(outbox.waiting(alone.connection()), 0)
        with alone.transaction() as conn:
            conn.execute("INSERT INTO settings (key, value) VALUES ('shared_library', ?)", (self.cluster.address,))
            outbox.queue_everything(conn)
        sync._send(self.conn)
        self.assertEqual(outbox.waiting(alone.connection()), 0)
        self.assertEqual(self.conn.execute("SELECT uid, station, card, state FROM library_offloads ORDER BY uid")
                         .fetchall(), [(m[0], station, card, "done") for m, card in zip(made, ("A001", "A002"))])
        self.assertEqual(self.conn.execute("SELECT offload_uid FROM library_reports ORDER BY 1").fetchall(),
                         [(m[0],) for m in made])
        self.assertEqual(self.conn.execute("SELECT uid, state, finished_at, clips FROM library_deliveries ORDER BY 1")
                         .fetchall(), [(m[1], "done", None, [{"uid": m[2], "state": "pending", "out_path": None}])
                                       for m in made])
        self.assertEqual(self.conn.execute("SELECT uid FROM library_clips ORDER BY 1").fetchall(),
                         [(m[2],) for m in made])

if __name__ == "__main__":
    unittest.main()
