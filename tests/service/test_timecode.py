"""Frames and timecode labels at every rate the station meets, drop-frame included."""

import unittest
from fractions import Fraction

from hypothesis import given, strategies as st

import support  # noqa: F401  (puts the service package on the path)
from station import timecode as tc

NTSC = Fraction(30000, 1001)
NTSC60 = Fraction(60000, 1001)


class TimecodeTest(unittest.TestCase):
    def test_labels_at_each_rate(self):
        cases = [
            # rate, drop, frame, label
            (Fraction(24000, 1001), False, 24 * 3600, "01:00:00:00"),
            (Fraction(24), False, 24 * 61 + 23, "00:01:01:23"),
            (Fraction(25), False, 25 * 3600 * 14 + 25 * 60 * 3 + 25 * 23 + 11, "14:03:23:11"),
            (NTSC, True, 1799, "00:00:59;29"),
            (NTSC, True, 1800, "00:01:00;02"),  # :00 and :01 are skipped at a minute
            (NTSC, True, 17982, "00:10:00;00"),  # but not at each tenth minute
            (NTSC, True, 17982 * 6, "01:00:00;00"),
            (NTSC, False, 1800, "00:01:00:00"),
            (Fraction(30), False, 30 * 3600, "01:00:00:00"),
            (Fraction(50), False, 50 * 60 + 49, "00:01:00:49"),
            (NTSC60, True, 3600, "00:01:00;04"),
            (NTSC60, True, 35964, "00:10:00;00"),
            (NTSC60, False, 3600, "00:01:00:00"),
        ]
        for rate, drop, frame, label in cases:
            with self.subTest(rate=rate, drop=drop, frame=frame):
                counting = tc.Counting(tc.nominal_fps(rate), drop)
                self.assertEqual(counting.label(frame), label)
                self.assertEqual(counting.frame(label), frame)

    def test_drop_frame_across_a_minute(self):
        df = tc.Counting.of(NTSC, "01:00:59;20")
        self.assertTrue(df.drop)
        # 60 frames from 01:00:59;20 end where the 61st would start: 01:01:01;22, never :20.
        self.assertEqual(df.shift("01:00:59;20", 60), "01:01:01;22")
        self.assertEqual(df.shift("01:00:59;29", 1), "01:01:00;02")
        self.assertEqual(df.shift("01:01:00;02", -1), "01:00:59;29")
        for skipped in ("01:01:00;00", "01:01:00;01", "00:59:00;01"):
            with self.assertRaises(tc.TimecodeError):
                df.frame(skipped)
        self.assertEqual(df.frame("01:10:00;00"), df.frame("01:09:59;29") + 1)

    def test_bad_texts_are_refused(self):
        counting = tc.Counting(25)
        for text in ("", "1:2:3", "00:00:00:25", "24:00:00:00", "aa:bb:cc:dd", None, "00:00:00:000"):
            with self.subTest(text=text), self.assertRaises(tc.TimecodeError):
                counting.frame(text)

    def test_rates_as_editors_write_them(self):
        cases = [("24000/1001", None, "23.976"), ("24/1", None, "24"), ("25/1", "10:00:00:00", "25"),
                 ("30000/1001", "01:00:00;00", "29.97 DF"), ("30000/1001", "01:00:00:00", "29.97"),
                 ("30000/1001", None, "29.97 DF"), ("30/1", "01:00:00;00", "30"), ("50/1", None, "50"),
                 ("60000/1001", "00:00:00;00", "59.94 DF"), ("60000/1001", "00:00:00:00", "59.94"),
                 ("0/0", None, ""), ("x", None, "")]
        for text, start, label in cases:
            with self.subTest(rate=text, start=start):
                rate = tc.parse_rate(text)
                self.assertEqual(tc.rate_label(rate, tc.is_drop_frame(rate, start)), label)

    @given(st.sampled_from([Fraction(24000, 1001), Fraction(25), NTSC, NTSC60, Fraction(50)]),
           st.booleans(), st.integers(min_value=0, max_value=10**8))
    def test_every_frame_has_one_label(self, rate, drop, frame):
        counting = tc.Counting(tc.nominal_fps(rate), drop and tc.can_drop(rate))
        frame %= counting.frames_per_day
        label = counting.label(frame)
        self.assertEqual(counting.frame(label), frame)
        if frame + 1 < counting.frames_per_day:
            self.assertNotEqual(counting.label(frame + 1), label)


if __name__ == "__main__":
    unittest.main()
