"""Clip maps for editorial: the selected clips with their marks, as JSON and CSV for
people and scripts, and as a CMX 3600 EDL, an ALE clip log and an
FCPXML document for editing and finishing systems to import.

Marks are frame numbers within a clip, the out-point being the last marked frame.
Source timecodes count from the clip's start timecode in its own counting (drop-frame
at 29.97 and 59.94 when the clip's timecode is). Every "out" timecode written is
exclusive, the label of the frame after the last marked one, as EDLs and logs count.

Reel names in an EDL are at most 8 characters. A reel name of up to 8 capital
letters, digits and underscores is written as it is. Any other name (longer, or with
other characters) is written as its first 4 letters or digits in capitals, an
underscore and 3 characters (0-9, A-Z) taken from a hash of the whole name; should
two reels of one list still meet on one name, the later in name order takes the next
free 3 characters. So two reels never share a name in a list, and each event whose
reel was shortened carries the full name in a "* REEL NAME:" comment.
"""

import csv
import hashlib
import io
import json
import os
import xml.etree.ElementTree as ET
from fractions import Fraction
from pathlib import Path

from . import timecode as tc

RECORD_START = "01:00:00:00"
FORMATS = {
    "json": ("application/json", ".json"),
    "csv": ("text/csv", ".csv"),
    "edl": ("text/plain", ".edl"),
    "ale": ("text/plain", ".ale"),
    "fcpxml": ("application/xml", ".fcpxml"),
}
REEL_WIDTH = 8
BASE36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"


class HandoffError(ValueError):
    """The clips cannot make this clip map; the text says why and what to do."""


class Event:
    """One clip's marked range in its own counting."""

    def __init__(self, clip):
        self.clip = clip
        self.rate = tc.parse_rate(clip.get("frame_rate"))
        self.counting = tc.Counting.of(self.rate, clip.get("timecode_in"))
        self.base = self.counting.start(clip.get("timecode_in"))
        self.first = clip.get("mark_in") or 0
        last = clip.get("mark_out")
        self.last = clip["frame_count"] - 1 if last is None else last
        self.frames = self.last - self.first + 1

    @property
    def group(self):
        return tc.rate_label(self.rate, self.counting.drop)

    def src_in(self):
        return self.counting.label(self.base + self.first)

    def src_out(self):
        return self.counting.label(self.base + self.last + 1)


def _names(clips):
    return ", ".join(c.get("name") or "?" for c in clips)


def events(clips, need_rate=True):
    """The clips as events, after refusing those that cannot be listed truthfully."""
    unprobed = [c for c in clips if c.get("media_state") == "pending" and not c.get("frame_count")]
    if unprobed:
        raise HandoffError(f"Not probed yet: {_names(unprobed)}. Wait until their probes have finished.")
    if need_rate:
        without = [c for c in clips if tc.parse_rate(c.get("frame_rate")) is None or not c.get("frame_count")]
        if without:
            raise HandoffError(f"No picture frames known for {_names(without)}; "
                               "leave them out of this list (JSON and CSV list them).")
    return [Event(c) if tc.parse_rate(c.get("frame_rate")) and c.get("frame_count") else None for c in clips]


def one_rate(evs, what):
    """Events of one rate and counting, or a refusal that names each group."""
    groups = {}
    for ev in evs:
        groups.setdefault(ev.group, []).append(ev.clip)
    if len(groups) > 1:
        listed = "; ".join(f"{label}: {_names(cs)}" for label, cs in groups.items())
        raise HandoffError(f"An {what} holds clips of one frame rate; these are at {len(groups)} rates "
                           f"({listed}). Save one list per rate.")
    return evs


def reel_names(reels):
    """Each distinct reel name mapped to its name of at most 8 characters in a list
    (see the module's description); no two reels get one name."""
    out, used = {}, set()
    plain = sorted(r for r in set(reels) if _is_plain_reel(r))
    for r in plain:
        out[r] = r
        used.add(r)
    for r in sorted(set(reels) - set(plain)):
        head = "".join(ch for ch in r.upper() if ch.isascii() and ch.isalnum())[:4]
        n = int(hashlib.sha1(r.encode("utf-8")).hexdigest(), 16) % 36 ** 3
        while True:
            candidate = f"{head}_{_base36(n)}"
            if candidate not in used:
                break
            n = (n + 1) % 36 ** 3
        out[r] = candidate
        used.add(candidate)
    return out


def _is_plain_reel(name):
    return 0 < len(name) <= REEL_WIDTH and all(ch in BASE36 or ch == "_" for ch in name)


def _base36(n):
    return "".join(BASE36[n // 36 ** k % 36] for k in (2, 1, 0))


def title(project, day):
    return sanitize(f"{project or 'Untitled'} {day or ''}").strip()[:70]


def to_edl(clips, project, day):
    evs = one_rate(events(clips), "EDL")
    counting = evs[0].counting
    reels = reel_names([ev.clip.get("reel") or "" for ev in evs])
    lines = [f"TITLE: {title(project, day)}", f"FCM: {'DROP FRAME' if counting.drop else 'NON-DROP FRAME'}", ""]
    record = counting.frame(RECORD_START)
    for number, ev in enumerate(evs, start=1):
        clip = ev.clip
        channels = clip.get("audio_channels") or 0
        track = "AA/V" if channels > 1 else ("B" if channels else "V")
        full = clip.get("reel") or ""
        reel = reels[full]
        lines.append(
            f"{number:03d}  {reel:<8} {track:<5} C        "
            f"{ev.src_in()} {ev.src_out()} {counting.label(record)} {counting.label(record + ev.frames)}")
        lines.append(f"* FROM CLIP NAME: {sanitize(clip.get('name') or '')}")
        if full != reel:
            lines.append(f"* REEL NAME: {sanitize(full)}")
        if clip.get("note"):
            lines.append(f"* COMMENT: {sanitize(clip['note'])}")
        if clip.get("look"):
            lines.append(f"* LOOK: {sanitize(look_name(clip))}")
        lines.append("")
        record += ev.frames
    return "\r\n".join(lines)


ALE_COLUMNS = ("Name", "Tape", "Start", "End", "Mark IN", "Mark OUT", "Tracks", "FPS", "Source File", "Camera",
               "Lens", "ISO", "White Balance", "Look", "Rating", "Pick", "Comments")


def look_name(clip):
    """The look by its file name: the path is the station's own."""
    return os.path.basename(clip.get("look") or "")


def to_ale(clips):
    evs = one_rate(events(clips), "ALE file")
    first = evs[0]
    height = max((ev.clip.get("height") or 0) for ev in evs)
    rate = tc.rate_label(first.rate)
    video_format = str(height) if height in (720, 1080) else "CUSTOM"
    lines = ["Heading", "FIELD_DELIM\tTABS", f"VIDEO_FORMAT\t{video_format}", "AUDIO_FORMAT\t48khz",
             f"FPS\t{rate}", "", "Column", "\t".join(ALE_COLUMNS), "", "Data"]
    for ev in evs:
        clip = ev.clip
        meta = camera_fields(clip)
        channels = clip.get("audio_channels") or 0
        row = {
            "Name": os.path.splitext(clip.get("name") or "")[0],
            "Tape": clip.get("reel") or "",
            "Start": ev.counting.label(ev.base),
            "End": ev.counting.label(ev.base + clip["frame_count"]),
            "Mark IN": ev.src_in(),
            "Mark OUT": ev.src_out(),
            "Tracks": "V" + "".join(f"A{n}" for n in range(1, min(channels, 16) + 1)),
            "FPS": rate,
            "Source File": clip.get("name") or "",
            "Camera": clip.get("camera") or "",
            "Lens": meta.get("lens", ""),
            "ISO": meta.get("iso", ""),
            "White Balance": meta.get("white_balance", ""),
            "Look": look_name(clip),
            "Rating": str(clip.get("rating") or 0),
            "Pick": clip.get("pick") or "none",
            "Comments": clip.get("note") or "",
        }
        lines.append("\t".join(_ale_cell(row[c]) for c in ALE_COLUMNS))
    return "\r\n".join(lines) + "\r\n"


def _ale_cell(value):
    return " ".join(str(value).replace("\t", " ").split())


def _seconds(value):
    value = Fraction(value)
    return f"{value.numerator}s" if value.denominator == 1 else f"{value.numerator}/{value.denominator}s"


def to_fcpxml(clips, project, day):
    """An FCPXML document: one event named after the project and day, holding each
    clip as a clip of its marked range; every time is an exact rational number of
    seconds, a whole number of the clip's frames."""
    evs = events(clips)
    root = ET.Element("fcpxml", version="1.9")
    resources = ET.SubElement(root, "resources")
    formats = {}
    library = ET.SubElement(root, "library")
    event = ET.SubElement(library, "event", name=title(project, day))
    for n, ev in enumerate(evs, start=1):
        clip = ev.clip
        frame = 1 / ev.rate
        key = (ev.rate, clip.get("width"), clip.get("height"))
        if key not in formats:
            formats[key] = f"f{len(formats) + 1}"
            attrs = {"id": formats[key], "frameDuration": _seconds(frame)}
            if clip.get("width"):
                attrs.update(width=str(clip["width"]), height=str(clip["height"]))
            ET.SubElement(resources, "format", attrs)
        channels = clip.get("audio_channels") or 0
        asset = ET.SubElement(resources, "asset", {
            "id": f"a{n}", "name": os.path.splitext(clip.get("name") or "")[0],
            "start": _seconds(ev.base * frame), "duration": _seconds(clip["frame_count"] * frame),
            "hasVideo": "1", "hasAudio": "1" if channels else "0", "format": formats[key],
            **({"audioChannels": str(channels), "audioRate": "48000"} if channels else {}),
        })
        path = (clip.get("copies") or [None])[0]
        if path:
            ET.SubElement(asset, "media-rep", kind="original-media", src=Path(path).as_uri())
        start = (ev.base + ev.first) * frame
        item = ET.SubElement(event, "asset-clip", {
            "name": asset.get("name"), "ref": f"a{n}", "offset": _seconds(start), "start": _seconds(start),
            "duration": _seconds(ev.frames * frame), "format": formats[key],
            "tcFormat": "DF" if ev.counting.drop else "NDF"})
        if clip.get("note"):
            ET.SubElement(item, "note").text = clip["note"]
        if clip.get("pick") in ("select", "reject"):
            ET.SubElement(item, "rating", {"start": _seconds(start), "duration": _seconds(ev.frames * frame),
                                           "value": "favorite" if clip["pick"] == "select" else "reject"})
    ET.indent(root)
    return '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE fcpxml>\n' + ET.tostring(root, "unicode") + "\n"


def camera_fields(clip):
    return dict(clip.get("details") or {})


def sidecar_names(clip):
    return list(clip.get("sidecars") or [])


CSV_COLUMNS = ("clip", "reel", "frame_rate", "source_timecode_in", "source_timecode_out", "mark_in_frame",
               "mark_out_frame", "frames", "codec", "resolution", "camera", "serial", "lens", "iso",
               "white_balance", "look", "rating", "pick", "note", "hash_format", "hash", "copies", "sidecars")


def rows(clips):
    for clip, ev in zip(clips, events(clips, need_rate=False)):
        meta = camera_fields(clip)
        yield {
            "clip": clip.get("name"),
            "reel": clip.get("reel"),
            "frame_rate": ev.group if ev else "",
            "source_timecode_in": ev.src_in() if ev else "",
            "source_timecode_out": ev.src_out() if ev else "",
            "mark_in_frame": ev.first if ev else None,
            "mark_out_frame": ev.last if ev else None,
            "frames": ev.frames if ev else None,
            "codec": clip.get("codec"),
            "resolution": f"{clip['width']}x{clip['height']}" if clip.get("width") else "",
            "camera": clip.get("camera") or "",
            "serial": meta.get("serial", ""),
            "lens": meta.get("lens", ""),
            "iso": meta.get("iso", ""),
            "white_balance": meta.get("white_balance", ""),
            "look": look_name(clip),
            "rating": clip.get("rating") or 0,
            "pick": clip.get("pick") or "none",
            "note": clip.get("note") or "",
            "hash_format": clip.get("hash_format") or "",
            "hash": clip.get("hash") or "",
            "copies": list(clip.get("copies") or []),
            "sidecars": sidecar_names(clip),
        }


def to_csv(clips):
    buf = io.StringIO()
    writer = csv.DictWriter(buf, fieldnames=CSV_COLUMNS)
    writer.writeheader()
    for row in rows(clips):
        row["copies"] = " | ".join(row["copies"])
        row["sidecars"] = " | ".join(row["sidecars"])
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


def render(fmt, clips, project, operator, created, day):
    if not clips:
        raise HandoffError("There are no clips for the clip map.")
    if fmt == "edl":
        return to_edl(clips, project, day)
    if fmt == "ale":
        return to_ale(clips)
    if fmt == "fcpxml":
        return to_fcpxml(clips, project, day)
    if fmt == "csv":
        return to_csv(clips)
    if fmt == "json":
        return to_json(clips, project, operator, created)
    raise ValueError(f"unknown clip map format {fmt!r}")
