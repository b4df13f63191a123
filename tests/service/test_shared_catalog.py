"""The shared catalog's rules, on a real PostgreSQL server, with two stations' stores
in process: marks made apart meet in the order they were made whatever the order they
arrive in; a record sent again after its answer was lost counts once; the catalog's
schema comes from its one definition and is brought up once."""

import shutil
import tempfile
import time
import unittest
from unittest import mock
from pathlib import Path

import pg_cluster
import support  # noqa: F401  (puts the service package on the path)
from station import library_sync, outbox, shared, shared_schema, store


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

    def station(self, name):
        path = str(self.tmp / f"{name}.db")
        store.prove_database(path)
        st = store.Store(path)
        st.set_settings({"shared_library": self.cluster.address})
        return st, library_sync.Sharing(st, shared.ChangeFeed())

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
        for table, columns, _constraints in shared_schema.STEPS[1]:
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


if __name__ == "__main__":
    unittest.main()
