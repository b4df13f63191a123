"""Each verified clip is probed and described on the probe worker, then given a
thumbnail on the thumbnail worker and a proxy on the media worker, so a new clip is
known within a moment of its offload even while proxies of earlier clips are still
being encoded (and encoders run at a lower priority than probes). Everything is read from the
clip's first verified copy, never from the card, which may be gone by then."""

import json
import os

from . import camera, media, offload
from .jobs import Cancelled, JobFailed


def first_copy(store, clip_id):
    for row in store.query("SELECT path FROM copies WHERE clip_id = ? AND state = 'ok'", (clip_id,)):
        if os.path.isfile(row["path"]):
            return row["path"]
    return None


def submit(station, clip_id):
    """Queues the probe of a clip; its proxy is queued when the probe has finished."""
    name = station.store.one("SELECT name FROM clips WHERE id = ?", (clip_id,))["name"]
    return station.jobs.submit("probe", f"Probe of {name}", lambda job: probe_clip(station, job, clip_id),
                               ref={"clip": clip_id})


def _guarded(station, clip_id, what, work):
    try:
        return work()
    except JobFailed as err:
        set_state(station.store, clip_id, "failed", str(err))
        raise
    except Cancelled:
        set_state(station.store, clip_id, "failed", f"{what} cancelled.")
        raise
    except Exception as err:
        set_state(station.store, clip_id, "failed", f"{what} failed: {err}")
        raise


def probe_clip(station, job, clip_id):
    clip = station.store.one("SELECT name, kind, offload_id, source_name FROM clips WHERE id = ?", (clip_id,))
    src = first_copy(station.store, clip_id)
    if src is None:
        set_state(station.store, clip_id, "failed", "No verified copy is reachable.")
        raise JobFailed(f"{clip['name']}: no verified copy is reachable.")

    def work():
        job.say(f"Probing {clip['name']}")
        info = media.probe(src, job)
        fields, found = camera.describe(src, info["tags"], lambda n: offload.media_kind(n) is not None)
        reel = fields.get("reel") or card_reel(station.store, clip)
        reel_source = "metadata" if fields.get("reel") else "card"
        metadata = {"format": info["format"], "tags": info["tags"], "camera": fields, "sidecars": found}
        with station.store.transaction() as conn:
            conn.execute(
                "UPDATE clips SET codec = ?, width = ?, height = ?, frame_rate = ?, duration = ?, frame_count = ?, "
                "timecode_in = ?, audio_channels = ?, camera = ?, reel = ?, reel_source = ?, metadata = ?, media_message = ? "
                "WHERE id = ?",
                (info["codec"], info["width"], info["height"], info["frame_rate"], info["duration"],
                 info["frame_count"], info["timecode"], info["audio_channels"], fields.get("camera"), reel, reel_source,
                 json.dumps(metadata), "Probed; the proxy is queued." if wants_proxy(clip, info) else "", clip_id))

    _guarded(station, clip_id, "Probe", work)
    info = station.store.one("SELECT width, duration FROM clips WHERE id = ?", (clip_id,))
    proxy = wants_proxy(clip, info)
    if info["width"]:
        station.jobs.submit("thumbnail", f"Thumbnail of {clip['name']}",
                            lambda job: thumbnail_clip(station, job, clip_id, info["duration"], not proxy),
                            ref={"clip": clip_id})
    if proxy:
        station.jobs.submit("media", f"Proxy of {clip['name']}", lambda job: proxy_clip(station, job, clip_id),
                            ref={"clip": clip_id})
        return f"{clip['name']} probed; its proxy is queued."
    if not info["width"]:
        set_state(station.store, clip_id, "ready", "")
    return f"{clip['name']} probed."


def thumbnail_clip(station, job, clip_id, duration, last_step):
    clip = station.store.one("SELECT name FROM clips WHERE id = ?", (clip_id,))
    src = first_copy(station.store, clip_id)
    if src is None:
        set_state(station.store, clip_id, "failed", "No verified copy is reachable.")
        raise JobFailed(f"{clip['name']}: no verified copy is reachable.")

    def work():
        media.make_thumbnail(src, station.clip_media(clip_id, "thumb.jpg"), duration, job)
        with station.store.transaction() as conn:
            conn.execute("UPDATE clips SET has_thumbnail = 1 WHERE id = ?", (clip_id,))

    _guarded(station, clip_id, "Thumbnail", work)
    if last_step:
        set_state(station.store, clip_id, "ready", "")
    return f"Thumbnail of {clip['name']} made."


def wants_proxy(clip, info):
    return clip["kind"] == "video" and bool(info["width"])


def proxy_clip(station, job, clip_id):
    clip = station.store.one("SELECT name FROM clips WHERE id = ?", (clip_id,))
    src = first_copy(station.store, clip_id)
    if src is None:
        set_state(station.store, clip_id, "failed", "No verified copy is reachable.")
        raise JobFailed(f"{clip['name']}: no verified copy is reachable.")

    def work():
        job.say(f"Proxy of {clip['name']}")
        media.make_proxy(src, station.clip_media(clip_id, "proxy.mp4"), job)
        with station.store.transaction() as conn:
            conn.execute("UPDATE clips SET has_proxy = 1 WHERE id = ?", (clip_id,))

    _guarded(station, clip_id, "Proxy", work)
    set_state(station.store, clip_id, "ready", "")
    return f"{clip['name']} is ready for review."


def card_reel(store, clip):
    """The reel of a clip whose file names none: derived from its card's name. Cards
    that share a name (two cards both called EOS_DIGITAL) get the name with _2, _3…
    so that no two cards ever share a reel; clips of one card share one."""
    base = camera.card_reel(clip["source_name"] or "")
    taken = store.one("SELECT reel FROM clips WHERE offload_id = ? AND reel_source = 'card' LIMIT 1",
                      (clip["offload_id"],))
    if taken:
        return taken["reel"]
    n = 1
    candidate = base
    while store.one("SELECT 1 FROM clips WHERE reel = ? AND reel_source IS NOT NULL AND offload_id IS NOT ?",
                    (candidate, clip["offload_id"])):
        n += 1
        candidate = f"{base}_{n}"
    return candidate


def set_state(store, clip_id, state, message):
    with store.transaction() as conn:
        conn.execute("UPDATE clips SET media_state = ?, media_message = ? WHERE id = ?", (state, message, clip_id))
