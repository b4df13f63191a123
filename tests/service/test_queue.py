"""The offload queue and the Ingest list, through the running service: cards queued
while the queue is paused run one at a time in the order the operator set; a card that
cannot start stays with its reason; finished offloads are archived off Ingest and keep
their clips and reports; a failed one stays first until it is dismissed."""

import shutil
import tempfile
import time
import unittest
from pathlib import Path

import support


class QueueTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-queue-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.service = support.Service(self.tmp / "data").start()
        self.addCleanup(self.service.kill)
        self.drive = self.tmp / "drive"
        self.drive.mkdir()

    def card(self, name):
        return support.make_card(self.tmp / "cards", name, files=("SOUND01.wav",))

    def state(self):
        return self.service.api("GET", "/api/state")

    def test_a_paused_queue_runs_in_the_set_order_one_at_a_time(self):
        api = self.service.api
        # Held to 0.1 MB/s, each card's offload lasts about two seconds: offloads run side
        # by side would overlap in the seconds their records give.
        api("POST", "/api/settings", {"copy_rate_limit": 0.1})
        api("POST", "/api/queue/pause", {"paused": True})
        keys = []
        for name in ("A001", "A002", "A003"):
            keys.append(api("POST", "/api/queue", {"source": str(self.card(name)),
                                                   "destinations": [str(self.drive)]})["queued"]["key"])
        missing = api("POST", "/api/queue", {"source": str(self.tmp / "cards" / "GONE"),
                                             "destinations": [str(self.drive)]})["queued"]["key"]
        self.assertEqual(self.state()["offloads"], [])  # paused: nothing started
        api("POST", "/api/queue/order", {"keys": [keys[2], missing, keys[0], keys[1]]})
        for bad in ([keys[0]], keys + [missing, missing], [1, 2, 3, 4]):
            with self.subTest(keys=bad):
                self.assertIn("every waiting card", api("POST", "/api/queue/order", {"keys": bad}, expect=400)["error"])
        api("POST", "/api/queue/pause", {"paused": False})

        def drained():
            s = self.state()
            done = [o for o in s["offloads"] if o["state"] == "done"]
            return s if len(done) == 3 and s["queue"]["running"] is None else None
        s = None
        deadline = time.monotonic() + 120
        while s is None:
            self.assertLess(time.monotonic(), deadline, "the queue did not run its cards")
            s = drained()
            time.sleep(0.1)
        by_id = sorted(s["offloads"], key=lambda o: o["id"])
        self.assertEqual([o["source_name"] for o in by_id], ["A003", "A001", "A002"])
        # One at a time: each started once the one before it had ended.
        for before, after in zip(by_id, by_id[1:]):
            self.assertLessEqual(before["finished_at"], after["started_at"])
        [left] = s["queue"]["waiting"]
        self.assertEqual(left["key"], missing)
        self.assertIn("GONE", left["message"])
        api("POST", "/api/queue/remove", {"key": missing})
        self.assertEqual(self.state()["queue"]["waiting"], [])
        self.assertIn("not in the queue", api("POST", "/api/queue/remove", {"key": missing}, expect=404)["error"])

    def test_archived_offloads_leave_ingest_but_keep_clips_and_reports_and_failures_stay_first(self):
        api = self.service.api
        done = api("POST", "/api/offloads", {"source": str(self.card("A001")), "destinations": [str(self.drive)]})
        self.service.wait_job(done["job"])
        # A folder where the copy must go makes the second offload fail.
        (self.drive / "A002" / "SOUND01.wav").mkdir(parents=True)
        failed = api("POST", "/api/offloads", {"source": str(self.card("A002")), "destinations": [str(self.drive)]})
        self.service.wait_job(failed["job"])
        later = api("POST", "/api/offloads", {"source": str(self.card("A003")), "destinations": [str(self.drive)]})
        self.service.wait_job(later["job"])
        self.service.wait_idle()
        self.assertEqual([(o["id"], o["state"]) for o in self.state()["offloads"]],
                         [(failed["offload"], "failed"), (later["offload"], "done"), (done["offload"], "done")])
        api("POST", "/api/offloads/archive", {"offloads": [done["offload"], later["offload"]]})
        self.assertEqual([o["id"] for o in self.state()["offloads"]], [failed["offload"]])
        self.assertEqual(len(api("GET", "/api/clips")["clips"]), 2)  # the failed card brought none
        status, _h, body = self.service.request("GET", f"/api/offloads/{done['offload']}/report.csv")
        self.assertEqual(status, 200)
        self.assertIn(b"SOUND01.wav", body)
        api("POST", "/api/offloads/archive", {"offloads": [failed["offload"]]})  # dismissed
        self.assertEqual(self.state()["offloads"], [])
        api("POST", "/api/offloads/archive", {"offloads": [done["offload"]], "archived": False})
        self.assertEqual([o["id"] for o in self.state()["offloads"]], [done["offload"]])


if __name__ == "__main__":
    unittest.main()
