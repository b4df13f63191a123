"""The footage work through the running service: offload, probe, preview, review marks
across a restart, clip maps, delivery, and an offload killed half-way and resumed."""

import csv
import io
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import support
from station import copier


def ffprobe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", str(path)],
                         capture_output=True, text=True, check=True).stdout
    return float(json.loads(out)["format"]["duration"])


class FootageWorkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="quenmar-work-"))
        cls.card = support.make_card(cls.tmp / "cards")
        cls.drives = [cls.tmp / "drive1", cls.tmp / "drive2"]
        for d in cls.drives:
            d.mkdir()
        cls.service = support.Service(cls.tmp / "data").start()
        started = cls.service.api("POST", "/api/offloads",
                                  {"source": str(cls.card), "destinations": [str(d) for d in cls.drives]})
        cls.offload_job = cls.service.wait_job(started["job"])
        cls.service.wait_idle()
        cls.clips = {c["name"]: c for c in cls.service.api("GET", "/api/clips")["clips"]}

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        shutil.rmtree(cls.tmp, True)

    def test_offload_reports_its_progress_and_every_clip_is_probed(self):
        job = self.offload_job
        self.assertEqual(job["state"], "done", job["message"])
        p = job["progress"]
        self.assertEqual((p["files_done"], p["files_total"], p["files_failed"]), (6, 6, 0))
        self.assertEqual(p["bytes_done"], p["bytes_total"])
        self.assertGreater(p["rate"], 0)
        expected = {
            # name: kind, codec, width, height, frame rate, timecode, audio channels, camera
            "A001C001.mov": ("video", "h264", 320, 180, "25/1", "01:00:00:00", 2, "Testcam Q1"),
            "A001C002.mxf": ("video", "mpeg2video", 320, 180, "25/1", "02:00:00:00", 1, None),
            "B001C003.mov": ("video", "mjpeg", 320, 240, "30000/1001", "10:00:00:00", 0, None),
            "SOUND01.wav": ("audio", "pcm_s16le", None, None, None, None, 1, None),
            "STILL01.jpg": ("still", "mjpeg", 320, 180, "25/1", None, 0, None),
        }
        self.assertEqual(set(self.clips), set(expected))
        for name, values in expected.items():
            with self.subTest(clip=name):
                c = self.clips[name]
                self.assertEqual((c["kind"], c["codec"], c["width"], c["height"], c["frame_rate"], c["timecode_in"],
                                  c["audio_channels"], c["camera"]), values)
                self.assertEqual(c["media_state"], "ready", c["media_message"])
                self.assertEqual([cp["state"] for cp in c["copies"]], ["ok", "ok"])
                if c["kind"] != "still":
                    self.assertAlmostEqual(c["duration"], 3.0 if name.startswith("B") else 2.0, delta=0.1)
        self.assertTrue(all(self.clips[n]["has_proxy"] for n in ("A001C001.mov", "A001C002.mxf", "B001C003.mov")))
        for drive in self.drives:
            support.assert_history_valid(self, drive / "A001")
        self.assertFalse(self.clips["SOUND01.wav"]["has_thumbnail"])

    def test_proxy_and_thumbnail_are_served_with_ranges(self):
        clip = self.clips["A001C002.mxf"]
        status, headers, whole = self.service.request("GET", "/media/%d/proxy.mp4" % clip["id"])
        self.assertEqual((status, headers["Content-Type"], headers["Accept-Ranges"]), (200, "video/mp4", "bytes"))
        cases = [("bytes=0-99", 0, 99), ("bytes=100-", 100, len(whole) - 1), ("bytes=-50", len(whole) - 50,
                                                                                len(whole) - 1)]
        for header, first, last in cases:
            with self.subTest(range=header):
                status, headers, part = self.service.request("GET", "/media/%d/proxy.mp4" % clip["id"],
                                                             headers={"Range": header})
                self.assertEqual(status, 206)
                self.assertEqual(headers["Content-Range"], "bytes %d-%d/%d" % (first, last, len(whole)))
                self.assertEqual(part, whole[first:last + 1])
        status, headers, _ = self.service.request("GET", "/media/%d/proxy.mp4" % clip["id"],
                                                  headers={"Range": "bytes=%d-" % len(whole)})
        self.assertEqual((status, headers["Content-Range"]), (416, "bytes */%d" % len(whole)))
        proxy = self.tmp / "proxy.mp4"
        proxy.write_bytes(whole)
        self.assertAlmostEqual(ffprobe_duration(proxy), 2.0, delta=0.1)
        status, headers, thumb = self.service.request("GET", "/media/%d/thumb.jpg" % clip["id"])
        self.assertEqual((status, headers["Content-Type"], thumb[:2]), (200, "image/jpeg", b"\xff\xd8"))

    def test_marks_survive_a_restart_and_make_the_clip_map_and_the_delivery(self):
        a, b = self.clips["A001C001.mov"], self.clips["B001C003.mov"]
        svc = self.service
        # Marks are frame numbers; the out-point is the last marked frame.
        svc.api("POST", "/api/clips/%d" % a["id"], {"mark_in": 10, "mark_out": 39, "rating": 4, "pick": "select",
                                                     "note": "=focus soft at start"})
        svc.api("POST", "/api/clips/%d" % b["id"], {"mark_in": 29, "rating": 2, "pick": "select"})
        bad = [({"mark_in": 15, "mark_out": 14}, "not come before the in point"), ({"rating": 6}, "0 to 5"),
               ({"pick": "maybe"}, "pick"), ({"mark_out": 50}, "last frame (49)"), ({"mark_in": "x"}, "mark_in"),
               ({"mark_in": 1.5}, "frame number")]
        for change, message in bad:
            with self.subTest(change=change):
                self.assertIn(message, svc.api("POST", "/api/clips/%d" % a["id"], change, expect=400)["error"])
        self.assertIn("frames are not known", svc.api("POST", "/api/clips/%d" % self.clips["SOUND01.wav"]["id"],
                                                      {"mark_in": 3}, expect=409)["error"])

        svc.kill()
        svc.start()
        a = svc.api("GET", "/api/clips/%d" % a["id"])
        self.assertEqual((a["mark_in"], a["mark_out"], a["rating"], a["pick"], a["note"]),
                         (10, 39, 4, "select", "=focus soft at start"))
        self.assertEqual((a["mark_in_tc"], a["mark_out_tc"], a["rate_label"], a["frame_count"], a["reel"]),
                         ("01:00:00:10", "01:00:01:14", "25", 50, "A001"))
        ids = [a["id"], b["id"]]
        ids_text = ",".join(map(str, ids))

        status, headers, edl = svc.request("GET", "/api/handoff?format=edl&clips=%d" % a["id"])
        self.assertEqual(status, 200)
        self.assertIn("attachment", headers["Content-Disposition"])
        lines = edl.decode().split("\r\n")
        self.assertEqual(lines[:2], ["TITLE: Untitled " + a["added_at"][:10], "FCM: NON-DROP FRAME"])
        events = [line.split() for line in lines if line[:3].isdigit()]
        # Frames 10 to 39: 30 frames, out timecodes exclusive.
        self.assertEqual(events, [["001", "A001", "AA/V", "C", "01:00:00:10", "01:00:01:15", "01:00:00:00",
                                   "01:00:01:05"]])
        self.assertIn("* FROM CLIP NAME: A001C001.mov", edl.decode())
        # 25 and 29.97 clips never share one list: the refusal names both groups.
        refusal = svc.api("GET", "/api/handoff?format=edl&clips=" + ids_text, expect=409)["error"]
        self.assertIn("25: A001C001.mov; 29.97: B001C003.mov", refusal)

        rows = list(csv.DictReader(io.StringIO(svc.request("GET", "/api/handoff?format=csv&clips=" + ids_text)[2]
                                               .decode())))
        self.assertEqual([(r["clip"], r["frame_rate"], r["source_timecode_in"], r["source_timecode_out"], r["frames"],
                           r["rating"], r["pick"]) for r in rows],
                         [("A001C001.mov", "25", "01:00:00:10", "01:00:01:15", "30", "4", "select"),
                          ("B001C003.mov", "29.97", "10:00:00:29", "10:00:03:00", "61", "2", "select")])
        self.assertEqual(rows[0]["note"], "'=focus soft at start")  # never a spreadsheet formula
        self.assertEqual(len(rows[0]["copies"].split(" | ")), 2)
        self.assertEqual(rows[0]["sidecars"], "A001C001.xml")

        data = json.loads(svc.request("GET", "/api/handoff?format=json&clips=" + ids_text)[2])
        self.assertEqual([(c["clip"], c["mark_in_frame"], c["mark_out_frame"], c["note"]) for c in data["clips"]],
                         [("A001C001.mov", 10, 39, "=focus soft at start"), ("B001C003.mov", 29, 89, "")])

        saved = self.tmp / "map.edl"
        svc.api("POST", "/api/handoff/save", {"format": "edl", "clip_ids": [a["id"]], "path": str(saved)})
        self.assertEqual(saved.read_bytes(), edl)

        out = self.tmp / "deliveries"
        out.mkdir()
        for preset, ext in (("h264", ".mp4"), ("mezzanine", ".mov")):
            with self.subTest(preset=preset):
                job = svc.wait_job(svc.api("POST", "/api/deliveries",
                                           {"preset": preset, "out_dir": str(out), "clip_ids": ids})["job"])
                self.assertEqual(job["state"], "done", job["message"])
                a_out = out / ("A001C001_%s%s" % (preset, ext))
                b_out = out / ("B001C003_%s%s" % (preset, ext))
                self.assertAlmostEqual(ffprobe_duration(a_out), 1.2, delta=0.05)
                self.assertAlmostEqual(ffprobe_duration(b_out), 2.0, delta=0.1)
        self.assertFalse([p for p in os.listdir(out) if p.startswith(".")])

    def test_delivery_failures_are_per_clip_and_cancel_leaves_no_file(self):
        svc = self.service
        broken = self.clips["A001C002.mxf"]
        good = self.clips["A001C001.mov"]
        # The copy on the first drive is damaged after the offload; the render of that clip fails on its own.
        copies = [cp["path"] for cp in broken["copies"]]
        saved = [Path(p).read_bytes() for p in copies]
        for p in copies:
            Path(p).write_bytes(b"\0" * 1000)
        try:
            out = self.tmp / "failing"
            out.mkdir()
            job = svc.wait_job(svc.api("POST", "/api/deliveries", {"preset": "h264", "out_dir": str(out),
                                                                   "clip_ids": [broken["id"], good["id"]]})["job"])
        finally:
            for p, data in zip(copies, saved):
                Path(p).write_bytes(data)
        self.assertEqual(job["state"], "failed")
        items = {i["name"]: i for i in job["progress"]["items"]}
        self.assertEqual(items["A001C002.mxf"]["state"], "failed")
        self.assertIn("FFmpeg failed", items["A001C002.mxf"]["message"])
        self.assertEqual(items["A001C001.mov"]["state"], "done")
        self.assertEqual(sorted(os.listdir(out)), ["A001C001_h264.mp4"])

        out = self.tmp / "cancelled"
        out.mkdir()
        job_id = svc.api("POST", "/api/deliveries", {"preset": "mezzanine", "out_dir": str(out),
                                                     "clip_ids": [good["id"], self.clips["B001C003.mov"]["id"]]})["job"]
        svc.api("POST", "/api/jobs/%d/cancel" % job_id)
        job = svc.wait_job(job_id)
        self.assertEqual(job["state"], "cancelled")
        done = [i["name"] for i in job["progress"].get("items", []) if i["state"] == "done"]
        # Only files of clips that finished exist; nothing half-written stays behind.
        self.assertEqual(sorted(os.listdir(out)), sorted("%s_mezzanine.mov" % n.rsplit(".", 1)[0] for n in done))

    def test_library_search_and_verify_again(self):
        svc = self.service
        cases = [
            ({"text": "A001C00"}, {"A001C001.mov", "A001C002.mxf"}),
            ({"codec": "mjpeg"}, {"B001C003.mov", "STILL01.jpg"}),
            ({"camera": "Testcam Q1"}, {"A001C001.mov"}),
            ({"source": "A001", "kind": "audio"}, {"SOUND01.wav"}),
            ({"text": "100%_"}, set()),
            ({"from": "2000-01-01", "to": "2999-12-31", "codec": "h264"}, {"A001C001.mov"}),
            ({"to": "2000-01-01"}, set()),
        ]
        for params, names in cases:
            with self.subTest(params=params):
                from urllib.parse import urlencode
                found = svc.api("GET", "/api/clips?" + urlencode(params))["clips"]
                self.assertEqual({c["name"] for c in found}, names)
        self.assertIn("date", svc.api("GET", "/api/clips?from=yesterday", expect=400)["error"])

        clip = self.clips["SOUND01.wav"]
        first, second = [cp["path"] for cp in clip["copies"]]
        original = Path(second).read_bytes()
        Path(second).write_bytes(original[:-1] + bytes([original[-1] ^ 1]))
        try:
            job = svc.wait_job(svc.api("POST", "/api/clips/%d/verify" % clip["id"])["job"])
            self.assertEqual(job["state"], "done")
            states = {cp["path"]: cp["state"] for cp in svc.api("GET", "/api/clips/%d" % clip["id"])["copies"]}
            self.assertEqual(states, {first: "ok", second: "mismatch"})
            os.unlink(second)
            svc.wait_job(svc.api("POST", "/api/clips/%d/verify" % clip["id"])["job"])
            states = {cp["path"]: cp["state"] for cp in svc.api("GET", "/api/clips/%d" % clip["id"])["copies"]}
            self.assertEqual(states, {first: "ok", second: "missing"})
        finally:
            Path(second).write_bytes(original)
            svc.wait_job(svc.api("POST", "/api/clips/%d/verify" % clip["id"])["job"])


    def test_offload_choices_are_checked_when_saved_and_shown_in_settings(self):
        svc = self.service
        bad = [({"hash_format": "crc32"}, "hash format is one of"), ({"second_hash_format": "c4"}, "none or one of"),
               ({"copies_to_format": 5}, "1 to 4"), ({"folder_template": "{date}"}, "needs {card} or {roll}"),
               ({"default_destinations": ["/tmp"] * 5}, "at most 4")]
        for change, message in bad:
            with self.subTest(change=change):
                self.assertIn(message, svc.api("POST", "/api/settings", change, expect=400)["error"])
        good = {"hash_format": "md5", "second_hash_format": "xxh64", "copies_to_format": "3",
                "folder_template": "{day}/{card}", "shooting_day": "Day 2", "cascade": "1"}
        try:
            svc.api("POST", "/api/settings", good)
            settings = svc.api("GET", "/api/state")["settings"]
            self.assertEqual({k: settings[k] for k in good}, good)
            status, _, page = svc.request("GET", "/setup?mode=window&section=storage")
            self.assertEqual(status, 200)
            for fragment in (b'<option value="md5" selected>', b'value="{day}/{card}"', b'value="3"',
                             b'<option value="1" selected>On</option>'):
                self.assertIn(fragment, page)
        finally:
            svc.api("POST", "/api/settings", {"hash_format": "xxh128", "second_hash_format": "", "copies_to_format": 2,
                                              "folder_template": "{card}", "shooting_day": "", "cascade": "0"})

    def test_destinations_on_one_device_are_pointed_out_before_the_start(self):
        svc = self.service
        one, two = (str(d) for d in self.drives)
        notes = svc.api("POST", "/api/destinations/check", {"destinations": [one, two, one + "/", "/nowhere"]})
        self.assertEqual(len(notes["warnings"]), 1)
        self.assertIn(f"{one} and {two} are on one device", notes["warnings"][0])
        self.assertEqual(sorted(notes["free"]), [one, two])
        self.assertEqual(svc.api("POST", "/api/destinations/check", {"destinations": [one]})["warnings"], [])
        for body in ({"destinations": "x"}, {"destinations": ["/tmp"] * 5}, {"destinations": [3]}):
            with self.subTest(body=body):
                svc.api("POST", "/api/destinations/check", body, expect=400)

    def test_backup_and_restore_of_the_records(self):
        svc = self.service
        clip = self.clips["STILL01.jpg"]
        svc.api("POST", "/api/clips/%d" % clip["id"], {"note": "before the backup"})
        backup = svc.api("POST", "/api/backup")
        self.assertTrue(Path(backup["path"]).is_file())
        svc.api("POST", "/api/clips/%d" % clip["id"], {"note": "after the backup"})
        svc.api("POST", "/api/restore", {"name": backup["name"]})
        self.assertEqual(svc.api("GET", "/api/clips/%d" % clip["id"])["note"], "before the backup")
        for name in ("../vorlane.db", "missing.db", None):
            with self.subTest(name=name):
                svc.api("POST", "/api/restore", {"name": name}, expect=400)
        status, _, page = svc.request("GET", "/setup?mode=window&section=recovery")
        self.assertEqual(status, 200)
        self.assertIn(backup["name"].encode(), page)


class InterruptedOffloadTest(unittest.TestCase):
    """The service killed in the middle of a file: the partial file never counts; on
    the next start the offload is reported and resumes, checking what was copied."""

    def test_killed_mid_file_then_resumed(self):
        tmp = Path(tempfile.mkdtemp(prefix="quenmar-interrupt-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        card = support.make_card(tmp / "cards", files=("A001C001.mov",))
        big = card / "CLIPS" / "A001C009.mov"
        with open(big, "wb") as f:
            for i in range(24):
                f.write(bytes([i]) * (1024 * 1024))
        drive = tmp / "drive"
        drive.mkdir()
        svc = support.Service(tmp / "data").start()
        self.addCleanup(svc.kill)
        # A speed limit keeps the large file in flight long enough to be caught half-way.
        svc.api("POST", "/api/settings", {"copy_rate_limit": 4})
        svc.api("POST", "/api/offloads", {"source": str(card), "destinations": [str(drive)]})
        partial = Path(copier.partial_path(str(drive / "A001" / "CLIPS" / "A001C009.mov")))
        deadline = time.monotonic() + 30
        while not (partial.exists() and partial.stat().st_size > 0):
            self.assertLess(time.monotonic(), deadline, "the copy never started")
            time.sleep(0.01)
        svc.proc.send_signal(signal.SIGKILL)
        svc.kill()
        self.assertTrue(partial.exists())

        svc.start()
        state = svc.api("GET", "/api/state")
        record = state["offloads"][0]
        self.assertEqual(record["state"], "interrupted")
        self.assertIn("Resume", record["message"])
        names = {c["name"] for c in svc.api("GET", "/api/clips")["clips"]}
        self.assertNotIn("A001C009.mov", names)
        self.assertFalse((drive / "A001" / "CLIPS" / "A001C009.mov").exists())

        # The clip verified before the stop is damaged on the drive meanwhile: the resume finds and replaces it.
        earlier = drive / "A001" / "CLIPS" / "A001C001.mov"
        if earlier.exists():
            earlier.unlink()
        svc.api("POST", "/api/settings", {"copy_rate_limit": 0})
        job = svc.wait_job(svc.api("POST", "/api/offloads/%d/resume" % record["id"])["job"])
        self.assertEqual(job["state"], "done", job["message"])
        self.assertEqual((drive / "A001" / "CLIPS" / "A001C009.mov").read_bytes(), big.read_bytes())
        self.assertEqual(earlier.read_bytes(), (card / "CLIPS" / "A001C001.mov").read_bytes())
        self.assertFalse(partial.exists())
        names = {c["name"] for c in svc.api("GET", "/api/clips")["clips"]}
        self.assertIn("A001C009.mov", names)
        from station import hashlist
        chain = hashlist.read_chain(str(drive / "A001"))
        self.assertEqual(len(chain), 1)
        listed = {rel for rel, _, _ in hashlist.read_manifest(drive / "A001" / "ascmhl" / chain[0][1])}
        self.assertEqual(listed, {"CLIPS/A001C001.mov", "CLIPS/A001C001.xml", "CLIPS/A001C009.mov"})
        svc.api("POST", "/api/offloads/%d/resume" % record["id"], expect=400)


if __name__ == "__main__":
    unittest.main()
