"""HTTP: the loopback server, the checks every request passes, and the routes.

Checks, in order: the Host header names this service (127.0.0.1 or localhost with
this port), so a rebinding web site cannot read the console; a request that changes
anything comes from this origin (Origin, Sec-Fetch-Site) and carries JSON, so another
site's page cannot post to it. Connections are served by a fixed pool of threads;
a connection beyond the pool is answered 503 at once.
"""

import json
import os
import re
import socket
import socketserver
import sqlite3
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

from . import APP_NAME, APP_VERSION, camera, handoff, media, offload, pages, previews, store as store_mod, timecode
from .jobs import Cancelled, JobFailed, JobTable

LISTEN_HOST = "127.0.0.1"
HOST_NAMES = ("127.0.0.1", "localhost")
MAX_CONNECTIONS = 24
MAX_BODY = 1024 * 1024
RANGE_CHUNK = 256 * 1024
DATE = re.compile(r"^\d{4}-\d{2}-\d{2}$")


@dataclass
class Station:
    """What the routes and jobs work with."""
    port: int
    db_path: str
    data_dir: str
    config_dir: str
    store: store_mod.Store = None
    jobs: JobTable = field(default_factory=JobTable)

    def __post_init__(self):
        self.store = self.store or store_mod.Store(self.db_path)

    @property
    def media_dir(self):
        return os.path.join(self.data_dir, "media")

    @property
    def backup_dir(self):
        return os.path.join(self.data_dir, "backups")

    def default_destinations(self):
        return offload.json_destinations(self.store.setting("default_destinations", "[]"))

    def backups(self):
        try:
            names = [n for n in os.listdir(self.backup_dir) if n.endswith(".db") and not n.startswith(".")]
        except FileNotFoundError:
            return []
        return sorted(names, reverse=True)

    def clip_media(self, clip_id, name):
        return os.path.join(self.media_dir, str(int(clip_id)), name)


class RequestError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


# ---------------------------------------------------------------------------
# Jobs the routes start


def start_offload(station, source, destinations):
    source, roots = offload.plan(source, destinations)
    offload_id = offload.create(station.store, source, roots)
    return offload_id, submit_offload(station, offload_id)


def submit_offload(station, offload_id):
    row = station.store.one("SELECT source_name FROM offloads WHERE id = ?", (offload_id,))
    try:
        limit = max(0.0, float(station.store.setting("copy_rate_limit", "0") or 0)) * 1e6
    except ValueError:
        limit = 0

    def work(job):
        return offload.run(station.store, job, offload_id, offload.creator_info(station.store),
                           on_clip=lambda clip_id: submit_media(station, clip_id), limit_bytes_per_s=limit)

    return station.jobs.submit("offload", f"Offload of {row['source_name']}", work, ref={"offload": offload_id})


def submit_media(station, clip_id):
    return previews.submit(station, clip_id)


def first_copy(station, clip_id):
    return previews.first_copy(station.store, clip_id)


def start_delivery(station, preset_key, out_dir, clip_ids):
    preset = media.PRESETS.get(preset_key)
    if preset is None:
        raise RequestError(400, "Choose a delivery preset.")
    if not isinstance(out_dir, str) or not out_dir.strip():
        raise RequestError(400, "Choose an output folder.")
    out_dir = os.path.realpath(os.path.expanduser(out_dir.strip()))
    if not os.path.isdir(out_dir) or not os.access(out_dir, os.W_OK | os.X_OK):
        raise RequestError(400, f"The output folder {out_dir} is not a folder that can be written to.")
    clips = [clip_record(station, cid) for cid in int_list(clip_ids)]
    clips = [c for c in clips if c is not None]
    if not clips:
        raise RequestError(400, "There are no selected clips to render.")
    with station.store.transaction() as conn:
        delivery_id = conn.execute("INSERT INTO deliveries (preset, out_dir) VALUES (?, ?)",
                                   (preset.key, out_dir)).lastrowid
        for c in clips:
            conn.execute("INSERT INTO delivery_items (delivery_id, clip_id) VALUES (?, ?)", (delivery_id, c["id"]))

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
        with station.store.transaction() as conn:
            conn.execute("UPDATE delivery_items SET state = ?, message = ?, out_path = COALESCE(?, out_path) "
                         "WHERE delivery_id = ? AND clip_id = ?", (state, message, out_path, delivery_id, item["clip"]))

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
                             lambda frac: job.progress.update(fraction=(index + frac) / len(clips)))
            except JobFailed as err:
                failed += 1
                item_state(item, "failed", str(err))
                continue
            item_state(item, "done", "", out)
            with station.store.transaction() as conn:
                conn.execute("UPDATE clips SET delivered = 1 WHERE id = ?", (clip["id"],))
    except Cancelled:
        for item in items:
            if item["state"] == "pending":
                item_state(item, "cancelled", "")
        finish_delivery(station, delivery_id, "cancelled")
        job.message = "Cancelled; the clip being rendered was removed, finished clips are kept."
        raise
    job.progress["fraction"] = 1.0
    finish_delivery(station, delivery_id, "failed" if failed else "done")
    done = len(clips) - failed
    message = f"{done} of {len(clips)} clips rendered to {out_dir}."
    if failed:
        raise JobFailed(message + f" {failed} failed; see each clip.")
    return message


def finish_delivery(station, delivery_id, state):
    with station.store.transaction() as conn:
        conn.execute("UPDATE deliveries SET state = ? WHERE id = ?", (state, delivery_id))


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
    clip = station.store.one("SELECT name FROM clips WHERE id = ?", (clip_id,))
    if clip is None:
        raise RequestError(404, "There is no such clip.")
    return station.jobs.submit("verify", f"Check of {clip['name']}",
                               lambda job: offload.verify_copies(station.store, job, clip_id), ref={"clip": clip_id})


def recover_after_restart(station):
    """What a previous run left unfinished: offloads become resumable, deliveries that
    were rendering lose their half-written files, clips without previews get them."""
    offload.mark_interrupted(station.store)
    for row in station.store.query(
            "SELECT i.out_path FROM delivery_items i JOIN deliveries d ON d.id = i.delivery_id "
            "WHERE d.state = 'running' AND i.state = 'pending' AND i.out_path IS NOT NULL"):
        partial = media.produced(row["out_path"]).partial
        if os.path.lexists(partial):
            os.unlink(partial)
    with station.store.transaction() as conn:
        conn.execute("UPDATE delivery_items SET state = 'cancelled', message = 'The service stopped during the render.' "
                     "WHERE state = 'pending' AND delivery_id IN (SELECT id FROM deliveries WHERE state = 'running')")
        conn.execute("UPDATE deliveries SET state = 'interrupted' WHERE state = 'running'")
    for row in station.store.query("SELECT id FROM clips WHERE media_state = 'pending' AND offload_id IS NOT NULL"):
        if first_copy(station, row["id"]) is not None:
            submit_media(station, row["id"])


# ---------------------------------------------------------------------------
# Queries


CLIP_FIELDS = ("id", "name", "rel_path", "source_name", "kind", "size", "hash_format", "hash", "reel", "camera",
               "codec", "width", "height", "frame_rate", "duration", "timecode_in", "audio_channels",
               "media_state", "media_message", "has_thumbnail", "has_proxy", "mark_in", "mark_out", "rating",
               "pick", "note", "delivered", "added_at", "offload_id", "frame_count")


def clip_record(station, clip_id):
    row = station.store.one("SELECT * FROM clips WHERE id = ?", (clip_id,))
    if row is None:
        return None
    record = {k: row[k] for k in CLIP_FIELDS}
    record.update(timecode.clip_labels(record))
    record.update(camera.stored(row["metadata"]))
    record["copies"] = [dict(r) for r in station.store.query(
        "SELECT path, state, checked_at FROM copies WHERE clip_id = ? ORDER BY path", (clip_id,))]
    return record


def search_clips(station, params):
    where, args = [], []
    text = params.get("text", "").strip()
    if text:
        like = "%" + text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
        where.append("(name LIKE ? ESCAPE '\\' OR note LIKE ? ESCAPE '\\' OR source_path LIKE ? ESCAPE '\\' "
                     "OR reel LIKE ? ESCAPE '\\')")
        args += [like] * 4
    for key, op in (("from", ">="), ("to", "<=")):
        value = params.get(key, "")
        if value:
            if not DATE.match(value):
                raise RequestError(400, f"The date {value!r} is not a date (YYYY-MM-DD).")
            where.append(f"substr(added_at, 1, 10) {op} ?")
            args.append(value)
    for key, column in (("source", "source_name"), ("camera", "camera"), ("codec", "codec"), ("kind", "kind")):
        if params.get(key):
            where.append(f"{column} = ?")
            args.append(params[key])
    if params.get("pick"):
        if params["pick"] not in ("none", "select", "reject"):
            raise RequestError(400, "pick is one of none, select, reject.")
        where.append("pick = ?")
        args.append(params["pick"])
    if params.get("rating"):
        try:
            where.append("rating >= ?")
            args.append(int(params["rating"]))
        except ValueError:
            raise RequestError(400, "rating is a number from 0 to 5.") from None
    sql = "SELECT id FROM clips" + (" WHERE " + " AND ".join(where) if where else "")
    sql += " ORDER BY added_at DESC, id DESC LIMIT 1000"
    return [clip_record(station, r["id"]) for r in station.store.query(sql, args)]


def update_marks(station, clip_id, change):
    clip = clip_record(station, clip_id)
    if clip is None:
        raise RequestError(404, "There is no such clip.")
    values = {}
    for key in ("mark_in", "mark_out"):
        if key in change:
            v = change[key]
            if v is not None and (not isinstance(v, int) or isinstance(v, bool) or v < 0):
                raise RequestError(400, f"{key} is a frame number, or null.")
            if v is not None and not clip["frame_count"]:
                raise RequestError(409, "Marks are frames, and this clip's frames are not known yet.")
            values[key] = v
    if "rating" in change:
        if not isinstance(change["rating"], int) or isinstance(change["rating"], bool) or not 0 <= change["rating"] <= 5:
            raise RequestError(400, "rating is a whole number from 0 to 5.")
        values["rating"] = change["rating"]
    if "pick" in change:
        if change["pick"] not in ("none", "select", "reject"):
            raise RequestError(400, "pick is one of none, select, reject.")
        values["pick"] = change["pick"]
    if "note" in change:
        if not isinstance(change["note"], str) or len(change["note"]) > 2000:
            raise RequestError(400, "note is a text of at most 2000 characters.")
        values["note"] = change["note"]
    mark_in = values.get("mark_in", clip["mark_in"])
    mark_out = values.get("mark_out", clip["mark_out"])
    if mark_in is not None and mark_out is not None and mark_out < mark_in:
        raise RequestError(400, "The out point must not come before the in point.")
    for v in (mark_in, mark_out):
        if v is not None and v >= clip["frame_count"]:
            raise RequestError(400, f"A mark lies beyond the clip's last frame ({clip['frame_count'] - 1}).")
    if values:
        with station.store.transaction() as conn:
            conn.execute("UPDATE clips SET " + ", ".join(f"{k} = ?" for k in values) + " WHERE id = ?",
                         (*values.values(), clip_id))
    return clip_record(station, clip_id)


def clip_map(station, fmt, clip_ids):
    if fmt not in handoff.FORMATS:
        raise RequestError(400, "The clip map format is one of " + ", ".join(handoff.FORMATS) + ".")
    clips = [c for c in (clip_record(station, cid) for cid in int_list(clip_ids)) if c is not None]
    if not clips:
        raise RequestError(400, "There are no clips for the clip map.")
    for c in clips:
        c["copies"] = [cp["path"] for cp in c["copies"]]
    project = station.store.setting("project_name", "")
    day = min(c["added_at"] for c in clips)[:10]
    try:
        return handoff.render(fmt, clips, project, station.store.setting("operator_name", ""), store_mod.utc_now(),
                              day)
    except handoff.HandoffError as err:
        raise RequestError(409, str(err)) from None


def int_list(values):
    if isinstance(values, str):
        values = [v for v in values.split(",") if v.strip()]
    if not isinstance(values, list):
        raise RequestError(400, "Clip ids are a list of numbers.")
    out = []
    for v in values:
        try:
            out.append(int(v))
        except (TypeError, ValueError):
            raise RequestError(400, "Clip ids are a list of numbers.") from None
    return out


def state_summary(station):
    offloads = [offload.summary(station.store, r["id"]) for r in station.store.query(
        "SELECT id FROM offloads ORDER BY id DESC LIMIT 20")]
    counts = {r["pick"]: r["n"] for r in station.store.query("SELECT pick, COUNT(*) AS n FROM clips GROUP BY pick")}
    return {
        "counts": {"clips": sum(counts.values()), "selects": counts.get("select", 0)},
        "offloads": offloads,
        "jobs": station.jobs.listing(),
        "presets": [{"key": p.key, "label": p.label} for p in media.PRESETS.values()],
        "settings": {
            "operator_name": station.store.setting("operator_name", ""),
            "project_name": station.store.setting("project_name", ""),
            "default_destinations": station.default_destinations(),
            "copy_rate_limit": station.store.setting("copy_rate_limit", "0"),
        },
    }


def save_settings(station, values):
    out = {}
    for key in ("operator_name", "project_name"):
        if key in values:
            if not isinstance(values[key], str) or len(values[key]) > 200:
                raise RequestError(400, f"{key} is a text of at most 200 characters.")
            out[key] = values[key].strip()
    if "default_destinations" in values:
        dests = values["default_destinations"]
        if not isinstance(dests, list) or len(dests) > offload.MAX_DESTINATIONS or \
                not all(isinstance(d, str) and d.strip() for d in dests):
            raise RequestError(400, f"Default destinations are at most {offload.MAX_DESTINATIONS} folders.")
        for d in dests:
            if not os.path.isdir(os.path.expanduser(d.strip())):
                raise RequestError(400, f"The destination {d.strip()} is not a folder.")
        out["default_destinations"] = json.dumps([d.strip() for d in dests])
    if "copy_rate_limit" in values:
        try:
            limit = float(values["copy_rate_limit"] or 0)
        except (TypeError, ValueError):
            raise RequestError(400, "The copy speed limit is a number of MB/s.") from None
        if not 0 <= limit < 1e6:
            raise RequestError(400, "The copy speed limit is a number of MB/s.")
        out["copy_rate_limit"] = str(limit)
    if out:
        station.store.set_settings(out)
    return {"saved": sorted(out)}


def make_backup(station):
    name = time.strftime("vorlane-%Y%m%d-%H%M%S.db", time.gmtime())
    target = os.path.join(station.backup_dir, name)
    store_mod.backup_to(station.store, target)
    return {"path": target, "name": name}


def restore_backup(station, name):
    if not isinstance(name, str) or name not in station.backups():
        raise RequestError(400, "There is no such backup.")
    if station.jobs.active("offload") or station.jobs.active("deliver"):
        raise RequestError(409, "Wait until the running offloads and deliveries have finished.")
    try:
        store_mod.restore_from(station.store, os.path.join(station.backup_dir, name))
    except store_mod.StoreError as err:
        raise RequestError(400, str(err)) from err
    return {"restored": name}


def save_clip_map(station, body):
    fmt = body.get("format")
    path = body.get("path")
    if not isinstance(path, str) or not os.path.isabs(path):
        raise RequestError(400, "Choose where to save the clip map.")
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        raise RequestError(400, f"The folder {folder} does not exist.")
    text = clip_map(station, fmt, body.get("clip_ids"))
    partial = os.path.join(folder, f".{os.path.basename(path)}.partial")
    with open(partial, "w", encoding="utf-8", newline="") as out:
        out.write(text)
    os.replace(partial, path)
    return {"path": path}


# ---------------------------------------------------------------------------
# HTTP


class ConsoleHandler(BaseHTTPRequestHandler):
    server_version = f"{APP_NAME}Console/{APP_VERSION}"
    protocol_version = "HTTP/1.1"
    timeout = 15  # an idle or stalled client must not hold a thread for long

    def do_GET(self):
        self._serve(send_body=True)

    def do_HEAD(self):
        self._serve(send_body=False)

    def do_POST(self):
        self._serve(send_body=True)

    def _serve(self, send_body):
        station = self.server.station
        try:
            self._check_host()
            url = urlsplit(self.path)
            path = unquote(url.path)
            if self.command == "POST":
                self._check_origin()
                body = self._json_body()
                self._send_json(200, self._post(station, path, body))
                return
            self._get(station, path, parse_qs(url.query), send_body)
        except RequestError as err:
            if self.command == "POST":
                self.close_connection = True  # its body may be unread; never parse it as a request
            self._send_json(err.status, {"error": str(err)}, send_body)
        except (offload.OffloadError, store_mod.StoreError) as err:
            self._send_json(400, {"error": str(err)}, send_body)
        except sqlite3.Error as err:
            sys.stderr.write(f"{APP_NAME} console service: database error: {err}\n")
            self._send_json(503, {"error": "The station database is unavailable."}, send_body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except OSError as err:
            self._send_json(500, {"error": f"{err.strerror or err}"}, send_body)

    # -- checks --------------------------------------------------------------

    def _check_host(self):
        host = self.headers.get("Host")
        own = {f"{name}:{self.server.station.port}" for name in HOST_NAMES}
        if host is None or host.strip().lower() not in own:
            raise RequestError(403, "This console answers only requests addressed to it.")

    def _check_origin(self):
        origin = self.headers.get("Origin")
        own = {f"http://{name}:{self.server.station.port}" for name in HOST_NAMES}
        if origin is not None and origin.lower() not in own:
            raise RequestError(403, "Changes are accepted only from the console itself.")
        site = self.headers.get("Sec-Fetch-Site")
        if site is not None and site.lower() not in ("same-origin", "none"):
            raise RequestError(403, "Changes are accepted only from the console itself.")
        if (self.headers.get("Content-Type") or "").split(";")[0].strip().lower() != "application/json":
            raise RequestError(415, "Changes are sent as JSON.")

    def _json_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise RequestError(400, "Bad Content-Length.") from None
        if length < 0 or length > MAX_BODY:
            raise RequestError(413, "The request is too large.")
        raw = self.rfile.read(length) if length else b"{}"
        try:
            body = json.loads(raw or b"{}")
        except (ValueError, UnicodeDecodeError):
            raise RequestError(400, "The request is not valid JSON.") from None
        if not isinstance(body, dict):
            raise RequestError(400, "The request is a JSON object.")
        return body

    # -- routes --------------------------------------------------------------

    def _get(self, station, path, query, send_body):
        params = {k: v[0] for k, v in query.items()}
        if path == "/":
            self._send(200, "text/html; charset=utf-8", pages.render_console().encode(), send_body)
        elif path == "/setup":
            page = pages.render_settings(pages.UtilityQuery(urlsplit(self.path).query), station)
            self._send(200, "text/html; charset=utf-8", page.encode(), send_body)
        elif path == "/help":
            page = pages.render_help(pages.UtilityQuery(urlsplit(self.path).query))
            self._send(200, "text/html; charset=utf-8", page.encode(), send_body)
        elif path == "/api/health":
            self._send_json(200, {"ok": True}, send_body)
        elif path == "/api/state":
            self._send_json(200, state_summary(station), send_body)
        elif path == "/api/jobs":
            self._send_json(200, {"jobs": station.jobs.listing()}, send_body)
        elif path == "/api/clips":
            self._send_json(200, {"clips": search_clips(station, params)}, send_body)
        elif path == "/api/filters":
            def distinct(column):
                return [r[0] for r in station.store.query(
                    f"SELECT DISTINCT {column} FROM clips WHERE {column} IS NOT NULL AND {column} != '' ORDER BY 1")]
            self._send_json(200, {"sources": distinct("source_name"), "cameras": distinct("camera"),
                                  "codecs": distinct("codec")}, send_body)
        elif path == "/api/handoff":
            fmt = params.get("format", "")
            text = clip_map(station, fmt, params.get("clips", ""))
            content_type, ext = handoff.FORMATS[fmt]
            self._send(200, f"{content_type}; charset=utf-8", text.encode("utf-8"), send_body,
                       {"Content-Disposition": f'attachment; filename="clip-map{ext}"'})
        elif m := re.fullmatch(r"/api/clips/(\d+)", path):
            clip = clip_record(station, int(m.group(1)))
            if clip is None:
                raise RequestError(404, "There is no such clip.")
            self._send_json(200, clip, send_body)
        elif m := re.fullmatch(r"/media/(\d+)/(thumb\.jpg|proxy\.mp4)", path):
            # Media are found by clip id and a fixed name, never by a path from the request.
            content_type = "image/jpeg" if m.group(2) == "thumb.jpg" else "video/mp4"
            self._send_file(station.clip_media(int(m.group(1)), m.group(2)), content_type, send_body)
        else:
            raise RequestError(404, "Not found.")

    def _post(self, station, path, body):
        if path == "/api/offloads":
            destinations = body.get("destinations")
            if not isinstance(destinations, list):
                raise RequestError(400, "destinations is a list of folders.")
            offload_id, job = start_offload(station, body.get("source"), destinations)
            return {"offload": offload_id, "job": job.id}
        if m := re.fullmatch(r"/api/offloads/(\d+)/resume", path):
            offload_id = int(m.group(1))
            offload.reopen(station.store, offload_id)
            return {"offload": offload_id, "job": submit_offload(station, offload_id).id}
        if m := re.fullmatch(r"/api/jobs/(\d+)/cancel", path):
            if not station.jobs.cancel(int(m.group(1))):
                raise RequestError(409, "This job has already finished.")
            return {"cancelled": int(m.group(1))}
        if m := re.fullmatch(r"/api/clips/(\d+)", path):
            return update_marks(station, int(m.group(1)), body)
        if m := re.fullmatch(r"/api/clips/(\d+)/verify", path):
            return {"job": start_verify(station, int(m.group(1))).id}
        if path == "/api/deliveries":
            return {"job": start_delivery(station, body.get("preset"), body.get("out_dir"), body.get("clip_ids")).id}
        if path == "/api/handoff/save":
            return save_clip_map(station, body)
        if path == "/api/settings":
            return save_settings(station, body)
        if path == "/api/backup":
            return make_backup(station)
        if path == "/api/restore":
            return restore_backup(station, body.get("name"))
        raise RequestError(404, "Not found.")

    # -- responses -------------------------------------------------------------

    def _send_json(self, status, data, send_body=True):
        self._send(status, "application/json", json.dumps(data).encode(), send_body)

    def _send(self, status, content_type, payload, send_body, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self._common_headers(extra)
        self.end_headers()
        if send_body:
            self.wfile.write(payload)

    def _common_headers(self, extra=None):
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Frame-Options", "DENY")
        for key, value in (extra or {}).items():
            self.send_header(key, value)

    def _send_file(self, path, content_type, send_body):
        """A media file with single-range support, so the page's player can seek."""
        try:
            f = open(path, "rb")
        except FileNotFoundError:
            raise RequestError(404, "Not ready yet.") from None
        with f:
            size = os.fstat(f.fileno()).st_size
            start, end = 0, size - 1
            status = 200
            wanted = self.headers.get("Range")
            if wanted:
                m = re.fullmatch(r"bytes=(\d*)-(\d*)", wanted.strip())
                if not m or (not m.group(1) and not m.group(2)):
                    raise RequestError(416, "Bad range.")
                if m.group(1):
                    start = int(m.group(1))
                    end = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
                else:
                    start = max(0, size - int(m.group(2)))
                if start >= size or end < start:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{size}")
                    self.send_header("Content-Length", "0")
                    self._common_headers()
                    self.end_headers()
                    return
                status = 206
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self._common_headers()
            self.end_headers()
            if not send_body:
                return
            f.seek(start)
            left = end - start + 1
            while left > 0:
                chunk = f.read(min(RANGE_CHUNK, left))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s - %s\n" % (self.address_string(), fmt % args))


class ConsoleServer(HTTPServer):
    """Serves each connection on a fixed pool of threads; when all are busy a new
    connection gets a 503 at once instead of a thread of its own."""

    request_queue_size = 64

    def __init__(self, station, verbose=False):
        self.station = station
        self.verbose = verbose
        self._slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self._pool = ThreadPoolExecutor(max_workers=MAX_CONNECTIONS, thread_name_prefix="http")
        super().__init__((LISTEN_HOST, station.port), ConsoleHandler)

    def server_bind(self):
        # HTTPServer.server_bind looks up the host's fully qualified name, which can
        # stall on a machine without working name resolution; the console only ever
        # answers on the loopback address.
        socketserver.TCPServer.server_bind(self)
        self.server_name = LISTEN_HOST
        self.server_port = self.server_address[1]

    def process_request(self, request, client_address):
        if not self._slots.acquire(blocking=False):
            try:
                request.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                b"Retry-After: 1\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
            self.shutdown_request(request)
            return
        self._pool.submit(self._serve_connection, request, client_address)

    def _serve_connection(self, request, client_address):
        try:
            self.finish_request(request, client_address)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)
            self._slots.release()

    def handle_error(self, request, client_address):
        kind = sys.exc_info()[0]
        if kind is not None and issubclass(kind, (ConnectionError, socket.timeout)):
            return
        super().handle_error(request, client_address)

    def server_close(self):
        super().server_close()
        self._pool.shutdown(wait=False, cancel_futures=True)
