"""Two stations (two services, two data folders) on one shared library, on a real
PostgreSQL server the test runs: a library moved in whole, offloads and marks at once
on both, marks from one seen by the other's page, a conflicting mark kept in the
clip's history, search over the other station's drives, and the server stopped
during an offload and started again."""

import shutil
import tempfile
import threading
import time
import unittest
from pathlib import Path
from urllib.parse import urlencode

import pg_cluster
import support
from support import HANG, wait_for


@unittest.skipUnless(pg_cluster.available(), "PostgreSQL and its Python client are not installed")
class SharedLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="quenmar-shared-"))
        cls.cluster = pg_cluster.Cluster()
        cls.a = support.Service(cls.tmp / "a").start()
        cls.b = support.Service(cls.tmp / "b").start()
        cls.drives = {name: cls.tmp / name for name in ("Réserve_Est", "SHUTTLE_B")}
        for d in cls.drives.values():
            d.mkdir()

    @classmethod
    def tearDownClass(cls):
        cls.a.kill()
        cls.b.kill()
        cls.cluster.close()
        shutil.rmtree(cls.tmp, True)

    def offload(self, svc, card, drive, wait=True):
        card_dir = support.make_card(self.tmp / ("cards-" + card), card, files=("A001C001.mov", "SOUND01.wav"))
        job = svc.api("POST", "/api/offloads", {"source": str(card_dir), "destinations": [str(self.drives[drive])]})
        return svc.wait_job(job["job"]) if wait else job["job"]

    def clips(self, svc, **query):
        return svc.api("GET", "/api/clips?" + urlencode(query))["clips"]

    def uids(self, svc):
        return sorted(c["uid"] for c in self.clips(svc))

    def catalog(self, sql):
        with self.cluster.connect() as conn:
            return conn.execute(sql).fetchall()

    def test_an_address_is_checked_before_a_station_joins(self):
        svc = support.Service(self.tmp / "c").start()
        self.addCleanup(svc.kill)
        loose = self.tmp / "loose-pass"
        loose.write_text("*:*:*:*:secret\n")
        loose.chmod(0o644)
        kept = self.tmp / "kept-pass"
        kept.write_text("*:*:*:*:secret\n")
        kept.chmod(0o600)
        cases = [({"shared_library": "host=x password=secret dbname=y"}, "password file"),
                 ({"shared_library": "host=x dbname=y", "shared_library_passfile": str(loose)}, "chmod 600"),
                 ({"shared_library": "host=x dbname=y", "shared_library_passfile": "pass"}, "full path"),
                 ({"shared_library": "host=x dbname=y", "shared_library_passfile": str(self.tmp / "none")}, "cannot be read"),
                 ({"shared_library": "dbname='y"}, "cannot be read")]
        for change, message in cases:
            with self.subTest(change=change):
                self.assertIn(message, svc.api("POST", "/api/settings", change, expect=400)["error"])
        self.assertEqual(svc.api("GET", "/api/state")["shared"]["state"], "off")
        self.assertIn("not joined", svc.api("GET", "/api/shared/offloads", expect=409)["error"])
        # A server that is not there: the station says so in one line and keeps working.
        svc.api("POST", "/api/settings", {"shared_library": "host=%s dbname=library user=quenmar" % (self.tmp / "void"),
                                          "shared_library_passfile": str(kept)})
        shared = wait_for("the server missed", lambda: (lambda s: s if s["state"] == "unreachable" else None)(
            svc.api("GET", "/api/state")["shared"]))
        self.assertNotIn("\n", shared["text"])
        self.assertIn("cannot be reached", svc.api("GET", "/api/shared/offloads", expect=503)["error"])
        status, _, page = svc.request("GET", "/setup?mode=window&section=storage")
        self.assertEqual(status, 200)
        self.assertIn(b'value="host=%s dbname=library user=quenmar"' % str(self.tmp / "void").encode(), page)
        self.assertIn(b"cannot be reached", page)

    def test_two_stations_share_one_library(self):
        a, b = self.a, self.b
        # A station's own library, with a mark, before it joins.
        self.assertEqual(self.offload(a, "CARD01", "Réserve_Est")["state"], "done")
        first = next(c for c in self.clips(a) if c["name"] == "A001C001.mov")
        a.api("POST", "/api/clips/%d" % first["id"], {"note": "Café au lait", "rating": 4})
        for svc in (a, b):
            svc.api("POST", "/api/settings", {"shared_library": self.cluster.address})
            wait_for("connected", lambda svc=svc: svc.api("GET", "/api/state")["shared"]["state"] == "connected")
        wait_for("the library moved in", lambda: len(self.clips(b)) == 2)
        moved = next(c for c in self.clips(b) if c["name"] == "A001C001.mov")
        self.assertEqual((moved["note"], moved["rating"], moved["uid"]), ("Café au lait", 4, first["uid"]))
        self.assertEqual([cp["path"] for cp in moved["copies"]], [cp["path"] for cp in first["copies"]])

        # Both offload and mark at once.
        jobs = {}
        marking = threading.Thread(target=lambda: [a.api("POST", "/api/clips/%d" % first["id"], {"rating": r})
                                                   for r in (1, 2, 3, 5)])
        marking.start()
        jobs["a"] = self.offload(a, "CARD02", "Réserve_Est", wait=False)
        jobs["b"] = self.offload(b, "CARD03", "SHUTTLE_B", wait=False)
        marking.join()
        self.assertEqual(a.wait_job(jobs["a"])["state"], "done")
        self.assertEqual(b.wait_job(jobs["b"])["state"], "done")
        wait_for("every clip on both stations", lambda: len(self.uids(a)) == len(self.uids(b)) == 6)
        self.assertEqual(self.uids(a), self.uids(b))
        for svc in (a, b):
            copies = [cp["path"] for c in self.clips(svc) for cp in c["copies"]]
            self.assertEqual(len(copies), 6)
            self.assertEqual(len(set(copies)), 6)
        self.assertEqual(self.catalog("SELECT COUNT(*), COUNT(DISTINCT uid) FROM library_clips"), [(6, 6)])
        self.assertEqual(self.catalog("SELECT COUNT(*) FROM library_copies"), [(6,)])
        wait_for("the last rating", lambda: b.api("GET", "/api/clips/%d" % moved["id"])["rating"] == 5)
        station_b = self.clips(b, text="card03")[0]["station"]
        self.assertEqual({c["station"] for c in self.clips(b)}, {first["station"], station_b})

        # A mark made on one station reaches the other's page, which waits for changes
        # as the console does: each answer comes when something arrived.
        revision = b.api("GET", "/api/state")["library_revision"]
        started = time.monotonic()
        a.api("POST", "/api/clips/%d" % first["id"], {"pick": "select"})
        while b.api("GET", "/api/clips/%d" % moved["id"])["pick"] != "select":
            self.assertLess(time.monotonic() - started, HANG)
            answer = b.api("GET", "/api/library/changes?since=%d" % revision)
            self.assertTrue(answer["revision"] > revision or time.monotonic() - started > 15, answer)
            revision = answer["revision"]
        print(f"\n  a mark reached the other station's page in {time.monotonic() - started:.2f} s", end=" ")

        # Two stations mark one clip: the later wins, the earlier stays in its history.
        a.api("POST", "/api/clips/%d" % first["id"], {"note": "keep the wide"})
        time.sleep(0.01)  # changes in one millisecond would be ordered by the stations' ids
        b.api("POST", "/api/clips/%d" % moved["id"], {"note": "keep the close-up"})
        def settled(svc, clip_id):
            r = svc.api("GET", "/api/clips/%d" % clip_id)
            return r if r["note"] == "keep the close-up" and any(h["note"] == "keep the wide" for h in r["history"]) \
                else None
        for svc, clip_id in ((a, first["id"]), (b, moved["id"])):
            record = wait_for("the later note, the earlier in history", lambda svc=svc, clip_id=clip_id: settled(
                svc, clip_id))
            earlier = [h for h in record["history"] if h["note"] == "keep the wide"]
            self.assertEqual(record["marked_by"], station_b)
            self.assertEqual([(h["station"], h["replaced_by"]) for h in earlier], [(first["station"], station_b)])

        # Search on one station over the other's drives and reels, whatever the accents and case.
        for text, names in (("reserve card02", {"A001C001.mov", "SOUND01.wav"}), ("RÉSERVE a001c001", {"A001C001.mov"}),
                            ("shuttle_b", {"A001C001.mov", "SOUND01.wav"}), ("cafe", set())):
            with self.subTest(text=text):
                self.assertEqual({c["name"] for c in self.clips(a if text.startswith("shuttle") else b, text=text)},
                                 names)

        # A clip's copies are checked by the station whose drives hold them.
        self.assertIn("another station", b.api("POST", "/api/clips/%d/verify" % moved["id"], expect=409)["error"])

        # The server goes away during an offload and comes back.
        a.api("POST", "/api/settings", {"copy_rate_limit": 2})
        job = self.offload(a, "CARD04", "Réserve_Est", wait=False)
        self.cluster.stop()
        try:
            self.assertEqual(a.wait_job(job)["state"], "done")
            mark_target = next(c for c in self.clips(a, text="card04") if c["name"] == "A001C001.mov")
            a.api("POST", "/api/clips/%d" % mark_target["id"], {"rating": 2})
            shared = wait_for("the server missed", lambda: (lambda s: s if s["state"] == "unreachable" else None)(
                a.api("GET", "/api/state")["shared"]))
            self.assertNotIn("\n", shared["text"])
            self.assertIn("cannot be reached", shared["text"])
            self.assertGreater(shared["waiting"], 0)
            self.assertEqual(len(self.clips(b, text="card04")), 0)
        finally:
            a.api("POST", "/api/settings", {"copy_rate_limit": 0})
            self.cluster.start()
        wait_for("the waiting records arrive", lambda: len(self.clips(b, text="card04")) == 2)
        wait_for("the outbox emptied", lambda: a.api("GET", "/api/state")["shared"]["waiting"] == 0)
        wait_for("the offline mark", lambda: any(c["rating"] == 2 for c in self.clips(b, text="card04 a001c001")))
        self.assertEqual(self.catalog("SELECT COUNT(*), COUNT(DISTINCT uid) FROM library_clips"), [(8, 8)])
        self.assertEqual(self.catalog("SELECT COUNT(*) FROM library_copies"), [(8,)])
        self.assertEqual(self.uids(a), self.uids(b))

        # Every offload with its report is in the catalog once, with the station that
        # made it, and any station reads them.
        def offloads_reported():
            listed = b.api("GET", "/api/shared/offloads")["offloads"]
            return listed if len(listed) == 4 and all(o["report_written_at"] and o["state"] == "done"
                                                      for o in listed) else None
        listed = wait_for("every offload and its report", offloads_reported)
        self.assertEqual(sorted((o["card"], o["station"]) for o in listed),
                         [("CARD01", first["station"]), ("CARD02", first["station"]), ("CARD03", station_b),
                          ("CARD04", first["station"])])
        self.assertEqual(self.catalog("SELECT COUNT(*), COUNT(DISTINCT offload_uid) FROM library_reports"), [(4, 4)])
        card04 = next(o for o in listed if o["card"] == "CARD04")
        self.assertEqual((card04["files_total"], card04["files_done"], [d["outcome"] for d in card04["destinations"]]),
                         (3, 3, ["All 3 files verified."]))  # two clips and a sidecar
        status, headers, body = b.request("GET", "/api/shared/offloads/%s/report.csv" % card04["uid"])
        self.assertEqual(status, 200)
        self.assertIn(b"offload,Card,CARD04", body)
        status, headers, body = b.request("GET", "/api/shared/offloads/%s/report.html" % card04["uid"])
        self.assertEqual((status, headers["Content-Type"].split(";")[0]), (200, "text/html"))
        self.assertIn("sandbox", headers["Content-Security-Policy"])
        self.assertEqual(b.api("GET", "/api/shared/offloads/ab-99/report.csv", expect=404)["error"],
                         "The shared library has no report of this offload.")

        # A station restored from a backup numbers its records again from where the
        # backup stood: they still count. Both stations end alike, and the marks the
        # backup did not hold stay in the clip's history if not on top.
        backup = a.api("POST", "/api/backup")["name"]
        a.api("POST", "/api/clips/%d" % first["id"], {"note": "after the backup"})
        wait_for("the note", lambda: b.api("GET", "/api/clips/%d" % moved["id"])["note"] == "after the backup")
        a.api("POST", "/api/restore", {"name": backup})
        time.sleep(0.01)
        a.api("POST", "/api/clips/%d" % first["id"], {"rating": 1})
        wait_for("the mark made after the restore",
                 lambda: b.api("GET", "/api/clips/%d" % moved["id"])["rating"] == 1)
        def alike():
            ra, rb = a.api("GET", "/api/clips/%d" % first["id"]), b.api("GET", "/api/clips/%d" % moved["id"])
            keys = ("note", "rating", "marked_by", "marked_at")
            return (ra, rb) if [ra[k] for k in keys] == [rb[k] for k in keys] and ra["history"] == rb["history"] \
                else None
        record, _ = wait_for("both stations alike", alike)
        self.assertEqual(record["rating"], 1)
        self.assertLessEqual({"after the backup", "keep the close-up"},
                             {record["note"]} | {h["note"] for h in record["history"]})


if __name__ == "__main__":
    unittest.main()
