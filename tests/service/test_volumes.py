"""Drives as the console offers them: which mounts of the kernel's table are drives, a
card's likely camera from its folders, and a drive mounted while a page waits for the
drive list, answered at once with its name, file system, free space and camera."""

import os
import shutil
import tempfile
import threading
import time
import unittest
from pathlib import Path

import support
from station import cards, offload

TABLE = r"""22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw
23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw
24 22 8:2 / /boot/efi rw shared:2 - vfat /dev/sda2 rw
25 22 8:17 / /media/op/A001\040CARD ro,nosuid shared:40 - exfat /dev/sdb1 ro
26 22 8:33 / /mnt/shuttle rw shared:41 - ext4 /dev/sdc1 rw
27 22 8:1 /var/lib/docker/x /etc/hosts rw - ext4 /dev/sda1 rw
28 22 0:45 / /tmp/scratch rw - tmpfs tmpfs rw
29 22 7:0 / /tmp/quenmar-x/drive rw - ext4 /dev/loop0 rw
30 22 8:1 /srv/footage /mnt/bound rw - ext4 /dev/sda1 rw
31 22 0:50 / /run/user/0/doc rw - fuse.portal portal rw
32 22 8:49 / /home rw - ext4 /dev/sdd1 rw
"""


class MountTableTest(unittest.TestCase):
    def test_drives_are_whole_block_file_systems_outside_the_system(self):
        found = [(m, fs, src, "ro" in opts.split(",")) for m, fs, src, opts in cards.drive_entries(TABLE)]
        self.assertEqual(found, [
            ("/media/op/A001 CARD", "exfat", "/dev/sdb1", True),  # escaped space read back
            ("/mnt/shuttle", "ext4", "/dev/sdc1", False),
            ("/tmp/quenmar-x/drive", "ext4", "/dev/loop0", False),
        ])

    def test_a_mount_over_a_drive_hides_it_and_the_token_follows_the_table(self):
        over = TABLE + "40 26 0:60 / /mnt/shuttle rw - tmpfs tmpfs rw\n"
        self.assertNotIn("/mnt/shuttle", [e[0] for e in cards.drive_entries(over)])
        self.assertNotEqual(cards.drives_token(TABLE), cards.drives_token(over))
        self.assertEqual(cards.drives_token(TABLE), cards.drives_token(TABLE + "41 22 0:61 / /x rw - proc p rw\n"))

    def test_likely_camera_from_the_card_layout(self):
        cases = [
            ([], ""),
            (["DCIM/100CANON"], "stills or video camera (DCIM layout)"),
            (["CLIPS"], "camera card (CLIPS layout)"),
            (["PRIVATE/M4ROOT/CLIP", "DCIM"], "camcorder card (PRIVATE/M4ROOT layout)"),
            (["CONTENTS/VIDEO", "CONTENTS/AUDIO"], "MXF camera card (CONTENTS layout)"),
        ]
        for folders, expected in cases:
            with self.subTest(folders=folders), tempfile.TemporaryDirectory() as card:
                for f in folders:
                    os.makedirs(os.path.join(card, f))
                self.assertEqual(cards.likely_camera(card), expected)

    def test_a_scan_names_every_item_it_leaves_out(self):
        with tempfile.TemporaryDirectory() as card:
            root = Path(card)
            (root / "CLIPS").mkdir()
            (root / "CLIPS" / "C001.mov").write_bytes(b"x")
            (root / "CLIPS" / "._C001.mov").write_bytes(b"y")
            (root / ".DS_Store").write_bytes(b"z")
            (root / "THMBNL" / "A").mkdir(parents=True)
            (root / "SUB").mkdir()
            (root / "SUB" / "._x").write_bytes(b"y")  # nothing but a left-out file: empty
            (root / "GENERAL" / "EMPTY").mkdir(parents=True)
            (root / "GENERAL" / "info.xml").write_text("<i/>")
            (root / "ascmhl").mkdir()
            (root / "link.mov").symlink_to("/etc/hostname")
            os.mkfifo(root / "pipe")
            left_out = []
            found = [f.rel_path for f in offload.scan(card, left_out)]
            self.assertEqual(found, ["CLIPS/C001.mov", "GENERAL/info.xml"])
            reasons = offload.SKIP_REASONS
            self.assertEqual(left_out, sorted([
                (".DS_Store", reasons["housekeeping"]), ("CLIPS/._C001.mov", reasons["metadata"]),
                ("GENERAL/EMPTY", reasons["empty"]), ("SUB", reasons["empty"]), ("SUB/._x", reasons["metadata"]),
                ("THMBNL", reasons["empty"]), ("ascmhl", reasons["history"]), ("link.mov", reasons["link"]),
                ("pipe", reasons["special"])]))


@unittest.skipUnless(support.as_root(), "mounting a test card needs root")
class MountedWhileWatchedTest(unittest.TestCase):
    def test_a_card_mounted_while_the_page_waits_is_answered_at_once(self):
        tmp = Path(tempfile.mkdtemp(prefix="quenmar-volumes-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        content = tmp / "content"
        (content / "CLIPS").mkdir(parents=True)
        (content / "CLIPS" / "A002C001.mov").write_bytes(b"\0" * 4096)
        image = support.card_image(content, tmp / "card.img", "A002", 16)
        point = tmp / "A002"
        point.mkdir()
        service = support.Service(tmp / "data").start()
        self.addCleanup(service.kill)
        first = service.api("GET", "/api/volumes")
        self.assertNotIn(str(point), [v["mount_point"] for v in first["volumes"]])
        answer = []
        waiting = threading.Thread(target=lambda: answer.append(
            service.api("GET", "/api/volumes?since=" + first["token"])))
        waiting.start()
        time.sleep(0.5)
        self.assertEqual(answer, [], "answered before anything changed")
        support.mount_image(self, image, point)
        waiting.join(30)  # only a hang fails here
        [found] = answer
        [card] = [v for v in found["volumes"] if v["mount_point"] == str(point)]
        self.assertEqual((card["name"], card["file_system"], card["camera"], card["read_only"]),
                         ("A002", "ext4", "camera card (CLIPS layout)", False))
        self.assertGreater(card["free"], 0)
        self.assertNotEqual(found["token"], first["token"])


if __name__ == "__main__":
    unittest.main()
