"""Deliveries are frame-accurate: footage made here carries its frame number in its
pixels (ten black-or-white bars, one bit each) and a start timecode; every delivered
file starts on the in-point's frame, ends on the out-point's, has exactly the marked
number of frames, and carries the in-point's timecode."""

import json
import shutil
import subprocess
import tempfile
import threading
import unittest
from fractions import Fraction
from pathlib import Path

import support
from station import media

WIDTH, HEIGHT, BITS = 80, 16, 10
BAR = WIDTH // BITS
FRAMES = 48

# rate, start timecode, container; the drop-frame starts cross a minute whose first
# labels are skipped.
RATES = [
    ("24000/1001", "14:03:22:11", "mov"),
    ("24/1", "00:00:00:00", "mov"),
    ("25/1", "10:00:59:20", "mov"),
    ("30000/1001", "01:00:59;25", "mov"),
    ("30/1", "23:59:59:10", "mov"),
    ("50/1", "01:00:00:00", "mov"),
    ("60000/1001", "00:00:59;50", "mov"),
    ("60000/1001", "00:00:59:50", "mov"),
    # As cameras write them: H.264 with B-frames (the MOV starts through an edit list),
    # and MPEG-2 in MXF.
    ("24000/1001", "01:00:00:00", "mov-bframes"),
    ("25/1", "02:00:00:00", "mxf"),
]
CODECS = {
    "mov": ("libx264", "-preset", "ultrafast", "-g", "12"),
    "mov-bframes": ("libx264", "-preset", "veryfast", "-g", "12", "-bf", "3"),
    "mxf": ("mpeg2video", "-g", "12", "-bf", "2", "-q:v", "2"),
}


def numbered_clip(path, rate, start, kind):
    """FRAMES frames whose pixels spell their number, with a short GOP so a seek
    has to decode from an earlier key frame."""
    pattern = f"255*mod(floor(N/pow(2,floor(X/{BAR}))),2)"
    # FFmpeg's MXF writer drops the last frames of a clip with sound cut to length; those are picture only.
    sound = [] if kind == "mxf" else ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                      "-t", f"{float(FRAMES / Fraction(rate)):.6f}", "-c:a", "aac"]
    support.ffmpeg("-f", "lavfi", "-i", f"color=c=black:s={WIDTH}x{HEIGHT}:r={rate}", *sound,
                   "-frames:v", str(FRAMES), "-vf", f"format=gray,geq=lum='{pattern}',format=yuv420p",
                   "-c:v", *CODECS[kind], "-timecode", start, str(path))


def frame_numbers(path):
    """The number each decoded frame shows."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-vf",
                          f"scale={WIDTH}:{HEIGHT},format=gray", "-f", "rawvideo", "-"],
                         capture_output=True, check=True).stdout
    size = WIDTH * HEIGHT
    numbers = []
    for at in range(0, len(raw), size):
        frame = raw[at:at + size]
        value = 0
        for bit in range(BITS):
            # The middle of the bar, on the middle row, away from edges the codec blurs.
            x = bit * BAR + BAR // 2
            if frame[(HEIGHT // 2) * WIDTH + x] > 127:
                value |= 1 << bit
        numbers.append(value)
    return numbers


def file_timecode(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags=timecode:stream_tags=timecode",
                          "-of", "json", str(path)], capture_output=True, text=True, check=True).stdout
    data = json.loads(out)
    for stream in data.get("streams", []):
        if stream.get("tags", {}).get("timecode"):
            return stream["tags"]["timecode"]
    return data.get("format", {}).get("tags", {}).get("timecode")


class Job:
    def __init__(self):
        self.cancel_event = threading.Event()


class FrameAccurateDeliveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="quenmar-frames-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def test_first_and_last_pictures_frame_count_and_timecode(self):
        # in, out (None: no marks, the whole clip); the in-points fall between key frames.
        spans = [(7, 40), (0, None), (13, 13)]
        expected_start = {
            ("14:03:22:11", 7): "14:03:22:18", ("14:03:22:11", 24): "14:03:23:11", ("10:00:59:20", 7): "10:01:00:02",
            ("01:00:59;25", 7): "01:01:00;04", ("23:59:59:10", 7): "23:59:59:17",
            ("00:00:59;50", 13): "00:01:00;07", ("00:00:59:50", 13): "00:01:00:03",
        }
        for n, (rate, start, kind) in enumerate(RATES):
            src = self.tmp / f"C{n:03d}.{kind[:3]}"
            numbered_clip(src, rate, start, kind)
            info = media.probe(str(src))
            self.assertEqual((info["frame_rate"], info["timecode"], info["frame_count"]), (rate, start, FRAMES))
            self.assertEqual(frame_numbers(src), list(range(FRAMES)))
            # At 23.976 from 14:03:22:11, frame 24 is 14:03:23:11: the picture must be frame 24, not 25.
            for mark_in, mark_out in spans + ([(24, 47)] if rate == "24000/1001" else []):
                clip = {"name": src.name, "frame_rate": info["frame_rate"], "timecode_in": info["timecode"],
                        "frame_count": info["frame_count"], "mark_in": mark_in, "mark_out": mark_out}
                span = media.delivery_span(clip)
                last = FRAMES - 1 if mark_out is None else mark_out
                for preset in media.PRESETS.values():
                    with self.subTest(rate=rate, start=start, kind=kind, span=(mark_in, mark_out), preset=preset.key):
                        out = self.tmp / f"C{n:03d}_{mark_in}_{preset.key}{preset.extension}"
                        media.render(str(src), str(out), preset, span, Job(), lambda fraction: None)
                        self.assertEqual(frame_numbers(out), list(range(mark_in, last + 1)))
                        self.assertEqual(file_timecode(out), span.start_timecode)
                        if (start, mark_in) in expected_start:
                            self.assertEqual(span.start_timecode, expected_start[start, mark_in])
                        if mark_in == 0:
                            self.assertEqual(span.start_timecode, start)

    def test_a_clip_without_a_known_rate_is_refused(self):
        with self.assertRaisesRegex(media.JobFailed, "no known frame rate"):
            media.delivery_span({"name": "A.wav", "frame_rate": None})


if __name__ == "__main__":
    unittest.main()
