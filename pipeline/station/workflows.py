"""The work that chains jobs: an offload hands each verified clip to its preview;
deliveries render marked frames with a preset; checks read copies back; after a
restart, unfinished work is resumed or cleaned up. Routes start these; they never run
on the event loop.

A clip's preview is read from its first verified copy, never from the card, which may
be gone by then: it is probed and described on the probe worker, then given a
thumbnail on the thumbnail worker and a proxy on the media worker, so a new clip is
known within a moment of its offload even while proxies of earlier clips are still
being encoded (encoders also run at a lower priority than probes)."""

import json
import os
import threading
import time

from . import camera, cards, checks, files, looks, media, offload, report, store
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


def _recent_by_project(station):
    """The stored recent destinations: {project name: [folder, ...]}, {} when unreadable."""
    try:
        recent = json.loads(station.store.setting("recent_destinations", "{}") or "{}")
    except ValueError:
        return {}
    return recent if isinstance(recent, dict) else {}


def recent_destinations(station):
    """The destination folders offloads of the current project went to, latest first."""
    folders = _recent_by_project(station).get(station.store.setting("project_name", ""), [])
    return [f for f in folders if isinstance(f, str)]


def remember_destinations(station, folders):
    recent = _recent_by_project(station)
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
        previews = set()
        began = time.monotonic()

        def on_clip(clip_id):
            previews.add(clip_id)
            submit_media(station, clip_id)
        try:
            return offload.run(station.store, job, offload_id, offload.creator_info(station.store),
                               on_clip=on_clip, limit_bytes_per_s=limit)
        finally:
            store.add_offload_time(station.store, offload_id, time.monotonic() - began)
            submit_report(station, offload_id, previews)
            if queued:
                offload_queue(station).advance(ended=job)

    return station.jobs.submit("offload", f"Offload of {name}", work,
                               ref={"offload": offload_id, "card": name, "queued": queued})


# A report waits this long at most for the previews of its clips.
PREVIEW_WAIT_S = 900


def submit_report(station, offload_id, clips=()):
    """Writes the offload's report once the probes and thumbnails of `clips` are
    made (its clip table shows them); proxies are not waited for."""
    name = store.offload_source_name(station.store, offload_id)
    clips = set(clips)

    def previewing():
        return any(j.ref.get("clip") in clips for j in station.jobs.active("probe") + station.jobs.active("thumbnail"))

    def work(job):
        deadline = time.monotonic() + PREVIEW_WAIT_S
        while clips and previewing() and time.monotonic() < deadline:
            job.check()
            time.sleep(0.1)
        job.say(f"Writing the report of {name}")
        written, problems = report.write(station.store, offload_id, station.data_dir, station.media_dir)
        if problems:
            raise JobFailed(" ".join(problems))
        return f"Report of {name} written to {len(written) // len(report.KINDS) - 1} destinations."

    return station.jobs.submit("report", f"Report of {name}", work, ref={"offload": offload_id, "card": name})


def submit_media(station, clip_id):
    """Queues the probe of a clip; its thumbnail and proxy are queued by the probe."""
    name = store.clip_basics(station.store, clip_id)["name"]
    return station.jobs.submit("probe", f"Probe of {name}", lambda job: probe_clip(station, job, clip_id),
                               ref={"clip": clip_id})


def first_copy(station, clip_id):
    for path in store.verified_copy_paths(station.store, clip_id):
        if os.path.isfile(path):
            return path
    return None


def _reachable_copy(station, clip_id, clip):
    src = first_copy(station, clip_id)
    if src is None:
        store.set_media_state(station.store, clip_id, "failed", "No verified copy is reachable.")
        raise JobFailed(f"{clip['name']}: no verified copy is reachable.")
    return src


def _guarded(station, clip_id, what, work):
    """Runs one preview step; a step that fails or is cancelled says so on the clip."""
    try:
        return work()
    except JobFailed as err:
        store.set_media_state(station.store, clip_id, "failed", str(err))
        raise
    except Cancelled:
        store.set_media_state(station.store, clip_id, "failed", f"{what} cancelled.")
        raise
    except Exception as err:
        store.set_media_state(station.store, clip_id, "failed", f"{what} failed: {err}")
        raise


def probe_clip(station, job, clip_id):
    clip = store.clip_basics(station.store, clip_id)
    src = _reachable_copy(station, clip_id, clip)

    def work():
        job.say(f"Probing {clip['name']}")
        info = media.probe(src, job)
        fields, sidecars = camera.describe(src, info["tags"], lambda name: offload.media_kind(name) is not None)
        reel = fields.get("reel") or card_reel(station.store, clip)
        look = looks.look_for(looks.stored_rules(station.store.setting("looks", "[]")), clip["source_name"], reel,
                              fields.get("camera"))
        store.record_probe(station.store, clip_id, info, fields, sidecars, reel,
                           "metadata" if fields.get("reel") else "card", look,
                           "Probed; the proxy is queued." if wants_proxy(clip, info) else "")

    _guarded(station, clip_id, "Probe", work)
    facts = store.clip_preview_facts(station.store, clip_id)
    proxy = wants_proxy(clip, facts)
    if facts["width"]:
        station.jobs.submit("thumbnail", f"Thumbnail of {clip['name']}",
                            lambda job: thumbnail_clip(station, job, clip_id, facts["duration"], not proxy),
                            ref={"clip": clip_id})
    if proxy:
        station.jobs.submit("media", f"Proxy of {clip['name']}", lambda job: proxy_clip(station, job, clip_id),
                            ref={"clip": clip_id})
        return f"{clip['name']} probed; its proxy is queued."
    if not facts["width"]:
        store.set_media_state(station.store, clip_id, "ready", "")
    return f"{clip['name']} probed."


def wants_proxy(clip, facts):
    return clip["kind"] == "video" and bool(facts["width"])


def thumbnail_clip(station, job, clip_id, duration, last_step):
    clip = store.clip_basics(station.store, clip_id)
    src = _reachable_copy(station, clip_id, clip)

    def work():
        media.make_thumbnail(src, station.clip_media(clip_id, "thumb.jpg"), duration, job, lut=clip["look"])
        store.record_preview(station.store, clip_id, thumbnail=True)

    _guarded(station, clip_id, "Thumbnail", work)
    if last_step:
        store.set_media_state(station.store, clip_id, "ready", "")
    return f"Thumbnail of {clip['name']} made."


def proxy_clip(station, job, clip_id):
    clip = store.clip_basics(station.store, clip_id)
    src = _reachable_copy(station, clip_id, clip)

    def work():
        job.say(f"Proxy of {clip['name']}")
        media.make_proxy(src, station.clip_media(clip_id, "proxy.mp4"), job, lut=clip["look"])
        store.record_preview(station.store, clip_id, proxy=True)

    _guarded(station, clip_id, "Proxy", work)
    store.set_media_state(station.store, clip_id, "ready", "")
    return f"{clip['name']} is ready for review."


def card_reel(db, clip):
    """The reel of a clip whose file names none: derived from its card's name. Cards
    that share a name (two cards both called EOS_DIGITAL) get the name with _2, _3…
    so that no two cards ever share a reel; clips of one card share one."""
    taken = store.card_reel_of(db, clip["offload_id"])
    if taken:
        return taken
    base = camera.card_reel(clip["source_name"] or "")
    candidate, n = base, 1
    while store.reel_used_elsewhere(db, candidate, clip["offload_id"]):
        n += 1
        candidate = f"{base}_{n}"
    return candidate


def start_delivery(station, preset_key, out_dir, clip_ids, apply_looks=False):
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
        return run_delivery(station, job, delivery_id, preset, out_dir, clips, apply_looks)

    return station.jobs.submit("deliver", f"Delivery of {len(clips)} clip{'s' * (len(clips) != 1)}", work,
                               ref={"delivery": delivery_id})


def run_delivery(station, job, delivery_id, preset, out_dir, clips, apply_looks=False):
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
            out = unique_path(out_dir, os.path.splitext(clip["name"])[0] + "_" + preset.key, preset.extension)
            job.say(f"Rendering {clip['name']}")
            try:
                span = media.delivery_span(clip)
                item_state(item, "pending", "", out)
                item["state"] = "rendering"
                media.render(src, out, preset, span, job,
                             lambda frac: job.progress.update(fraction=(index + frac) / len(clips)),
                             lut=clip["look"] if apply_looks else None)
            except JobFailed as err:
                failed += 1
                item_state(item, "failed", str(err))
                continue
            item_state(item, "done", "", out)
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


def unique_path(folder, stem, ext):
    """A file name in `folder` that nothing uses yet: deliveries never overwrite."""
    stem = files.safe_name(stem, "clip")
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
    if not clip["own"]:
        raise Refused(409, "This clip was offloaded on another station; its copies are checked there.")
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
