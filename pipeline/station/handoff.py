"""Clip maps for editorial: the selected clips with their marks, as JSON, CSV and a
CMX 3600 EDL whose source timecodes come from each clip's start timecode."""

import csv
import io
import json
import math
from fractions import Fraction

DEFAULT_RATE = Fraction(25)
RECORD_START = "01:00:00:00"
FORMATS = {"json": ("application/json", ".json"), "csv": ("text/csv", ".csv"), "edl": ("text/plain", ".edl")}


def nominal_fps(rate):
    """Frames per timecode second: 29.97 counts as 30, 23.976 as 24."""
    return max(1, round(float(rate)))


def parse_rate(text):
    try:
        rate = Fraction(text) if text else DEFAULT_RATE
    except (ValueError, ZeroDivisionError):
        rate = DEFAULT_RATE
    return rate if rate > 0 else DEFAULT_RATE


def tc_to_frames(tc, fps):
    """Frames since midnight of a non-drop timecode; a drop-frame separator is read
    as non-drop (counted the same way for in and out, so durations stay exact)."""
    parts = tc.replace(";", ":").replace(".", ":").split(":")
    if len(parts) != 4 or not all(p.isdigit() for p in parts):
        raise ValueError(f"not a timecode: {tc!r}")
    h, m, s, f = (int(p) for p in parts)
    return ((h * 60 + m) * 60 + s) * fps + f


def frames_to_tc(frames, fps):
    frames %= 24 * 3600 * fps
    f = frames % fps
    s = frames // fps
    return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}:{f:02d}"


def seconds_to_frames(seconds, rate):
    return int(math.floor(seconds * float(rate) + 1e-6))


def events(clips):
    """One event per clip, in the order given: source timecodes in the clip's own
    frames, record timecodes on one timeline at the first clip's frame rate."""
    out = []
    record = record_rate = None
    for clip in clips:
        rate = parse_rate(clip.get("frame_rate"))
        fps = nominal_fps(rate)
        if record is None:
            record_rate = rate
            record = tc_to_frames(RECORD_START, nominal_fps(rate))
        start_tc = clip.get("timecode_in") or "00:00:00:00"
        try:
            base = tc_to_frames(start_tc, fps)
        except ValueError:
            base = 0
        duration = clip.get("duration") or 0
        mark_in = clip.get("mark_in") or 0
        mark_out = clip.get("mark_out") if clip.get("mark_out") is not None else duration
        src_in = base + seconds_to_frames(mark_in, rate)
        length = max(0, base + seconds_to_frames(mark_out, rate) - src_in)
        record_length = round(length / rate * record_rate)
        out.append({
            "clip": clip, "fps": fps, "record_fps": nominal_fps(record_rate), "src_in": src_in,
            "src_out": src_in + length, "rec_in": record, "rec_out": record + record_length,
        })
        record += record_length
    return out


def to_edl(clips, title):
    lines = [f"TITLE: {sanitize(title) or 'Untitled'}", "FCM: NON-DROP FRAME", ""]
    for number, ev in enumerate(events(clips), start=1):
        clip, fps = ev["clip"], ev["fps"]
        track = "AA/V" if (clip.get("audio_channels") or 0) > 1 else ("B" if clip.get("audio_channels") else "V")
        if clip.get("kind") == "audio":
            track = "AA" if (clip.get("audio_channels") or 0) > 1 else "A"
        reel = (sanitize(clip.get("reel") or "") or "AX")[:8]
        lines.append(
            f"{number:03d}  {reel:<8} {track:<5} C        "
            f"{frames_to_tc(ev['src_in'], fps)} {frames_to_tc(ev['src_out'], fps)} "
            f"{frames_to_tc(ev['rec_in'], ev['record_fps'])} {frames_to_tc(ev['rec_out'], ev['record_fps'])}"
        )
        lines.append(f"* FROM CLIP NAME: {sanitize(clip.get('name') or '')}")
        if clip.get("note"):
            lines.append(f"* COMMENT: {sanitize(clip['note'])}")
        lines.append("")
    return "\r\n".join(lines)


CSV_COLUMNS = ("clip", "reel", "source_timecode_in", "source_timecode_out", "mark_in_seconds",
               "mark_out_seconds", "duration_seconds", "frame_rate", "codec", "resolution", "camera",
               "rating", "pick", "note", "hash_format", "hash", "copies")


def rows(clips):
    for ev in events(clips):
        clip, fps = ev["clip"], ev["fps"]
        duration = clip.get("duration") or 0
        mark_out = clip.get("mark_out") if clip.get("mark_out") is not None else duration
        yield {
            "clip": clip.get("name"),
            "reel": clip.get("reel"),
            "source_timecode_in": frames_to_tc(ev["src_in"], fps),
            "source_timecode_out": frames_to_tc(ev["src_out"], fps),
            "mark_in_seconds": round(clip.get("mark_in") or 0, 3),
            "mark_out_seconds": round(mark_out, 3),
            "duration_seconds": round(max(0, mark_out - (clip.get("mark_in") or 0)), 3),
            "frame_rate": clip.get("frame_rate"),
            "codec": clip.get("codec"),
            "resolution": f"{clip['width']}x{clip['height']}" if clip.get("width") else "",
            "camera": clip.get("camera") or "",
            "rating": clip.get("rating") or 0,
            "pick": clip.get("pick") or "none",
            "note": clip.get("note") or "",
            "hash_format": clip.get("hash_format") or "",
            "hash": clip.get("hash") or "",
            "copies": list(clip.get("copies") or []),
        }


def to_csv(clips):
    buf = io.StringIO()
    writer = csv.DictWriter(buf, fieldnames=CSV_COLUMNS)
    writer.writeheader()
    for row in rows(clips):
        row["copies"] = " | ".join(row["copies"])
        writer.writerow({k: neutral_cell(v) for k, v in row.items()})
    return buf.getvalue()


def neutral_cell(value):
    """Spreadsheets run a cell that starts with = + - @ as a formula; such text from
    a note or a name is prefixed with an apostrophe."""
    if isinstance(value, str) and value[:1] in ("=", "+", "-", "@", "\t", "\r"):
        return "'" + value
    return value


def to_json(clips, project, operator, created):
    return json.dumps({"project": project, "operator": operator, "created": created, "clips": list(rows(clips))},
                      indent=2, ensure_ascii=False) + "\n"


def sanitize(text):
    """EDL lines are plain ASCII without control characters."""
    return "".join(ch if 32 <= ord(ch) < 127 else "_" for ch in str(text)).strip()


def render(fmt, clips, project, operator, created):
    if fmt == "edl":
        return to_edl(clips, project)
    if fmt == "csv":
        return to_csv(clips)
    if fmt == "json":
        return to_json(clips, project, operator, created)
    raise ValueError(f"unknown clip map format {fmt!r}")
