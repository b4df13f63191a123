"""Offloads to real drives made and mounted by the test: a drive that goes away in the
middle, a drive too small, a drive whose hash list cannot be written. Each outcome is
checked on disk and in the records."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

import support
from station import copier, hashlist, jobs, offload, store, volumes

MB = 1024 * 1024


def new_job():
    return jobs.Job(id=1, kind="offload", title="test")


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*") if p.is_file())


@unittest.skipUnless(support.as_root(), "mounting test drives needs root")
class DriveTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-drives-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.card = self.tmp / "cards" / "A001"
        (self.card / "CLIPS").mkdir(parents=True)
        for i in range(1, 6):
            (self.card / "CLIPS" / f"A001C00{i}.mov").write_bytes(bytes([i]) * (2 * MB + i))
        (self.card / "CLIPS" / "A001.xml").write_text("<card/>\n")
        db = self.tmp / "data" / "vorlane.db"
        store.prove_database(str(db))
        self.store = store.Store(str(db))
        self.creator = hashlist.Creator(tool="Quenmar", version="0.1.0")

    def start(self, destinations, limit=0):
        source, roots = offload.plan(str(self.card), [str(d) for d in destinations])
        offload_id = offload.create(self.store, source, roots)
        return offload_id, roots, self.go(offload_id, limit)

    def go(self, offload_id, limit=0):
        try:
            return offload.run(self.store, new_job(), offload_id, self.creator, limit_bytes_per_s=limit)
        except jobs.JobFailed as err:
            return str(err)

    def resume(self, offload_id):
        offload.reopen(self.store, offload_id)
        return self.go(offload_id)

    def copies_on(self, root):
        return sorted(r["path"] for r in self.store.query("SELECT path FROM copies WHERE path LIKE ?", (root + "/%",)))

    def test_a_drive_unmounted_mid_offload_stops_alone_and_resume_finishes_it(self):
        drive, other = self.tmp / "drive", self.tmp / "other"
        other.mkdir()
        mount_again = support.mount_drive(self, drive, 48)
        source, roots = offload.plan(str(self.card), [str(drive), str(other)])
        offload_id = offload.create(self.store, source, roots)
        outcome = []
        # A speed limit keeps the offload going long enough to pull the drive under it.
        worker = threading.Thread(target=lambda: outcome.append(self.go(offload_id, limit=4 * MB)))
        worker.start()
        third = Path(copier.partial_path(str(drive / "A001" / "CLIPS" / "A001C003.mov")))
        deadline = time.monotonic() + 60
        while not third.exists():
            self.assertLess(time.monotonic(), deadline, "the third file was never started")
            time.sleep(0.005)
        subprocess.run(["umount", "-l", str(drive)], check=True)
        worker.join(120)
        self.assertFalse(worker.is_alive())

        # Nothing was made in the empty mount point; the drive's copies do not count.
        self.assertEqual(os.listdir(drive), [])
        self.assertEqual(self.copies_on(roots[0]), [])
        record = offload.summary(self.store, offload_id)
        self.assertEqual(record["state"], "failed")
        gone = record["destinations"][0]
        self.assertEqual(gone["state"], "gone")
        self.assertTrue(gone["message"].endswith("went away; reconnect it and resume."), gone["message"])
        self.assertIn(str(drive), gone["message"])
        self.assertIn(gone["message"], record["message"])
        # The other destination is complete, with its history.
        self.assertEqual(record["destinations"][1]["verified"], 6)
        self.assertEqual(files_under(roots[1]), sorted(
            ["CLIPS/A001.xml"] + [f"CLIPS/A001C00{i}.mov" for i in range(1, 6)] +
            ["ascmhl/ascmhl_chain.xml", "ascmhl/" + hashlist.read_chain(roots[1])[0][1]]))
        support.assert_history_valid(self, roots[1])
        self.assertEqual(len(self.copies_on(roots[1])), 5)

        # Reconnected, under another device number, the drive is known by its file
        # system's UUID; the resume finishes it.
        before = volumes.Volume(gone["device"], gone["mount_point"], gone["fs_id"])
        self.assertTrue(volumes.uuid_of(before.fs_id))
        mount_again(elsewhere=True)
        self.assertNotEqual(os.stat(drive).st_dev, before.device)
        self.assertTrue(volumes.same_volume(str(drive), before))
        self.assertEqual(self.resume(offload_id), "6 files verified on 2 destinations.")
        record = offload.summary(self.store, offload_id)
        self.assertEqual([d["state"] for d in record["destinations"]], ["ok", "ok"])
        for root in roots:
            self.assertEqual(support.snapshot(Path(root) / "CLIPS").keys(),
                             support.snapshot(self.card / "CLIPS").keys())
            for name, (_size, _mtime, data) in support.snapshot(self.card / "CLIPS").items():
                self.assertEqual((Path(root) / "CLIPS" / name).read_bytes(), data)
            self.assertEqual(len(hashlist.read_chain(root)), 1)
            support.assert_history_valid(self, root)
            self.assertFalse(list(Path(root).rglob("*" + copier.PARTIAL_SUFFIX)))
        self.assertEqual(len(self.copies_on(roots[0])), 5)

    def test_a_drive_that_goes_away_while_a_copy_is_made_leaves_nothing_in_its_mount_point(self):
        drive, other = self.tmp / "drive", self.tmp / "other"
        other.mkdir()
        support.mount_drive(self, drive, 48)
        makedirs = os.makedirs
        pulled = []

        def pulled_meanwhile(path, *args, **kwargs):
            # The drive goes between the check of its volume and the making of the
            # copy's folders.
            if str(path).startswith(str(drive)) and not pulled:
                subprocess.run(["umount", "-l", str(drive)], check=True)
                pulled.append(path)
            return makedirs(path, *args, **kwargs)

        with mock.patch.object(copier.os, "makedirs", pulled_meanwhile):
            offload_id, roots, message = self.start([drive, other])
        self.assertEqual(pulled, [str(drive / "A001" / "CLIPS")])
        self.assertIn("went away; reconnect it and resume.", message)
        self.assertEqual(os.listdir(drive), [])
        record = offload.summary(self.store, offload_id)
        self.assertEqual([(d["state"], d["verified"], d["failed"]) for d in record["destinations"]],
                         [("gone", 0, 0), ("ok", 6, 0)])
        self.assertEqual(record["failures"], [])

    def test_a_drive_that_goes_away_while_its_history_is_written_counts_nothing_and_leaves_nothing(self):
        drive, other = self.tmp / "drive", self.tmp / "other"
        other.mkdir()
        mount_again = support.mount_drive(self, drive, 48)
        write_generation = hashlist.write_generation

        def pulled_meanwhile(root, *args, **kwargs):
            if root.startswith(str(drive)):
                subprocess.run(["umount", "-l", str(drive)], check=True)
            return write_generation(root, *args, **kwargs)

        with mock.patch.object(hashlist, "write_generation", pulled_meanwhile):
            offload_id, roots, message = self.start([drive, other])
        self.assertIn("went away; reconnect it and resume.", message)
        self.assertEqual(os.listdir(drive), [])
        self.assertEqual(self.copies_on(roots[0]), [])
        record = offload.summary(self.store, offload_id)
        self.assertEqual([(d["state"], d["copied"], d["verified"]) for d in record["destinations"]],
                         [("gone", 6, 0), ("ok", 0, 6)])
        mount_again()
        self.assertEqual(self.resume(offload_id), "6 files verified on 2 destinations.")
        self.assertEqual([n for n, _, _ in hashlist.read_chain(roots[0])], [1])
        support.assert_history_valid(self, roots[0])

    def test_a_drive_replaced_by_another_volume_is_not_written(self):
        drive = self.tmp / "drive"
        support.mount_drive(self, drive, 16, kind="tmpfs")
        source, roots = offload.plan(str(self.card), [str(drive)])
        offload_id = offload.create(self.store, source, roots)
        subprocess.run(["umount", str(drive)], check=True)
        support.mount_drive(self, drive, 16, kind="tmpfs")  # another drive at the same place
        self.assertIn("went away; reconnect it and resume.", self.go(offload_id))
        self.assertEqual(os.listdir(drive), [])

    def test_a_drive_too_small_is_refused_before_the_first_byte(self):
        small, big = self.tmp / "small", self.tmp / "big"
        big.mkdir()
        support.mount_drive(self, small, 8, kind="tmpfs")
        offload_id, _roots, message = self.start([big, small])
        free = volumes.free_bytes(str(small))
        needed = volumes.room_needed([f.size for f in offload.scan(str(self.card))])
        self.assertEqual(message, f"The destination {small} needs {volumes.size_text(needed)} for this offload but "
                                  f"has {volumes.size_text(free)} free. Nothing was copied.")
        self.assertRegex(message, r"needs 1\d\.\d MB .* has 8\.\d MB free")
        self.assertEqual((os.listdir(small), os.listdir(big)), ([], []))
        self.assertEqual(offload.summary(self.store, offload_id)["state"], "failed")

    def test_two_destinations_on_one_device_are_pointed_out(self):
        one, two, elsewhere = self.tmp / "one", self.tmp / "two", self.tmp / "elsewhere"
        one.mkdir()
        two.mkdir()
        support.mount_drive(self, elsewhere, 8, kind="tmpfs")
        warnings = offload.shared_devices([str(one), str(two)])
        self.assertEqual(len(warnings), 1)
        self.assertIn(f"{one} and {two} are on one device", warnings[0])
        self.assertEqual(offload.shared_devices([str(one), str(elsewhere)]), [])

    def test_one_drive_without_a_history_leaves_the_other_whole_and_resume_writes_one_generation(self):
        drive1, drive2 = self.tmp / "drive1", self.tmp / "drive2"
        support.mount_drive(self, drive1, 32)
        drive2.mkdir()
        # A folder in the way of the chain file on the first drive: no history can be
        # written there.
        obstacle = drive1 / "A001" / "ascmhl" / "ascmhl_chain.xml"
        obstacle.mkdir(parents=True)
        self.store.set_settings({"second_hash_format": "md5"})
        offload_id, roots, message = self.start([drive1, drive2])
        self.assertIn("Copied, no hash list", message)
        record = offload.summary(self.store, offload_id)
        self.assertEqual(record["state"], "failed")
        self.assertEqual([(d["state"], d["copied"], d["verified"]) for d in record["destinations"]],
                         [("no_history", 6, 0), ("ok", 0, 6)])
        # No manifest without its chain was left, and no clip counts on the first drive.
        self.assertEqual(os.listdir(drive1 / "A001" / "ascmhl"), [obstacle.name])
        self.assertEqual(self.copies_on(roots[0]), [])
        self.assertEqual(len(self.copies_on(roots[1])), 5)
        support.assert_history_valid(self, roots[1])
        listed = hashlist.read_manifest(Path(roots[1]) / "ascmhl" / hashlist.read_chain(roots[1])[0][1])
        self.assertEqual(len(listed), 6)

        obstacle.rmdir()
        self.assertEqual(self.resume(offload_id), "6 files verified on 2 destinations.")
        for root in roots:
            chain = hashlist.read_chain(root)
            self.assertEqual([n for n, _, _ in chain], [1])
            support.assert_history_valid(self, root)
            listed = hashlist.read_manifest(Path(root) / "ascmhl" / chain[0][1])
            self.assertEqual(len(listed), 6)
            # Copies checked again on the resume keep both formats of the offload.
            self.assertEqual({tuple(hashes) for _, _, hashes in listed}, {("md5", "xxh128")})
        self.assertEqual(len(self.copies_on(roots[0])), 5)
        record = offload.summary(self.store, offload_id)
        self.assertEqual([(d["state"], d["verified"]) for d in record["destinations"]], [("ok", 6), ("ok", 6)])


    def test_a_card_is_safe_to_format_once_every_file_is_proved_on_enough_volumes(self):
        first, beside, shuttle = self.tmp / "first", self.tmp / "beside", self.tmp / "shuttle"
        first.mkdir()
        beside.mkdir()
        support.mount_drive(self, shuttle, 32, kind="tmpfs")
        # Two folders of one volume are one copy, whatever their number.
        offload_id, _, message = self.start([first, beside])
        self.assertEqual(message, "6 files verified on 2 destinations.")
        safety = offload.card_safety(self.store, offload_id)
        self.assertEqual((safety["safe"], safety["proved"], safety["needed"]), (False, 1, 2))
        self.assertEqual(safety["text"], "Not safe to format: 6 of 6 files are proved on fewer than 2 destinations.")
        self.assertTrue(offload.card_safety(self.store, offload_id, needed=1)["safe"])
        # A later offload of the card to another drive counts with the first.
        second_id, _, _ = self.start([shuttle])
        for oid in (offload_id, second_id):
            self.assertEqual(offload.card_safety(self.store, oid)["text"],
                             "Safe to format: every file is proved on 2 destinations.")
        self.store.set_settings({"copies_to_format": "3"})
        self.assertFalse(offload.summary(self.store, second_id)["safety"]["safe"])
        # A copy found damaged no longer counts.
        from station import checks
        self.store.set_settings({"copies_to_format": "2"})
        damaged = shuttle / "A001" / "CLIPS" / "A001C001.mov"
        damaged.write_bytes(b"\0" * damaged.stat().st_size)
        with self.assertRaises(jobs.JobFailed):
            checks.verify_drive(self.store, new_job(), second_id, 0, self.creator)
        self.assertEqual(offload.card_safety(self.store, second_id)["text"],
                         "Not safe to format: 1 of 6 files are proved on fewer than 2 destinations.")

if __name__ == "__main__":
    unittest.main()
