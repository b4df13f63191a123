"""Checks after an offload, recorded in each destination's history: a whole drive
checked, a damaged and a missing copy found, and both copied again from the other
destination, proved against the recorded hash."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

import support
from station import checks, copier, digests, hashlist, jobs, offload, store


def new_job():
    return jobs.Job(id=1, kind="verify", title="test")


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-checks-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.addCleanup(support.validate_histories, self, self.tmp)
        self.card = support.make_card(self.tmp / "cards")
        drives = [self.tmp / "drive1", self.tmp / "drive2"]
        for d in drives:
            d.mkdir()
        db = self.tmp / "data" / "vorlane.db"
        store.prove_database(str(db))
        self.store = store.Store(str(db))
        self.creator = hashlist.Creator(tool="Quenmar", version="0.1.0")
        source, self.roots = offload.plan(str(self.card), [str(d) for d in drives])
        self.offload_id = offload.create(self.store, source, self.roots, "xxh128")
        offload.run(self.store, new_job(), self.offload_id, self.creator)

    def last_generation(self, root):
        chain = hashlist.read_chain(root)
        listed = hashlist.read_manifest(Path(root) / "ascmhl" / chain[-1][1])
        return len(chain), {rel: (size, hashes["xxh128"][0]) for rel, size, hashes in listed}

    def states(self, position):
        return {r["rel_path"]: r["state"] for r in self.store.query(
            "SELECT rel_path, state FROM offload_copies WHERE offload_id = ? AND position = ?",
            (self.offload_id, position))}

    def test_verify_drive_records_each_outcome_and_recopy_repairs_from_the_other_destination(self):
        damaged = Path(self.roots[1]) / "CLIPS" / "A001C002.mxf"
        data = bytearray(damaged.read_bytes())
        data[1000] ^= 1
        damaged.write_bytes(bytes(data))
        (Path(self.roots[1]) / "SOUND01.wav").unlink()
        recorded = {rel: v[1] for rel, v in self.last_generation(self.roots[1])[1].items()}

        with self.assertRaises(jobs.JobFailed) as caught:
            checks.verify_drive(self.store, new_job(), self.offload_id, 1, self.creator)
        self.assertIn("4 of 6 files", str(caught.exception))
        self.assertIn("CLIPS/A001C002.mxf failed, SOUND01.wav missing", str(caught.exception))
        count, listed = self.last_generation(self.roots[1])
        self.assertEqual(count, 2)
        self.assertEqual(set(listed), set(recorded))
        self.assertEqual(listed["CLIPS/A001C002.mxf"], (len(data), digests.new("xxh128", bytes(data)).hexdigest()))
        self.assertEqual(listed["SOUND01.wav"], (None, None))
        manifest = Path(self.roots[1]) / "ascmhl" / hashlist.read_chain(self.roots[1])[-1][1]
        actions = {rel: hashes["xxh128"][1] for rel, _, hashes in hashlist.read_manifest(manifest)}
        self.assertEqual(sorted(rel for rel, a in actions.items() if a == "failed"),
                         ["CLIPS/A001C002.mxf", "SOUND01.wav"])
        self.assertEqual(sum(a == "verified" for a in actions.values()), 4)
        support.assert_history_valid(self, self.roots[1])
        self.assertEqual(self.states(1)["CLIPS/A001C002.mxf"], "failed")
        copies = {r["path"]: r["state"] for r in self.store.query("SELECT path, state FROM copies")}
        self.assertEqual(copies[str(damaged)], "mismatch")
        self.assertEqual(copies[str(Path(self.roots[1]) / "SOUND01.wav")], "missing")
        # The other destination was not touched.
        self.assertEqual(len(hashlist.read_chain(self.roots[0])), 1)

        message = checks.recopy(self.store, new_job(), self.offload_id, 1, self.creator)
        self.assertIn("2 of 2 failed copies", message)
        for rel in ("CLIPS/A001C002.mxf", "SOUND01.wav"):
            self.assertEqual((Path(self.roots[1]) / rel).read_bytes(), (self.card / rel).read_bytes())
        count, listed = self.last_generation(self.roots[1])
        self.assertEqual(count, 3)
        self.assertEqual({rel: h for rel, (_, h) in listed.items()},
                         {rel: recorded[rel] for rel in ("CLIPS/A001C002.mxf", "SOUND01.wav")})
        support.assert_history_valid(self, self.roots[1])
        self.assertEqual(set(self.states(1).values()), {"verified"})
        self.assertEqual({r["state"] for r in self.store.query("SELECT state FROM copies")}, {"ok"})
        self.assertFalse(list(Path(self.roots[1]).rglob("*" + copier.PARTIAL_SUFFIX)))
        # Checked again, the drive is whole.
        self.assertIn("6 of 6", checks.verify_drive(self.store, new_job(), self.offload_id, 1, self.creator))

    def test_a_drive_whose_history_holds_another_format_is_checked_in_that_format(self):
        # The same card offloaded again to the first drive by an offload that proves with md5.
        for f in offload.scan(str(self.card)):
            os.utime(self.card / f.rel_path, ns=(f.mtime_ns + 10**9, f.mtime_ns + 10**9))
        source, roots = offload.plan(str(self.card), [str(self.tmp / "drive1")])
        self.assertEqual(roots, [self.roots[0]])
        offload.run(self.store, new_job(), offload.create(self.store, source, roots, "md5"), self.creator)
        damaged = Path(self.roots[0]) / "STILL01.jpg"
        damaged.write_bytes(damaged.read_bytes()[:-1])
        with self.assertRaises(jobs.JobFailed) as caught:
            checks.verify_drive(self.store, new_job(), self.offload_id, 0, self.creator)
        self.assertIn("5 of 6 files", str(caught.exception))
        chain = hashlist.read_chain(self.roots[0])
        manifest = Path(self.roots[0]) / "ascmhl" / chain[-1][1]
        listed = {rel: hashes for rel, _, hashes in hashlist.read_manifest(manifest)}
        found = digests.new("md5", damaged.read_bytes()).hexdigest()
        self.assertEqual(listed["STILL01.jpg"], {"md5": (found, "failed")})
        self.assertEqual({tuple(h) for h in listed.values()}, {("md5",)})

    def test_recopy_never_takes_a_copy_that_no_longer_matches_the_recorded_hash(self):
        rel = "CLIPS/A001C001.mov"
        for root in self.roots:
            path = Path(root) / rel
            data = path.read_bytes()
            path.write_bytes(data[:-1] + bytes([data[-1] ^ 0xFF]))
        for position in (0, 1):
            with self.assertRaises(jobs.JobFailed):
                checks.verify_drive(self.store, new_job(), self.offload_id, position, self.creator)
        with self.assertRaises(jobs.JobFailed) as caught:
            checks.recopy(self.store, new_job(), self.offload_id, 1, self.creator)
        self.assertIn("no good copy on another destination", str(caught.exception))
        self.assertEqual(len(hashlist.read_chain(self.roots[1])), 2)

    def test_verify_again_on_a_clip_adds_a_generation_on_every_destination(self):
        clip = self.store.one("SELECT id, name FROM clips WHERE name = 'B001C003.mov'")
        damaged = Path(self.roots[0]) / "CLIPS" / "B001C003.mov"
        data = damaged.read_bytes()
        damaged.write_bytes(bytes([data[0] ^ 1]) + data[1:])
        message = checks.verify_clip(self.store, new_job(), clip["id"], self.creator)
        self.assertEqual(message, "B001C003.mov: 1 of 2 copies match their hash.")
        for root, action in zip(self.roots, ("failed", "verified")):
            chain = hashlist.read_chain(root)
            self.assertEqual(len(chain), 2)
            listed = hashlist.read_manifest(Path(root) / "ascmhl" / chain[-1][1])
            self.assertEqual([(rel, hashes["xxh128"][1]) for rel, _, hashes in listed],
                             [("CLIPS/B001C003.mov", action)])
            support.assert_history_valid(self, root)


if __name__ == "__main__":
    unittest.main()
