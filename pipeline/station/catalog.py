"""What the console reads and changes in its records: clips found by filters, marks
and ratings, clip maps, the state summary, settings, backups. Values arrive already
parsed and bounded by the HTTP layer; the rules on them are here."""

import json
import os
import re
import time

from . import (files, handoff, library, library_sync, looks, media, offload, offload_options, outbox, shared,
               store, workflows)
from .context import Refused

DATE = re.compile(r"^\d{4}-\d{2}-\d{2}$")
PICKS = ("none", "select", "reject")
FILTERS = (("source", "source_name"), ("camera", "camera"), ("codec", "codec"), ("kind", "kind"))


def search_clips(station, params):
    """Clips matching the Library's filters; `params` maps names to texts."""
    text = params.get("text", "").strip()
    for key in ("from", "to"):
        if params.get(key) and not DATE.match(params[key]):
            raise Refused(400, f"The date {params[key]!r} is not a date (YYYY-MM-DD).")
    pick = params.get("pick", "")
    if pick and pick not in PICKS:
        raise Refused(400, "pick is one of none, select, reject.")
    rating = params.get("rating", "")
    if rating and (not rating.isascii() or not rating.isdigit() or len(rating) > 1 or int(rating) > 5):
        raise Refused(400, "rating is a number from 0 to 5.")
    sort = params.get("sort", "added")
    if sort not in library.SORTS:
        raise Refused(400, f"sort is one of {', '.join(library.SORTS)}.")
    limit = params.get("limit", "")
    if limit and (not limit.isascii() or not limit.isdigit() or not 1 <= int(limit) <= library.MAX_PAGE):
        raise Refused(400, f"limit is a number from 1 to {library.MAX_PAGE}.")
    try:
        clips, next_key = library.page(
            station.store, text=text, date_from=params.get("from", ""), date_to=params.get("to", ""),
            equal={column: params[key] for key, column in FILTERS if params.get(key)}, pick=pick,
            min_rating=int(rating) if rating else None, sort=sort, after=params.get("after") or None,
            limit=int(limit) if limit else library.MAX_PAGE)
    except library.BadKey:
        raise Refused(400, "after is the key of a page this Library handed out.") from None
    except library.TooSlow:
        raise Refused(503, "The Library took too long to answer; narrow the search.") from None
    return {"clips": offload.annotate_safety(station.store, clips), "next": next_key}


def filter_values(station):
    try:
        with library.time_limit(station.store.connection()):
            return {"sources": store.distinct_values(station.store, "source_name"),
                    "cameras": store.distinct_values(station.store, "camera"),
                    "codecs": store.distinct_values(station.store, "codec")}
    except library.TooSlow:
        raise Refused(503, "The Library took too long to list its sources, cameras and codecs.") from None


def clip(station, clip_id):
    record = store.clip_record(station.store, clip_id)
    if record is None:
        raise Refused(404, "There is no such clip.")
    record["history"] = library_sync.history(station.store, record["uid"])
    return record


def update_marks(station, clip_id, change):
    current = clip(station, clip_id)
    values = {}
    for key in ("mark_in", "mark_out"):
        if key in change:
            v = change[key]
            if v is not None and (not isinstance(v, int) or isinstance(v, bool) or not 0 <= v < 1e9):
                raise Refused(400, f"{key} is a frame number, or null.")
            if v is not None and not current["frame_count"]:
                raise Refused(409, "Marks are frames, and this clip's frames are not known yet.")
            values[key] = v
    if "rating" in change:
        if not isinstance(change["rating"], int) or isinstance(change["rating"], bool) or not 0 <= change["rating"] <= 5:
            raise Refused(400, "rating is a whole number from 0 to 5.")
        values["rating"] = change["rating"]
    if "pick" in change:
        if change["pick"] not in PICKS:
            raise Refused(400, "pick is one of none, select, reject.")
        values["pick"] = change["pick"]
    if "note" in change:
        if not isinstance(change["note"], str) or len(change["note"]) > 2000:
            raise Refused(400, "note is a text of at most 2000 characters.")
        values["note"] = change["note"]
    mark_in = values.get("mark_in", current["mark_in"])
    mark_out = values.get("mark_out", current["mark_out"])
    if mark_in is not None and mark_out is not None and mark_out < mark_in:
        raise Refused(400, "The out point must not come before the in point.")
    for v in (mark_in, mark_out):
        if v is not None and v >= current["frame_count"]:
            raise Refused(400, f"A mark lies beyond the clip's last frame ({current['frame_count'] - 1}).")
    store.change_clip(station.store, clip_id, values)
    return store.clip_record(station.store, clip_id)


def clip_map(station, fmt, clip_ids):
    if not isinstance(fmt, str) or fmt not in handoff.FORMATS:
        raise Refused(400, "The clip map format is one of " + ", ".join(handoff.FORMATS) + ".")
    clips = [c for c in (store.clip_record(station.store, cid) for cid in clip_ids) if c is not None]
    if not clips:
        raise Refused(400, "There are no clips for the clip map.")
    for c in clips:
        c["copies"] = [cp["path"] for cp in c["copies"]]
    project = station.store.setting("project_name", "")
    day = min(c["added_at"] for c in clips)[:10]
    try:
        return handoff.render(fmt, clips, project, station.store.setting("operator_name", ""), store.utc_now(), day)
    except handoff.HandoffError as err:
        raise Refused(409, str(err)) from None


def save_clip_map(station, fmt, clip_ids, path):
    if not isinstance(path, str) or not os.path.isabs(path):
        raise Refused(400, "Choose where to save the clip map.")
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        raise Refused(400, f"The folder {folder} does not exist.")
    if os.path.isdir(path):
        raise Refused(400, f"{path} is a folder.")
    text = clip_map(station, fmt, clip_ids)
    files.write_whole(path, text)
    return {"path": path}


def state_summary(station):
    counts = store.pick_counts(station.store)
    return {
        "counts": {"clips": sum(counts.values()), "selects": counts.get("select", 0)},
        "offloads": [offload.summary(station.store, i) for i in store.recent_offload_ids(station.store)],
        "queue": workflows.offload_queue(station).listing(),
        "jobs": station.jobs.listing(),
        "presets": [{"key": p.key, "label": p.label} for p in media.PRESETS.values()],
        "settings": {
            "operator_name": station.store.setting("operator_name", ""),
            "project_name": station.store.setting("project_name", ""),
            "default_destinations": station.default_destinations(),
            "recent_destinations": workflows.recent_destinations(station),
            "copy_rate_limit": station.store.setting("copy_rate_limit", "0"),
            **offload_options.read(station.store),
            "shared_library": station.store.setting(library_sync.SETTING_ADDRESS, ""),
            "shared_library_passfile": station.store.setting(library_sync.SETTING_PASSFILE, ""),
            "looks": looks.stored_rules(station.store.setting("looks", "[]")),
        },
        "shared": station.sharing.status(),
        "library_revision": station.feed.revision,
        "station_id": station.store.setting("station_id", ""),
    }


def save_settings(station, values):
    out = {}
    for key in ("operator_name", "project_name"):
        if key in values:
            if not isinstance(values[key], str) or len(values[key]) > 200:
                raise Refused(400, f"{key} is a text of at most 200 characters.")
            out[key] = values[key].strip()
    if "default_destinations" in values:
        dests = values["default_destinations"]
        if not isinstance(dests, list) or len(dests) > offload.MAX_DESTINATIONS or \
                not all(isinstance(d, str) and d.strip() and len(d) < 4096 for d in dests):
            raise Refused(400, f"Default destinations are at most {offload.MAX_DESTINATIONS} folders.")
        for d in dests:
            if not os.path.isdir(os.path.expanduser(d.strip())):
                raise Refused(400, f"The destination {d.strip()} is not a folder.")
        out["default_destinations"] = json.dumps([d.strip() for d in dests])
    if "copy_rate_limit" in values:
        limit = values["copy_rate_limit"]
        if limit is None or limit == "":
            limit = 0
        if isinstance(limit, str):
            try:
                limit = float(limit) if len(limit) < 32 else None
            except ValueError:
                limit = None
        if not isinstance(limit, (int, float)) or isinstance(limit, bool) or not 0 <= limit < 1e6:
            raise Refused(400, "The copy speed limit is a number of MB/s.")
        out["copy_rate_limit"] = str(float(limit))
    try:
        out.update(offload_options.validated(values))
    except offload_options.OptionError as err:
        raise Refused(400, str(err)) from None
    if "looks" in values:
        try:
            out["looks"] = json.dumps(looks.parse_rules(values["looks"]))
        except looks.LookError as err:
            raise Refused(400, str(err)) from None
    sharing = shared_library_settings(station, values)
    out.update(sharing)
    if out:
        station.store.set_settings(out)
    if sharing:
        station.sharing.start()
    return {"saved": sorted(out)}


def shared_library_settings(station, values):
    """The shared library's address and password file, checked; joining a library
    queues this station's whole library for it."""
    keys = (library_sync.SETTING_ADDRESS, library_sync.SETTING_PASSFILE)
    if not any(k in values for k in keys):
        return {}
    out = {}
    for key in keys:
        value = values.get(key, station.store.setting(key, ""))
        if not isinstance(value, str) or len(value) > 1000:
            raise Refused(400, f"{key} is a text of at most 1000 characters.")
        out[key] = value.strip()
    if out[keys[1]] and not os.path.isabs(out[keys[1]]):
        raise Refused(400, "The password file is given by its full path.")
    if out[keys[0]]:
        try:
            shared.check_address(out[keys[0]], out[keys[1]])
        except shared.SettingError as err:
            raise Refused(400, str(err)) from None
    if out[keys[0]] != station.store.setting(keys[0], ""):
        station.sharing.stop()
        with station.store.transaction() as conn:
            conn.execute("DELETE FROM outbox")
            conn.execute("DELETE FROM settings WHERE key = ?", (library_sync.SETTING_REVISION,))
            conn.execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE "
                         "SET value = excluded.value", (keys[0], out[keys[0]]))
            if out[keys[0]]:
                outbox.queue_everything(conn)
    return out


def shared_offloads(station):
    """Every station's offloads in the shared library, newest first, with the
    station that made each."""
    if not station.store.setting(library_sync.SETTING_ADDRESS, ""):
        raise Refused(409, "This station has not joined a shared library.")
    try:
        return {"offloads": station.sharing.read_catalog(shared.offloads)}
    except shared.SettingError as err:
        raise Refused(503, str(err)) from None


def shared_report(station, offload_uid, kind):
    """The report of an offload made on any station of the shared library."""
    if not station.store.setting(library_sync.SETTING_ADDRESS, ""):
        raise Refused(409, "This station has not joined a shared library.")
    try:
        text = station.sharing.read_catalog(shared.report_text, offload_uid, kind)
    except shared.SettingError as err:
        raise Refused(503, str(err)) from None
    if text is None:
        raise Refused(404, "The shared library has no report of this offload.")
    return text


def make_backup(station):
    name = time.strftime("vorlane-%Y%m%d-%H%M%S.db", time.gmtime())
    target = os.path.join(station.backup_dir, name)
    store.backup_to(station.store, target)
    return {"path": target, "name": name}


def restore_backup(station, name):
    if not isinstance(name, str) or name not in station.backups():
        raise Refused(400, "There is no such backup.")
    if station.jobs.active("offload") or station.jobs.active("deliver"):
        raise Refused(409, "Wait until the running offloads and deliveries have finished.")
    station.sharing.stop()
    try:
        store.restore_from(station.store, os.path.join(station.backup_dir, name))
    except store.StoreError as err:
        raise Refused(400, str(err)) from err
    finally:
        if station.store.setting(library_sync.SETTING_ADDRESS, ""):
            # The restored library goes to the shared one as it now is: later marks
            # there stay, the restored ones join the clips' history.
            with station.store.transaction() as conn:
                outbox.queue_everything(conn)
        station.sharing.start()
    return {"restored": name}


def archive_offloads(station, ids, archived=True):
    """Takes finished or failed offloads off Ingest (or puts them back); the Library
    keeps their clips and the station their reports."""
    store.set_offloads_archived(station.store, ids, archived)
    return {"archived" if archived else "restored": ids}
