"""The Library's store: full-text search over everything a clip is known by, kept in
step by the store and brought to libraries made before it; pages after a key in every
order; a query that runs too long is stopped."""

import random
import shutil
import sqlite3
import tempfile
import unittest
from unittest import mock
from pathlib import Path

import support  # noqa: F401  (puts the service package on the path)
from station import library, search_index, store


def add_clip(conn, name, added, copies=(), reel=None, camera=None, note="", rating=0, pick="none", project=""):
    clip_id = conn.execute(
        "INSERT INTO clips (name, rel_path, source_path, source_name, reel, camera, note, rating, pick, added_at, "
        "project) VALUES (?, ?, ?, 'A001', ?, ?, ?, ?, ?, ?, ?)",
        (name, name, "/cards/A001/CLIPS/" + name, reel, camera, note, rating, pick, added, project)).lastrowid
    for path in copies:
        conn.execute("INSERT INTO copies (clip_id, path) VALUES (?, ?)", (clip_id, path))
    return clip_id


class LibraryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-library-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.path = str(self.tmp / "station.db")

    def open(self):
        store.prove_database(self.path)
        return store.Store(self.path)

    def names(self, st, **filters):
        return {c["name"] for c in library.page(st, **filters)[0]}

    def test_search_finds_every_thing_a_clip_is_known_by_whatever_its_case_and_accents(self):
        st = self.open()
        with st.transaction() as conn:
            add_clip(conn, "A001C001.mov", "2026-03-01T10:00:00Z", ["/media/SHUTTLE_Émile/A001/A001C001.mov"],
                     reel="A001", camera="Testcam Q1", note="Café scene, take 3")
            add_clip(conn, "B002C010.MXF", "2026-03-02T10:00:00Z", ["/media/raid/day2/B002C010.MXF"], reel="Bobine_B2",
                     project="Nuit Blanche")
            add_clip(conn, "SOUND01.wav", "2026-03-03T10:00:00Z", note="100% clean")
        cases = [
            ("shuttle", {"A001C001.mov"}),            # a destination's folder, by its start
            ("EMILE", {"A001C001.mov"}),              # accents and case fold away
            ("émi shut", {"A001C001.mov"}),           # every word must start a word
            ("cafe", {"A001C001.mov"}),
            ("bobine", {"B002C010.MXF"}),             # the reel
            ("testcam", {"A001C001.mov"}),            # the camera
            ("nuit blanche", {"B002C010.MXF"}),       # the project
            ("b002c0", {"B002C010.MXF"}),             # the name, by its start
            ("cards", {"A001C001.mov", "B002C010.MXF", "SOUND01.wav"}),  # the card's path
            ("100%_", {"SOUND01.wav"}),               # wildcards are nothing special
            ("%", set()), ("_", set()), ("\"*", set()),  # no word at all matches no clip
            ('NEAR("cafe" emile', set()), ("cafe OR raid", set()), ("cafe -scene", {"A001C001.mov"}),
            ("scene take", {"A001C001.mov"}), ("take scene 4", set()),
        ]
        for text, names in cases:
            with self.subTest(text=text):
                self.assertEqual(self.names(st, text=text), names)

    def test_the_index_follows_every_change_to_clips_and_copies(self):
        st = self.open()
        with st.transaction() as conn:
            one = add_clip(conn, "A001C001.mov", "2026-03-01T10:00:00Z", ["/media/first/A001C001.mov"])
        store.change_clip(st, one, {"note": "Crème brûlée"})
        self.assertEqual(self.names(st, text="creme"), {"A001C001.mov"})
        store.change_clip(st, one, {"note": "nothing"})
        self.assertEqual(self.names(st, text="creme"), set())
        with st.transaction() as conn:
            conn.execute("INSERT INTO copies (clip_id, path) VALUES (?, '/media/second/A001C001.mov')", (one,))
        self.assertEqual(self.names(st, text="second"), {"A001C001.mov"})
        self.assertEqual(self.names(st, text="first"), {"A001C001.mov"})
        with st.transaction() as conn:
            conn.execute("DELETE FROM copies WHERE path LIKE '/media/first/%'")
        self.assertEqual(self.names(st, text="first"), set())
        store.record_probe(st, one, {"codec": "h264", "width": 1, "height": 1, "frame_rate": "25/1", "duration": 1.0,
                                     "frame_count": 25, "timecode": None, "audio_channels": 0, "format": "mov",
                                     "tags": {}}, {"camera": "Alexa Mini"}, [], "R9", "metadata", None, "")
        self.assertEqual(self.names(st, text="mini r9"), {"A001C001.mov"})
        with st.transaction() as conn:
            conn.execute("DELETE FROM clips WHERE id = ?", (one,))
        self.assertEqual(st.one("SELECT COUNT(*) FROM clip_text")[0], 0)

    def test_a_library_made_before_the_index_gets_it_filled_when_opened(self):
        conn = sqlite3.connect(self.path, isolation_level=None)
        for step in (1, 2, 3):
            for statement in store.MIGRATIONS[step]:
                conn.execute(statement)
        conn.execute("PRAGMA user_version = 3")
        conn.execute("INSERT INTO clips (name, source_path, source_name, note) "
                     "VALUES ('Z9.mov', '/cards/Z9.mov', 'Z', 'Égalité')")
        conn.execute("INSERT INTO copies (clip_id, path) VALUES (1, '/media/archive_07/Z9.mov')")
        conn.executemany("INSERT INTO clips (name, source_path, source_name) VALUES (?, ?, 'Z')",
                         [("Y%d.mov" % i, "/cards/Y%d.mov" % i) for i in range(5)])
        conn.close()
        st = self.open()
        self.assertEqual(st.one("PRAGMA user_version")[0], store.SCHEMA_VERSION)
        # Each order walks an index of its own that holds what the filters read.
        for index in ("clips_newest", "clips_name", "clips_rating"):
            with self.subTest(index=index):
                self.assertTrue({"pick", "codec", "camera", "source_name", "kind", "added_at"}
                                <= {r["name"] for r in st.query(f"PRAGMA index_info({index})")})
        # The clips already there are indexed after the start, a batch at a time; one
        # changed meanwhile is indexed by the change, and once.
        store.change_clip(st, 3, {"note": "Où est la caméra"})
        self.assertEqual(self.names(st, text="camera"), {"Y1.mov"})
        self.assertEqual(self.names(st, text="egalite"), set())
        with mock.patch.object(search_index, "FILL_BATCH", 2):
            self.assertEqual(search_index.fill(st), 5)
        for text in ("egalite", "archive", "z9", "y4", "camera"):
            with self.subTest(text=text):
                self.assertEqual(len(self.names(st, text=text)), 1)
        self.assertEqual(st.one("SELECT COUNT(*) FROM clip_text")[0], 6)
        self.assertEqual(search_index.fill(st), 0)
        self.assertIsNone(st.setting(search_index.FILLED_TO))

    def test_pages_in_every_order_give_each_clip_once_ties_included(self):
        st = self.open()
        with st.transaction() as conn:
            for i in range(23):
                # Several clips share a time, a rating and a name, so the id breaks the ties.
                add_clip(conn, "C%02d.mov" % (i // 2), "2026-03-%02dT10:00:00Z" % (1 + i // 3), rating=i % 4,
                         pick="select" if i % 5 == 0 else "none")
        rows = st.query("SELECT id, name, added_at, rating, pick FROM clips")
        expected = {
            "added": sorted(rows, key=lambda r: r["id"], reverse=True),  # the order they came in
            "name": sorted(rows, key=lambda r: (r["name"], r["id"])),
            "rating": sorted(rows, key=lambda r: (r["rating"], r["id"]), reverse=True),
        }
        # A search with many matches in another order walks that order's index (MANY = 1).
        for sort, order in expected.items():
            for pick, text, many in (("", "", 5000), ("select", "", 5000), ("", "cards", 5000),
                                     ("select", "a001", 5000), ("", "cards", 1), ("select", "a001", 1)):
                with self.subTest(sort=sort, pick=pick, text=text, many=many), \
                        mock.patch.object(library, "MANY", many):
                    seen, key = [], None
                    while True:
                        records, key = library.page(st, sort=sort, pick=pick, text=text, after=key, limit=4)
                        seen += [r["id"] for r in records]
                        if key is None:
                            break
                    self.assertEqual(seen, [r["id"] for r in order if not pick or r["pick"] == pick])
        self.assertEqual(library.page(st, limit=23)[1], None)
        # The ids gathered for many matches follow the library's changes.
        with mock.patch.object(library, "MANY", 1):
            before = len(library.page(st, sort="name", text="cards", limit=100)[0])
            with st.transaction() as conn:
                add_clip(conn, "A00.mov", "2026-04-01T10:00:00Z")
            found = library.page(st, sort="name", text="cards", limit=100)[0]
            self.assertEqual((len(found), found[0]["name"]), (before + 1, "A00.mov"))
            other = store.Store(self.path)  # another connection's change, as another worker thread makes it
            with other.transaction() as conn:
                conn.execute("DELETE FROM clips WHERE name = 'A00.mov'")
            self.assertEqual(len(library.page(st, sort="name", text="cards", limit=100)[0]), before)
        for bad in ("", "nonsense", library.encode_key("x", "1")[:-2], "WyJ4IiwgdHJ1ZV0"):
            with self.subTest(key=bad), self.assertRaises(library.BadKey):
                library.page(st, after=bad or "=")

    def test_every_way_to_a_page_gives_what_a_plain_query_gives(self):
        # A small library of every kind of clip; each search, filter and order paged
        # through, whichever way the store takes to it (few or many matches, each clip
        # looked up or the matches gathered, words named or matched by their start),
        # against the index's plain answer filtered and sorted here.
        rng = random.Random(5)
        st = self.open()
        words = ["café", "Cafeteria", "nuit", "Nuits", "séquence", "shuttle", "shut", "s", "plan", "crème", "x"]
        with st.transaction() as conn:
            for i in range(240):
                conn.execute(
                    "INSERT INTO clips (name, rel_path, source_path, source_name, reel, camera, codec, note, rating, "
                    "pick, added_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    ("%s%03d.mov" % ("ABC"[i % 3], rng.randrange(60)), "c%d" % i, "/cards/%d/c%d" % (i % 4, i),
                     "CARD%d" % (i % 4), "R%d" % (i % 7), rng.choice(["Q1", "Q2", None]),
                     rng.choice(["h264", "prores"]),
                     " ".join(rng.sample(words, rng.randrange(4))), rng.randrange(6),
                     rng.choice(["none", "select", "reject"]), "2026-03-%02dT10:00:00Z" % (1 + rng.randrange(9))))
                conn.execute("INSERT INTO copies (clip_id, path) VALUES (last_insert_rowid(), ?)",
                             ("/media/%s/Day%02d/c%d.mov" % (rng.choice(["SHUTTLE_01", "Réserve"]), i % 12, i),))
        rows = [dict(r) for r in st.query("SELECT * FROM clips")]
        conn = st.connection()

        def reference(text, sort, **filters):
            chosen = rows
            if text:
                expression = search_index.match_expression(text)
                found = {r[0] for r in conn.execute("SELECT rowid FROM clip_text WHERE clip_text MATCH ?",
                                                     (expression,))} if expression else set()
                chosen = [r for r in chosen if r["id"] in found]
            for name, value in filters.get("equal", {}).items():
                chosen = [r for r in chosen if r[name] == value]
            if "pick" in filters:
                chosen = [r for r in chosen if r["pick"] == filters["pick"]]
            if "min_rating" in filters:
                chosen = [r for r in chosen if r["rating"] >= filters["min_rating"]]
            if "date_from" in filters:
                chosen = [r for r in chosen if filters["date_from"] <= r["added_at"][:10] <= filters["date_to"]]
            column, direction = library.SORTS[sort]
            return [r["id"] for r in sorted(chosen, key=lambda r: (r[column], r["id"]), reverse=direction == "DESC")]

        texts = ["", "s", "shut", "shuttle", "cafe", "CAFÉ nuit", "sequence", "réserve day0", "a0", "x", "zz",
                 "creme s", "c1"]
        filter_sets = [{}, {"pick": "select"}, {"min_rating": 3}, {"equal": {"camera": "Q1", "codec": "h264"}},
                       {"date_from": "2026-03-02", "date_to": "2026-03-04"},
                       {"pick": "reject", "min_rating": 5, "equal": {"source_name": "CARD2"}}]
        ways = [{"MANY": 10000, "LOOKUP_BUDGET": 10.0}, {"MANY": 1, "LOOKUP_BUDGET": 10.0},
                {"MANY": 1, "LOOKUP_BUDGET": 0.0}, {"MANY": 1, "LOOKUP_BUDGET": 10.0, "LOOKUP_TERMS": 1}]
        for way in ways:
            for terms in (200, 1):
                with mock.patch.multiple(library, **way), mock.patch.object(search_index, "MAX_TERMS", terms):
                    for text in texts:
                        for filters in filter_sets:
                            for sort in library.SORTS:
                                with self.subTest(way=way, terms=terms, text=text, filters=filters, sort=sort):
                                    seen, key = [], None
                                    while True:
                                        records, key = library.page(st, text=text, sort=sort, after=key, limit=7,
                                                                    **filters)
                                        seen += [r["id"] for r in records]
                                        if key is None:
                                            break
                                    self.assertEqual(seen, reference(text, sort, **filters))

    def test_the_index_is_merged_into_one_segment_and_finds_the_same(self):
        st = self.open()
        for i in range(12):  # a segment per transaction, as offloads leave them
            with st.transaction() as conn:
                add_clip(conn, "M%02d.mov" % i, "2026-03-01T10:00:00Z", ["/media/SHUTTLE_%d/M%02d.mov" % (i % 3, i)],
                         note="Émile" if i % 2 else "")
        store.change_clip(st, 3, {"note": "crème"})

        def segments():
            return st.one("SELECT COUNT(DISTINCT segid) FROM clip_text_idx")[0]

        def answers():
            return [[r["id"] for r in library.page(st, text=text, sort=sort)[0]]
                    for text in ("shuttle", "emile", "m0", "creme", "s") for sort in library.SORTS]
        before = answers()
        self.assertGreater(segments(), 1)
        self.assertGreater(search_index.tidy(st), 0)
        self.assertEqual(segments(), 1)
        self.assertEqual(answers(), before)
        self.assertEqual(search_index.tidy(st), 0)

    def test_dates_bound_the_page_by_day(self):
        st = self.open()
        with st.transaction() as conn:
            for day in ("01", "02", "03"):
                add_clip(conn, "D%s.mov" % day, "2026-03-%sT23:59:59Z" % day)
        self.assertEqual(self.names(st, date_from="2026-03-02", date_to="2026-03-02"), {"D02.mov"})
        self.assertEqual(self.names(st, date_from="2026-03-02"), {"D02.mov", "D03.mov"})
        self.assertEqual(self.names(st, date_to="2026-03-01"), {"D01.mov"})

    def test_a_query_past_its_time_limit_is_stopped(self):
        st = self.open()
        conn = st.connection()
        heavy = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n"
        with self.assertRaises(library.TooSlow), library.time_limit(conn, 0.05):
            conn.execute(heavy).fetchall()
        # The connection is free of the limit afterwards.
        self.assertEqual(conn.execute("SELECT COUNT(*) FROM clips").fetchone()[0], 0)


if __name__ == "__main__":
    unittest.main()
