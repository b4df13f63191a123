"""Frames and timecode: the unit of review, delivery and hand-off.

A position in a clip is a frame number (0 is the clip's first picture). Timecode is
the label of a frame, counted at the rate's nominal frames per second (24 for 23.976,
30 for 29.97, 60 for 59.94). Drop-frame timecode, used at 29.97 and 59.94, skips the
labels :00 and :01 (:00 to :03 at 59.94) at the start of every minute except each
tenth, so that its labels keep pace with the clock; it is written with `;` before
the frames.
"""

from dataclasses import dataclass
from fractions import Fraction

DAY_SECONDS = 24 * 3600


class TimecodeError(ValueError):
    """A text that is not a timecode, or a label that drop-frame counting skips."""


def parse_rate(text):
    """A frame rate from FFprobe's "24000/1001", "25/1" or a plain number; None when
    the text is no positive rate."""
    if text is None or text == "":
        return None
    try:
        rate = Fraction(str(text))
    except (ValueError, ZeroDivisionError):
        return None
    return rate if rate > 0 else None


def nominal_fps(rate):
    """Timecode frames per second: 23.976 counts as 24, 29.97 as 30, 59.94 as 60."""
    return max(1, round(Fraction(rate)))


def can_drop(rate):
    """Drop-frame counting exists only for 29.97 and 59.94 (30 and 60 × 1000/1001)."""
    rate = Fraction(rate)
    return rate in (Fraction(30000, 1001), Fraction(60000, 1001))


def is_drop_frame(rate, timecode=None):
    """Whether a clip's timecode counts drop-frame. A clip that carries a timecode
    says so by its separator (`;` or `.` before the frames); one without counts
    drop-frame at 29.97 and 59.94, as is usual for such material."""
    if rate is None or not can_drop(rate):
        return False
    if timecode:
        return ";" in timecode or "." in timecode
    return True


def rate_label(rate, drop=False):
    """A rate as editors write it: 23.976, 24, 25, 29.97 DF, 29.97, 50, 59.94 DF."""
    if rate is None:
        return ""
    rate = Fraction(rate)
    if rate.denominator == 1:
        text = str(rate.numerator)
    else:
        text = f"{float(rate):.3f}".rstrip("0").rstrip(".")
    return text + (" DF" if drop and can_drop(rate) else "")


def _dropped_per_minute(fps):
    return fps // 15  # 2 at 30, 4 at 60


@dataclass(frozen=True)
class Counting:
    """How a clip's frames are labelled: nominal frames per second and drop-frame."""
    fps: int
    drop: bool = False

    @classmethod
    def of(cls, rate, timecode=None):
        return cls(nominal_fps(rate), is_drop_frame(rate, timecode))

    @property
    def frames_per_day(self):
        total = DAY_SECONDS * self.fps
        if self.drop:
            total -= _dropped_per_minute(self.fps) * (24 * 60 - 24 * 6)
        return total

    def label(self, frame):
        """The timecode of a frame counted from 00:00:00:00 (wrapping at midnight)."""
        frame %= self.frames_per_day
        fps = self.fps
        if self.drop:
            dropped = _dropped_per_minute(fps)
            per_ten = fps * 600 - dropped * 9
            per_minute = fps * 60 - dropped
            tens, rest = divmod(frame, per_ten)
            frame += dropped * 9 * tens
            if rest > dropped:
                frame += dropped * ((rest - dropped) // per_minute)
        f = frame % fps
        s = frame // fps
        sep = ";" if self.drop else ":"
        return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}{sep}{f:02d}"

    def frame(self, text):
        """The frame a timecode label names, counted from 00:00:00:00. Raises
        TimecodeError for a text that is no timecode at this counting."""
        if not isinstance(text, str):
            raise TimecodeError(f"not a timecode: {text!r}")
        parts = text.strip().replace(";", ":").replace(".", ":").split(":")
        if len(parts) != 4 or not all(p.isdigit() and len(p) <= 2 for p in parts):
            raise TimecodeError(f"not a timecode: {text!r}")
        h, m, s, f = (int(p) for p in parts)
        if h >= 24 or m >= 60 or s >= 60 or f >= self.fps:
            raise TimecodeError(f"not a timecode at {self.fps} frames a second: {text!r}")
        frames = ((h * 60 + m) * 60 + s) * self.fps + f
        if self.drop:
            dropped = _dropped_per_minute(self.fps)
            if s == 0 and f < dropped and m % 10:
                raise TimecodeError(f"drop-frame timecode skips {text!r}")
            minutes = h * 60 + m
            frames -= dropped * (minutes - minutes // 10)
        return frames

    def start(self, timecode):
        """The frame a clip's own timecode starts at: 0 for a clip without one, or with
        one that is no timecode at this counting."""
        try:
            return self.frame(timecode) if timecode else 0
        except TimecodeError:
            return 0

    def shift(self, text, frames):
        """The label `frames` after the label `text`."""
        return self.label(self.frame(text) + frames)


def frame_time(frame, rate):
    """Where a frame starts, in seconds, as an exact fraction."""
    return Fraction(frame) / Fraction(rate)


def clip_labels(clip):
    """What the console shows of a clip's timing: its rate as editors write it, the
    timecode counting, and the timecodes of its marks (the out-point's is the label
    of the last marked frame)."""
    rate = parse_rate(clip.get("frame_rate"))
    if rate is None:
        return {"rate_label": "", "fps": None, "drop_frame": False, "mark_in_tc": None, "mark_out_tc": None}
    counting = Counting.of(rate, clip.get("timecode_in"))
    base = counting.start(clip.get("timecode_in"))
    marks = {key + "_tc": None if clip.get(key) is None else counting.label(base + clip[key])
             for key in ("mark_in", "mark_out")}
    return {"rate_label": rate_label(rate, counting.drop), "fps": counting.fps, "drop_frame": counting.drop,
            "timecode_base": base, **marks}
