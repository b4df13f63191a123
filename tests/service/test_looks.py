"""Looks: .cube tables checked before they are kept, chosen per card, reel or camera,
applied to proxies and, when asked, to deliveries, and named in the hand-off. The
table used here inverts the picture, so its effect is plain in the pixels."""

import json
import shutil
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

import support
from station import looks, media


def inverting_cube(path, size=2):
    lines = ['TITLE "invert"', f"LUT_3D_SIZE {size}"]
    steps = [i / (size - 1) for i in range(size)]
    for b in steps:
        for g in steps:
            for r in steps:
                lines.append(f"{1 - r:.6f} {1 - g:.6f} {1 - b:.6f}")
    path.write_text("\n".join(lines) + "\n")
    return path


def mean_luma(path):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-frames:v", "1", "-vf",
                          "format=gray", "-f", "rawvideo", "-"], capture_output=True, check=True).stdout
    return sum(raw) / len(raw)


def grey_clip(path):
    support.ffmpeg("-f", "lavfi", "-i", "color=c=0x404040:s=64x32:r=25", "-frames:v", "10", "-c:v", "libx264",
                   "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-timecode", "01:00:00:00", str(path))


class Job:
    def __init__(self):
        self.cancel_event = threading.Event()


class LookTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-looks-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_tables_are_checked(self):
        good = inverting_cube(self.tmp / "show.cube")
        short = self.tmp / "short.cube"
        short.write_text("LUT_3D_SIZE 2\n0 0 0\n1 1 1\n")
        none = self.tmp / "one-d.cube"
        none.write_text("LUT_1D_SIZE 2\n0 0 0\n1 1 1\n")
        self.assertEqual(looks.check_cube(str(good)), str(good))
        cases = [(str(short), "holds 2 entries"), (str(none), "no 3D table"), ("show.cube", "full path"),
                 (str(self.tmp / "missing.cube"), "cannot be read"), (str(self.tmp / "a.txt"), ".cube")]
        for path, message in cases:
            with self.subTest(path=path), self.assertRaisesRegex(looks.LookError, message):
                looks.check_cube(path)

    def test_rules_match_card_reel_or_camera(self):
        a = inverting_cube(self.tmp / "a.cube")
        b = inverting_cube(self.tmp / "b.cube")
        rules = looks.parse_rules(f"A001 = {a}\n\n  sony ilme-fx6v = {b}\nB002={b}\n")
        self.assertEqual(len(rules), 3)
        cases = [(("A001", "A001", None), str(a)), (("card", "X", "Sony ILME-FX6V"), str(b)),
                 (("EOS_DIGITAL", "B002", None), str(b)), (("A002", "A002", "Other"), None)]
        for (card, reel, cam), cube in cases:
            with self.subTest(card=card):
                self.assertEqual(looks.look_for(rules, card, reel, cam), cube)
        with self.assertRaisesRegex(looks.LookError, "Line 1"):
            looks.parse_rules(f"{a}")

    def test_applied_to_proxy_and_render_whatever_its_path(self):
        folder = self.tmp / "looks: day 1, [show] it's"
        folder.mkdir()
        cube = inverting_cube(folder / "invert.cube")
        src = self.tmp / "A001C001.mov"
        grey_clip(src)
        self.assertLess(mean_luma(src), 80)
        media.make_proxy(str(src), str(self.tmp / "proxy.mp4"), lut=str(cube))
        self.assertGreater(mean_luma(self.tmp / "proxy.mp4"), 175)
        clip = {"name": src.name, "frame_rate": "25/1", "timecode_in": "01:00:00:00", "frame_count": 10,
                "mark_in": 2, "mark_out": 5}
        for preset in media.PRESETS.values():
            with self.subTest(preset=preset.key):
                out = self.tmp / f"out_{preset.key}{preset.extension}"
                media.render(str(src), str(out), preset, media.delivery_span(clip), Job(), lambda f: None,
                             lut=str(cube))
                self.assertGreater(mean_luma(out), 175)


class LooksThroughTheServiceTest(unittest.TestCase):
    def test_card_look_on_proxy_delivery_and_hand_off(self):
        tmp = Path(tempfile.mkdtemp(prefix="quenmar-looks-svc-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        cube = inverting_cube(tmp / "show.cube")
        card = tmp / "cards" / "A001"
        card.mkdir(parents=True)
        grey_clip(card / "A001C001.mov")
        drive, out = tmp / "drive", tmp / "out"
        drive.mkdir()
        out.mkdir()
        svc = support.Service(tmp / "data").start()
        self.addCleanup(svc.kill)
        self.assertIn("cannot be read", svc.api("POST", "/api/settings", {"looks": "A001 = /no/such.cube"},
                                                expect=400)["error"])
        svc.api("POST", "/api/settings", {"looks": f"A001 = {cube}"})
        self.assertEqual(svc.api("GET", "/api/state")["settings"]["looks"], [{"match": "A001", "cube": str(cube)}])
        svc.wait_job(svc.api("POST", "/api/offloads", {"source": str(card), "destinations": [str(drive)]})["job"])
        svc.wait_idle()
        [clip] = svc.api("GET", "/api/clips")["clips"]
        self.assertEqual(clip["look"], str(cube))
        proxy = tmp / "proxy.mp4"
        proxy.write_bytes(svc.request("GET", "/media/%d/proxy.mp4" % clip["id"])[2])
        self.assertGreater(mean_luma(proxy), 175)
        thumb = tmp / "thumb.jpg"
        thumb.write_bytes(svc.request("GET", "/media/%d/thumb.jpg" % clip["id"])[2])
        self.assertGreater(mean_luma(thumb), 175)
        for apply, bright, name in ((False, False, "A001C001_h264.mp4"), (True, True, "A001C001_h264_2.mp4")):
            started = svc.api("POST", "/api/deliveries", {"preset": "h264", "out_dir": str(out),
                                                          "clip_ids": [clip["id"]], "apply_looks": apply})
            job = svc.wait_job(started["job"])
            self.assertEqual(job["state"], "done", job["message"])
            self.assertEqual(mean_luma(out / name) > 175, bright)
        data = json.loads(svc.request("GET", "/api/handoff?format=json&clips=%d" % clip["id"])[2])
        self.assertEqual(data["clips"][0]["look"], "show.cube")


if __name__ == "__main__":
    unittest.main()
