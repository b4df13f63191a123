"""The work that chains jobs: an offload hands each verified clip to its preview
(probe, thumbnail, proxy, read from the first copy); deliveries render marked ranges
with a preset; checks read copies back; after a restart, unfinished work is resumed
or cleaned up. Routes start these; they never run on the event loop."""

import json
import os
import threading
import time

from . import cards, checks, handoff, media, offload, report, store
from .queue import OffloadQueue
from .context import Refused
from .jobs import Cancelled, JobFailed


def start_offload(station, source, destinations, queued=False):
    """Starts an offload; returns its id, its job, and warnings for the operator (two
    destinations on one device)."""
    source, roots = offload.plan(source, destinations, offload.naming(station.store))
    offload_id = offload.create(station.store, source, roots)
    record_facts(station, offload_id, source)
    remember_destinations(station, [r.folder for r in roots])
    job = submit_offload(station, offload_id, queued)
    return offload_id, job, offload.shared_devices([r.folder for r in roots])


_queue_lock = threading.Lock()


def offload_queue(station):
    with _queue_lock:
        if station.queue is None:
            station.queue = OffloadQueue(station.store,
                                         lambda source, dests: start_offload(station, source, dests, True)[1])
        return station.queue


RECENT_KEPT = 8


def recent_destinations(station):
    """The destination folders offloads of the current project went to, latest first."""
    try:
        recent = json.loads(station.store.setting("recent_destinations", "{}") or "{}")
    except ValueError:
        recent = {}
    folders = recent.get(station.store.setting("project_name", ""), []) if isinstance(recent, dict) else []
    return [f for f in folders if isinstance(f, str)]


def remember_destinations(station, folders):
    try:
        recent = json.loads(station.store.setting("recent_destinations", "{}") or "{}")
    except ValueError:
        recent = {}
    recent = recent if isinstance(recent, dict) else {}
    project = station.store.setting("project_name", "")
    kept = list(dict.fromkeys(list(folders) + [f for f in recent.get(project, []) if isinstance(f, str)]))
    recent[project] = kept[:RECENT_KEPT]
    station.store.set_settings({"recent_destinations": json.dumps(recent)})


def record_facts(station, offload_id, source):
    """What the report says of the card and of who offloads it where, as it is now."""
    settings = station.store
    _template, project, day = offload.naming(settings)
    facts = cards.card_facts(source, offload.reel_name(os.path.basename(source)), project, day,
                             settings.setting("operator_name", ""))
    store.set_offload_facts(station.store, offload_id, json.dumps(facts))


def resume_offload(station, offload_id):
    offload.reopen(station.store, offload_id)
    return submit_offload(station, offload_id)


def copy_rate_limit(station):
    """Bytes per second an offload may copy, 0 for no limit."""
    try:
        limit = float(station.store.setting("copy_rate_limit", "0") or 0)
    except ValueError:
        return 0
    return max(0.0, limit) * 1e6 if limit == limit else 0


def submit_offload(station, offload_id, queued=False):
    name = store.offload_source_name(station.store, offload_id)
    limit = copy_rate_limit(station)

    def work(job):
        previews = []
        began = time.monotonic()
        try:
            return offload.run(station.store, job, offload_id, offload.creator_info(station.store),
                               on_clip=lambda clip_id: previews.append(submit_media(station, clip_id)),
                               limit_bytes_per_s=limit)
        finally:
            store.add_offload_time(station.store, offload_id, time.monotonic() - began)
            submit_report(station, offload_id, previews)
            if queued:
                offload_queue(station).advance(ended=job)

    return station.jobs.submit("offload", f"Offload of {name}", work,
                               ref={"offload": offload_id, "card": name, "queued": queued})


# A report waits this long at most for the previews of its clips.
PREVIEW_WAIT_S = 900


def submit_report(station, offload_id, waiting=()):
    """Writes the offload's report once the previews in `waiting` are made (its clip
    table shows them)."""
    name = store.offload_source_name(station.store, offload_id)

    def work(job):
        deadline = time.monotonic() + PREVIEW_WAIT_S
        while any(j.finished is None for j in waiting) and time.monotonic() < deadline:
            job.check()
            time.sleep(0.1)
        job.say(f"Writing the report of {name}")
        written, problems = report.write(station.store, offload_id, station.data_dir, station.media_dir)
        if problems:
            raise JobFailed(" ".join(problems))
        return f"Report of {name} written to {len(written) // len(report.KINDS) - 1} destinations."

    return station.jobs.submit("report", f"Report of {name}", work, ref={"offload": offload_id, "card": name})


def submit_media(station, clip_id):
    name = store.clip_basics(station.store, clip_id)["name"]
    return station.jobs.submit("media", f"Preview of {name}", lambda job: prepare_clip(station, job, clip_id),
                               ref={"clip": clip_id})


def first_copy(station, clip_id):
    for path in store.verified_copy_paths(station.store, clip_id):
        if os.path.isfile(path):
            return path
    return None


def prepare_clip(station, job, clip_id):
    """Probe, thumbnail and proxy of a verified clip, read from its first copy (never
    from the card, which may be gone by then)."""
    clip = store.clip_basics(station.store, clip_id)
    src = first_copy(station, clip_id)
    if src is None:
        store.set_media_state(station.store, clip_id, "failed", "No verified copy is reachable.")
        raise JobFailed(f"{clip['name']}: no verified copy is reachable.")
    try:
        job.say(f"Probing {clip['name']}")
        info = media.probe(src, job)
        store.record_probe(station.store, clip_id, info)
        if info["width"]:
            job.say(f"Thumbnail of {clip['name']}")
            media.make_thumbnail(src, station.clip_media(clip_id, "thumb.jpg"), info["duration"], job)
            store.record_preview(station.store, clip_id, thumbnail=True)
        if clip["kind"] == "video" and info["width"]:
            job.say(f"Proxy of {clip['name']}")
            media.make_proxy(src, station.clip_media(clip_id, "proxy.mp4"), job)
            store.record_preview(station.store, clip_id, proxy=True)
    except JobFailed as err:
        store.set_media_state(station.store, clip_id, "failed", str(err))
        raise
    except Cancelled:
        store.set_media_state(station.store, clip_id, "failed", "Preview cancelled.")
        raise
    except Exception as err:
        store.set_media_state(station.store, clip_id, "failed", f"Preview failed: {err}")
        raise
    store.set_media_state(station.store, clip_id, "ready", "")
    return f"{clip['name']} is ready for review."


def start_delivery(station, preset_key, out_dir, clip_ids):
    preset = media.PRESETS.get(preset_key) if isinstance(preset_key, str) else None
    if preset is None:
        raise Refused(400, "Choose a delivery preset.")
    if not isinstance(out_dir, str) or not out_dir.strip():
        raise Refused(400, "Choose an output folder.")
    out_dir = os.path.realpath(os.path.expanduser(out_dir.strip()))
    if not os.path.isdir(out_dir) or not os.access(out_dir, os.W_OK | os.X_OK):
        raise Refused(400, f"The output folder {out_dir} is not a folder that can be written to.")
    clips = [c for c in (store.clip_record(station.store, cid) for cid in clip_ids) if c is not None]
    if not clips:
        raise Refused(400, "There are no selected clips to render.")
    delivery_id = store.create_delivery(station.store, preset.key, out_dir, [c["id"] for c in clips])

    def work(job):
        return run_delivery(station, job, delivery_id, preset, out_dir, clips)

    return station.jobs.submit("deliver", f"Delivery of {len(clips)} clip{'s' * (len(clips) != 1)}", work,
                               ref={"delivery": delivery_id})


def run_delivery(station, job, delivery_id, preset, out_dir, clips):
    items = [{"clip": c["id"], "name": c["name"], "state": "pending", "message": ""} for c in clips]
    job.progress.update(items=items, fraction=0.0)
    failed = 0

    def item_state(item, state, message="", out_path=None):
        item.update(state=state, message=message)
        store.set_delivery_item(station.store, delivery_id, item["clip"], state, message, out_path)

    try:
        for index, (clip, item) in enumerate(zip(clips, items)):
            job.check()
            src = first_copy(station, clip["id"])
            if src is None:
                failed += 1
                item_state(item, "failed", "No verified copy of this clip is reachable.")
                continue
            start = clip["mark_in"] or 0
            end = clip["mark_out"] if clip["mark_out"] is not None else clip["duration"]
            length = (end - start) if end else None
            out = unique_path(out_dir, os.path.splitext(clip["name"])[0] + "_" + preset.key, preset.extension)
            timecode = shifted_timecode(clip, start)
            job.say(f"Rendering {clip['name']}")
            item_state(item, "pending", "", out)
            item["state"] = "rendering"
            try:
                media.render(src, out, preset, start, length, timecode, job,
                             lambda frac: job.progress.update(fraction=(index + frac) / len(clips)))
            except JobFailed as err:
                failed += 1
                item_state(item, "failed", str(err))
                continue
            item_state(item, "done", out)
            store.mark_delivered(station.store, clip["id"])
    except Cancelled:
        for item in items:
            if item["state"] == "pending":
                item_state(item, "cancelled", "")
        store.finish_delivery(station.store, delivery_id, "cancelled")
        job.message = "Cancelled; the clip being rendered was removed, finished clips are kept."
        raise
    job.progress["fraction"] = 1.0
    store.finish_delivery(station.store, delivery_id, "failed" if failed else "done")
    done = len(clips) - failed
    message = f"{done} of {len(clips)} clips rendered to {out_dir}."
    if failed:
        raise JobFailed(message + f" {failed} failed; see each clip.")
    return message


def shifted_timecode(clip, seconds):
    if not clip["timecode_in"]:
        return None
    rate = handoff.parse_rate(clip["frame_rate"])
    fps = handoff.nominal_fps(rate)
    try:
        base = handoff.tc_to_frames(clip["timecode_in"], fps)
    except ValueError:
        return None
    return handoff.frames_to_tc(base + handoff.seconds_to_frames(seconds, rate), fps)


def unique_path(folder, stem, ext):
    """A file name in `folder` that nothing uses yet: deliveries never overwrite."""
    stem = "".join(ch if ch.isalnum() or ch in "-_." else "_" for ch in stem).lstrip(".") or "clip"
    candidate = os.path.join(folder, stem + ext)
    n = 2
    while os.path.lexists(candidate):
        candidate = os.path.join(folder, f"{stem}_{n}{ext}")
        n += 1
    return candidate


def start_verify(station, clip_id):
    clip = store.clip_basics(station.store, clip_id)
    if clip is None:
        raise Refused(404, "There is no such clip.")
    return station.jobs.submit("verify", f"Check of {clip['name']}", lambda job: checks.verify_clip(
        station.store, job, clip_id, offload.creator_info(station.store)), ref={"clip": clip_id})


def start_drive_check(station, offload_id, position, recopy=False):
    """Verify drive (or, with `recopy`, Re-copy failed) on one destination of an offload."""
    if not 0 <= position < offload.MAX_DESTINATIONS or offload.summary(station.store, offload_id) is None:
        raise Refused(404, "There is no such destination.")
    work = checks.recopy if recopy else checks.verify_drive
    title = "Re-copy" if recopy else "Check"

    def check(job):
        try:
            return work(station.store, job, offload_id, position, offload.creator_info(station.store))
        finally:
            submit_report(station, offload_id)

    return station.jobs.submit("verify", f"{title} of destination {position + 1} of offload {offload_id}", check,
                               ref={"offload": offload_id, "position": position,
                                    "card": store.offload_source_name(station.store, offload_id)})


def recover_after_restart(station):
    """What a previous run left unfinished: offloads become resumable, deliveries that
    were rendering lose their half-written files, clips without previews get them."""
    offload.mark_interrupted(station.store)
    offload_queue(station).recover()
    for out_path in store.unfinished_delivery_outputs(station.store):
        partial = media.produced(out_path).partial
        if os.path.lexists(partial):
            os.unlink(partial)
    store.close_unfinished_deliveries(station.store)
    for clip_id in store.clips_awaiting_media(station.store):
        if first_copy(station, clip_id) is not None:
            submit_media(station, clip_id)
