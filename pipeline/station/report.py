"""The report of an offload: what was copied where, with which hashes, how long it
took, what was left out and why, the clips with their pictures, and whether the
card is safe to format. Written when an offload ends and again after a resume or a
drive check, as HTML, PDF and CSV, into the root of every copy (beside its hash-list
history, in a folder of its own that no offload counts as footage) and into the
station's own folder, from which Ingest and the Library open it."""

import json
import os
import re
from datetime import datetime, timezone

from . import cards, files, hashlist, offload, report_render, timecode, volumes
from . import store as records

KINDS = {"html": "text/html", "pdf": "application/pdf", "csv": "text/csv"}
# A picture the page carries inside itself.
PICTURE = re.compile(r'<img [^>]*src="data:[^"]*"[^>]*>')


def parse_time(text):
    if not text:
        return None
    try:
        return datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
    except ValueError:
        return None


def file_name(offload_row, kind):
    card = files.safe_name(offload_row["source_name"], "card")
    return f"{card}_offload_{offload_row['id']}_report.{kind}"


def copy_result(copy, already):
    if copy is None:
        return "not copied"
    if copy["state"] == "verified":
        return "already there, verified" if copy["message"] == already else "verified"
    if copy["state"] == "copied":
        return "copied, not yet in a hash list"
    return f"failed: {copy['message']}" if copy["message"] else "failed"


def destination_outcome(dest, results, total):
    if dest.state != "ok":
        return dest.message
    verified = sum(1 for r in results if r.startswith(("verified", "already there")))
    failed = sum(1 for r in results if r.startswith("failed"))
    if verified == total:
        return f"All {total} files verified."
    text = f"{verified} of {total} files verified"
    return text + (f"; {failed} failed." if failed else ".")


def clip_rows(store, offload_id, media_dir):
    rows = []
    for clip in records.offload_clips(store, offload_id):
        rate = timecode.parse_rate(clip["frame_rate"])
        tc_in, tc_out = clip["timecode_in"] or "", ""
        frames = clip.get("frame_count") or (round(clip["duration"] * rate) if rate and clip["duration"] else None)
        if tc_in and rate and frames:
            # The end is the label after the last frame, as editors' lists give it.
            counting = timecode.Counting.of(rate, tc_in)
            try:
                tc_out = counting.shift(tc_in, frames)
            except timecode.TimecodeError:
                tc_out = ""
        thumb = os.path.join(media_dir, str(clip["id"]), "thumb.jpg")
        rows.append({
            "name": clip["name"], "path": clip["rel_path"], "kind": clip["kind"],
            "thumbnail": thumb if clip["has_thumbnail"] and os.path.isfile(thumb) else None,
            "codec": clip["codec"] or "", "camera": clip["camera"] or "",
            "resolution": f"{clip['width']}×{clip['height']}" if clip["width"] else "",
            "rate": clip["frame_rate"] or "", "tc_in": tc_in, "tc_out": tc_out,
            "duration": report_render.duration_text(clip["duration"]) if clip["duration"] else "",
            "state": clip["media_state"]})
    return rows


def gather(store, offload_id, media_dir):
    """Everything the report says, from the station's records and the drives."""
    row, dests = offload.load(store, offload_id)
    if row is None:
        return None
    facts = json.loads(row["facts"] or "{}")
    fmt = row["hash_format"]
    formats = [fmt] + [f for f in offload.json_list(row["extra_formats"]) if f != fmt]
    copies = {(c["position"], c["rel_path"]): c for c in records.offload_copy_rows(store, offload_id)}
    file_list = []
    for f in records.offload_file_rows(store, offload_id):
        file_list.append({"path": f["rel_path"], "size": f["size"], "hash": f["hash"] or "", "state": f["state"],
                          "results": [copy_result(copies.get((d.position, f["rel_path"])), offload.ALREADY_THERE)
                                      for d in dests]})
    destinations = []
    for i, d in enumerate(dests):
        reachable = d.volume is not None and volumes.same_volume(d.folder, d.volume)
        found = cards.volume_of(d.folder) if reachable else None
        destinations.append({
            "number": d.position + 1, "folder": d.folder, "path": d.root,
            "volume": (f"{found['name']} ({found['mount_point']}, {found['file_system']})" if found else
                       f"{d.volume.mount_point} (system disk)" if d.volume else "unknown"),
            "free_after": volumes.free_bytes(d.folder) if reachable else None, "reachable": reachable,
            "outcome": destination_outcome(d, [f["results"][i] for f in file_list], len(file_list))})
    clips = clip_rows(store, offload_id, media_dir)
    cameras = sorted({c["camera"] for c in clips if c["camera"]})
    started, finished = parse_time(row["started_at"]), parse_time(row["finished_at"])
    # The time spent copying, over every run; the span from start to end also
    # counts the time a stopped offload waited for its resume.
    duration = facts.get("seconds")
    if duration is None and started and finished:
        duration = (finished - started).total_seconds()
    return {
        "id": row["id"], "card": row["source_name"], "source": row["source_path"],
        "volume": facts.get("volume", ""), "camera": "; ".join(x for x in (", ".join(cameras), facts.get("camera", "")) if x),
        "reel": facts.get("reel") or offload.reel_name(row["source_name"]), "project": facts.get("project", ""),
        "day": facts.get("day", ""), "station": facts.get("station", ""), "operator": facts.get("operator", ""),
        "state": row["state"], "message": row["message"],
        "started": row["started_at"], "finished": row["finished_at"] or "", "duration": duration,
        "bytes": row["bytes_total"], "files": row["files_total"],
        "speed": row["bytes_total"] / duration if duration else None,
        "hash_formats": formats,
        "destinations": destinations, "file_list": file_list,
        "skipped": records.offload_skipped(store, offload_id), "clips": clips,
        "safety": offload.card_safety(store, offload_id)["text"],
        "written": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    }


def station_folder(data_dir, offload_id):
    return os.path.join(data_dir, "reports", str(int(offload_id)))


def station_copy(data_dir, offload_id, kind):
    """The station's copy of a report of an offload, or None when none was written."""
    folder = station_folder(data_dir, offload_id)
    try:
        names = [n for n in os.listdir(folder) if n.endswith("." + kind) and not n.startswith(".")]
    except OSError:
        return None
    return os.path.join(folder, names[0]) if names else None


def write(store, offload_id, data_dir, media_dir):
    """Writes the report of an offload into the station and into the root of every
    copy whose drive is still the one it was; returns where, and what could not be
    written (a drive gone, a full drive)."""
    facts = gather(store, offload_id, media_dir)
    if facts is None:
        return [], []
    page = report_render.html(facts)
    made = {"html": page.encode("utf-8"), "csv": report_render.csv_text(facts).encode("utf-8"),
            "pdf": report_render.pdf(page)}
    written, problems = [], []
    row, dests = offload.load(store, offload_id)
    os.makedirs(station_folder(data_dir, offload_id), exist_ok=True)
    folders = [station_folder(data_dir, offload_id)]
    for d in dests:
        if d.volume is not None and volumes.same_volume(d.folder, d.volume) and os.path.isdir(d.root):
            folders.append(os.path.join(d.root, hashlist.REPORT_FOLDER))
        else:
            problems.append(f"No report on destination {d.position + 1}: its drive is not there.")
    for folder in folders:
        try:
            # Only the report folder itself is made: a copy's root that is not there
            # (a drive gone since the check) is never made again in an empty mount point.
            if not os.path.isdir(folder):
                os.mkdir(folder)
            for kind, data in made.items():
                path = os.path.join(folder, file_name(row, kind))
                files.write_whole(path, data)
                written.append(path)
        except OSError as err:
            problems.append(f"No report in {folder}: {err.strerror or err}.")
    if station_copy(data_dir, offload_id, "csv"):
        records.report_written(store, offload_id)
    return written, problems


def shared_text(data_dir, offload_id):
    """The station's copy of a report as a shared library keeps it: its table, its
    page without the clips' pictures (each can be a large part of the page; the
    copies on the station and the destinations keep them) and when it was written.
    None when the station has none."""
    csv_path, html_path = station_copy(data_dir, offload_id, "csv"), station_copy(data_dir, offload_id, "html")
    if csv_path is None or html_path is None:
        return None
    try:
        with open(csv_path, encoding="utf-8") as f:
            csv = f.read()
        with open(html_path, encoding="utf-8") as f:
            html = PICTURE.sub("", f.read())
        written = os.stat(csv_path).st_mtime
    except (OSError, UnicodeDecodeError):
        return None
    return {"csv": csv, "html": html,
            "written_at": datetime.fromtimestamp(written, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")}
