"""Clip maps that editing systems import: EDL events field by field (drop-frame across
a minute, record timeline, reels), refusals for mixed rates and unprobed clips, and
ALE and FCPXML read back."""

import unittest
import xml.etree.ElementTree as ET
from fractions import Fraction

import support  # noqa: F401  (puts the service package on the path)
from station import handoff


def clip(name, rate, start, frames, mark_in=None, mark_out=None, reel="A001", channels=2, **more):
    return {"name": name, "frame_rate": rate, "timecode_in": start, "frame_count": frames, "mark_in": mark_in,
            "mark_out": mark_out, "reel": reel, "audio_channels": channels, "media_state": "ready", "width": 64,
            "height": 32, "rating": 0, "pick": "none", "note": "", "copies": [f"/drive 1/{name}"], **more}


def edl_events(text):
    return [line.split() for line in text.split("\r\n") if line[:3].isdigit()]


class EdlTest(unittest.TestCase):
    def test_drop_frame_events_across_a_minute(self):
        clips = [clip("C0001.MP4", "30000/1001", "01:00:59;20", 60),
                 clip("C0002.MP4", "30000/1001", "01:09:59;00", 120, mark_in=20, mark_out=59, reel="A002",
                      channels=1, note="boom in \u00e9 frame")]
        text = handoff.render("edl", clips, "Night Shoot", "", "", "2026-12-13")
        lines = text.split("\r\n")
        self.assertEqual(lines[:3], ["TITLE: Night Shoot 2026-12-13", "FCM: DROP FRAME", ""])
        self.assertEqual(edl_events(text), [
            # 60 frames from 01:00:59;20 end at 01:01:01;22 (;00 and ;01 of the minute do not exist).
            ["001", "A001", "AA/V", "C", "01:00:59;20", "01:01:01;22", "01:00:00;00", "01:00:02;00"],
            # 40 frames from 01:09:59;20: the tenth minute keeps its ;00 and ;01.
            ["002", "A002", "B", "C", "01:09:59;20", "01:10:01;00", "01:00:02;00", "01:00:03;10"],
        ])
        self.assertIn("* COMMENT: boom in _ frame", lines)
        self.assertTrue(all(line.isascii() for line in lines))

    def test_record_timeline_and_rates(self):
        cases = [
            # rate, start, frames, mark in, mark out: source in, source out, record out
            ("24000/1001", "14:03:22:11", 100, 13, 36, "14:03:23:00", "14:03:24:00", "01:00:01:00"),
            ("24/1", "00:00:00:00", 48, None, None, "00:00:00:00", "00:00:02:00", "01:00:02:00"),
            ("50/1", "10:00:00:00", 100, 50, 50, "10:00:01:00", "10:00:01:01", "01:00:00:01"),
            ("60000/1001", "00:00:59;56", 100, 0, 9, "00:00:59;56", "00:01:00;10", "01:00:00;10"),
            ("60000/1001", "00:00:59:56", 100, 0, 9, "00:00:59:56", "00:01:00:06", "01:00:00:10"),
        ]
        for rate, start, frames, mark_in, mark_out, src_in, src_out, rec_out in cases:
            with self.subTest(rate=rate, start=start):
                one = clip("A.mov", rate, start, frames, mark_in, mark_out)
                events = edl_events(handoff.render("edl", [one, dict(one, name="B.mov")], "P", "", "", "d"))
                self.assertEqual(events[0][4:], [src_in, src_out, events[0][6], rec_out])
                self.assertEqual(events[1][6], rec_out)  # the record timeline runs on without gaps
                self.assertEqual(events[0][6][-3], ";" if "59;" in start else ":")

    def test_mixed_rates_are_refused_naming_the_groups(self):
        clips = [clip("A.mov", "24/1", "01:00:00:00", 48), clip("B.mov", "25/1", "01:00:00:00", 50),
                 clip("C.mov", "24/1", "02:00:00:00", 48), clip("D.mov", "30000/1001", "01:00:00;00", 60),
                 clip("E.mov", "30000/1001", "01:00:00:00", 60)]
        for fmt in ("edl", "ale"):
            with self.subTest(fmt=fmt), self.assertRaises(handoff.HandoffError) as caught:
                handoff.render(fmt, clips, "P", "", "", "d")
            self.assertIn("24: A.mov, C.mov; 25: B.mov; 29.97 DF: D.mov; 29.97: E.mov", str(caught.exception))

    def test_unprobed_clips_are_refused_never_empty_events(self):
        waiting = clip("MVI_0002.MOV", None, None, None, media_state="pending")
        sound = clip("SOUND01.wav", None, None, None, channels=1)
        ready = clip("MVI_0001.MOV", "25/1", "00:00:00:00", 25)
        for fmt in handoff.FORMATS:
            with self.subTest(fmt=fmt), self.assertRaisesRegex(handoff.HandoffError, "Not probed yet: MVI_0002.MOV"):
                handoff.render(fmt, [ready, waiting], "P", "", "", "d")
        with self.assertRaisesRegex(handoff.HandoffError, "No picture frames known for SOUND01.wav"):
            handoff.render("edl", [ready, sound], "P", "", "", "d")
        self.assertIn("SOUND01.wav,A001,,,,,,,,", handoff.render("csv", [ready, sound], "P", "", "", "d"))

    def test_reels_never_share_a_name(self):
        reels = ["A001", "A001_X", "CARD_B", "EOS_DIGITAL", "EOS_DIGITAL_2", "a001", "Roll 7", "A001C001_220101"]
        mapped = handoff.reel_names(reels)
        self.assertEqual(len(set(mapped.values())), len(reels))
        self.assertTrue(all(len(v) <= 8 and v.isascii() for v in mapped.values()))
        self.assertEqual({r: mapped[r] for r in ("A001", "A001_X", "CARD_B")},
                         {"A001": "A001", "A001_X": "A001_X", "CARD_B": "CARD_B"})
        self.assertTrue(mapped["EOS_DIGITAL"].startswith("EOSD_"))
        self.assertEqual(mapped, handoff.reel_names(list(reversed(reels))))  # the same list maps the same way
        # A shortened name that meets another is moved on to the next free one.
        head = handoff.reel_names(["LONGNAME1"])["LONGNAME1"]
        self.assertNotEqual(handoff.reel_names(["LONGNAME1", head])["LONGNAME1"], head)
        text = handoff.render("edl", [clip("A.mov", "25/1", "01:00:00:00", 25, reel="EOS_DIGITAL"),
                                      clip("B.mov", "25/1", "01:00:00:00", 25, reel="EOS_DIGITAL_2")], "P", "", "", "")
        self.assertEqual(len({e[1] for e in edl_events(text)}), 2)
        self.assertIn("* REEL NAME: EOS_DIGITAL_2", text)


class AleAndFcpxmlTest(unittest.TestCase):
    clips = [clip("A001C001.mov", "24000/1001", "14:03:22:11", 120, 24, 71, note="soft\tfocus", pick="select",
                  rating=4, details={"lens": "50mm T1.5", "iso": "800"}),
             clip("A001C002.mov", "24000/1001", "14:05:00:00", 48, reel="A001", channels=0)]

    def test_ale_reads_back(self):
        text = handoff.render("ale", self.clips, "P", "", "", "d")
        heading, rest = text.split("\r\nColumn\r\n")
        self.assertIn("FPS\t23.976", heading.split("\r\n"))
        self.assertIn("VIDEO_FORMAT\tCUSTOM", heading.split("\r\n"))  # 64x32 is no standard format
        columns, data = rest.split("\r\n\r\nData\r\n")
        names = columns.split("\t")
        rows = [dict(zip(names, line.split("\t"))) for line in data.split("\r\n") if line]
        self.assertEqual(len(rows), 2)
        self.assertTrue(all(len(line.split("\t")) == len(names) for line in data.split("\r\n") if line))
        first = rows[0]
        self.assertEqual((first["Name"], first["Tape"], first["Start"], first["End"], first["Mark IN"],
                          first["Mark OUT"], first["Tracks"], first["Lens"], first["ISO"], first["Comments"]),
                         ("A001C001", "A001", "14:03:22:11", "14:03:27:11", "14:03:23:11", "14:03:25:11", "VA1A2",
                          "50mm T1.5", "800", "soft focus"))
        self.assertEqual(rows[1]["Tracks"], "V")

    def test_fcpxml_is_well_formed_and_its_times_exact(self):
        clips = self.clips + [clip("C0001.MP4", "30000/1001", "01:00:59;20", 60, 0, 39)]
        text = handoff.render("fcpxml", clips, "Night & Day", "", "", "2026-12-13")
        root = ET.fromstring(text.split("\n", 2)[2])

        def seconds(value):
            self.assertTrue(value.endswith("s"), value)
            return Fraction(value[:-1])

        formats = {f.get("id"): seconds(f.get("frameDuration")) for f in root.iter("format")}
        self.assertEqual(sorted(formats.values()), [Fraction(1001, 30000), Fraction(1001, 24000)])
        assets = {a.get("id"): a for a in root.iter("asset")}
        items = list(root.iter("asset-clip"))
        self.assertEqual(root.find("library/event").get("name"), "Night & Day 2026-12-13")
        expected = [
            # timecode base frame, first marked frame, frame count, drop-frame
            ((14 * 3600 + 3 * 60 + 22) * 24 + 11, 24, 48, "NDF"),
            ((14 * 3600 + 5 * 60) * 24, 0, 48, "NDF"),
            (6 * 17982 + 59 * 30 + 20, 0, 40, "DF"),  # 01:00:59;20 counted drop-frame
        ]
        self.assertEqual(len(items), 3)
        for item, (base, first, count, tc_format) in zip(items, expected):
            with self.subTest(clip=item.get("name")):
                frame = formats[item.get("format")]
                asset = assets[item.get("ref")]
                self.assertEqual(seconds(asset.get("start")), base * frame)
                self.assertEqual(seconds(item.get("start")), (base + first) * frame)
                self.assertEqual(seconds(item.get("duration")), count * frame)
                self.assertEqual(item.get("tcFormat"), tc_format)
                self.assertTrue(asset.find("media-rep").get("src").startswith("file:///drive%201/"))
        self.assertEqual(items[0].find("note").text, "soft\tfocus")
        self.assertEqual(items[0].find("rating").get("value"), "favorite")


if __name__ == "__main__":
    unittest.main()
