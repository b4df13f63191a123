"""The console's routes, as one table, and their handlers. A handler parses what the
request brings (see `inputs`) and hands the work to the catalog or the workflows on a
worker thread; nothing here blocks the event loop or writes SQL."""

import asyncio
import functools
import os
import time

from aiohttp import web

from .. import cards, catalog, handoff, offload, pages, report, workflows
from ..context import Refused
from . import inputs

STATION = "station"
CHANGES_WAIT = 20.0  # seconds a page's question about changes may wait
MEDIA_TYPES = {"thumb.jpg": "image/jpeg", "proxy.mp4": "video/mp4"}


async def blocking(request, fn, *args):
    """Runs fn(station, *args) on a worker thread and returns its result."""
    station = request.app[STATION]
    return await asyncio.get_running_loop().run_in_executor(None, functools.partial(fn, station, *args))


async def answer(request, fn, *args):
    return web.json_response(await blocking(request, fn, *args))


def html(page):
    return web.Response(text=page, content_type="text/html", charset="utf-8")


# -- pages ---------------------------------------------------------------------

async def console_page(request):
    return html(await blocking(request, lambda station: pages.render_console()))


async def settings_page(request):
    query = pages.UtilityQuery(request.rel_url.raw_query_string)
    return html(await blocking(request, lambda station: pages.render_settings(query, station)))


async def help_page(request):
    query = pages.UtilityQuery(request.rel_url.raw_query_string)
    return html(await blocking(request, lambda station: pages.render_help(query)))


# -- reading -------------------------------------------------------------------

async def health(request):
    return web.json_response({"ok": True})


async def state(request):
    return await answer(request, catalog.state_summary)


async def jobs(request):
    return web.json_response({"jobs": request.app[STATION].jobs.listing()})


async def clips(request):
    params = inputs.query(request)
    return web.json_response(await blocking(request, catalog.search_clips, params))


async def library_changes(request):
    """Answers as soon as the library received changes from elsewhere after the
    revision the page has (or after a while, unchanged)."""
    params = inputs.query(request)
    since = params.get("since", "")
    if not since.isascii() or not since.isdigit() or len(since) > 18:
        raise Refused(400, "since is the library revision the page has.")
    station = request.app[STATION]
    revision = await station.feed.wait(int(since), CHANGES_WAIT)
    return web.json_response({"revision": revision, "shared": await blocking(request, lambda s: s.sharing.status())})


async def filters(request):
    return await answer(request, catalog.filter_values)


async def clip(request):
    return await answer(request, catalog.clip, inputs.path_id(request, "clip", "There is no such clip."))


async def clip_map_download(request):
    params = inputs.query(request)
    fmt = params.get("format", "")
    text = await blocking(request, catalog.clip_map, fmt, inputs.id_list(params.get("clips", "")))
    content_type, ext = handoff.FORMATS[fmt]
    return web.Response(text=text, content_type=content_type, charset="utf-8",
                        headers={"Content-Disposition": f'attachment; filename="clip-map{ext}"'})


async def media_file(request):
    # Media are found by clip id and a fixed name, never by a path from the request.
    clip_id = inputs.path_id(request, "clip", "Not ready yet.")
    name = request.match_info["name"]
    path = request.app[STATION].clip_media(clip_id, name)
    if not await asyncio.get_running_loop().run_in_executor(None, os.path.isfile, path):
        raise Refused(404, "Not ready yet.")
    # The player revalidates (ETag, If-Range) instead of keeping a stale proxy.
    return web.FileResponse(path, headers={"Content-Type": MEDIA_TYPES[name], "Cache-Control": "no-cache"})


async def offload_report(request):
    # Reports are found by offload id and kind, never by a path from the request.
    offload_id = inputs.path_id(request, "offload", "There is no report of this offload yet.")
    kind = request.match_info["kind"]
    station = request.app[STATION]
    path = await asyncio.get_running_loop().run_in_executor(None, report.station_copy, station.data_dir,
                                                            offload_id, kind)
    if path is None:
        raise Refused(404, "There is no report of this offload yet.")
    disposition = "inline" if kind in ("html", "pdf") else "attachment"
    return web.FileResponse(path, headers={
        "Content-Type": report.KINDS[kind] + ("; charset=utf-8" if kind != "pdf" else ""),
        "Content-Disposition": f'{disposition}; filename="{os.path.basename(path)}"'})


async def shared_offloads(request):
    return await answer(request, catalog.shared_offloads)


async def shared_report(request):
    kind = request.match_info["kind"]
    text = await blocking(request, catalog.shared_report, request.match_info["uid"], kind)
    disposition = "inline" if kind == "html" else "attachment"
    name = request.match_info["uid"] + "_report." + kind
    # Written by another station: the page may show itself and its own styles, nothing more.
    return web.Response(text=text, content_type=report.KINDS[kind], charset="utf-8",
                        headers={"Content-Disposition": f'{disposition}; filename="{name}"',
                                 "Content-Security-Policy": "sandbox; default-src 'none'; style-src 'unsafe-inline'"})


# A page that asks with the token of the drives it shows is answered once a drive
# is mounted or unmounted, or after WATCH_LIMIT seconds with the same drives.
WATCH_LIMIT = 20.0
WATCH_EVERY = 0.25


async def mounted_volumes(request):
    seen = request.rel_url.query.get("since", "")
    deadline = time.monotonic() + WATCH_LIMIT
    token = cards.drives_token()
    while seen and token == seen and time.monotonic() < deadline:
        await asyncio.sleep(WATCH_EVERY)
        token = cards.drives_token()
    volumes = await blocking(request, lambda station: cards.mounted_volumes())
    return web.json_response({"volumes": volumes, "token": token})


# -- changes -------------------------------------------------------------------

async def start_offload(request):
    body = await inputs.json_body(request)
    destinations = body.get("destinations")
    if not isinstance(destinations, list):
        raise Refused(400, "destinations is a list of folders.")
    offload_id, job, warnings = await blocking(request, workflows.start_offload, body.get("source"), destinations)
    return web.json_response({"offload": offload_id, "job": job.id, "warnings": warnings})


async def check_destinations(request):
    body = await inputs.json_body(request)
    folders = body.get("destinations")
    if not isinstance(folders, list) or len(folders) > offload.MAX_DESTINATIONS or \
            not all(isinstance(f, str) and len(f) < 4096 for f in folders):
        raise Refused(400, "destinations is a list of at most four folders.")
    return web.json_response(await blocking(request, lambda station: offload.destination_notes(folders)))


async def resume_offload(request):
    await inputs.json_body(request)
    offload_id = inputs.path_id(request, "offload", "There is no such offload.")
    job = await blocking(request, workflows.resume_offload, offload_id)
    return web.json_response({"offload": offload_id, "job": job.id})


async def check_drive(request):
    body = await inputs.json_body(request)
    offload_id = inputs.path_id(request, "offload", "There is no such offload.")
    position = body.get("position")
    if not isinstance(position, int) or isinstance(position, bool):
        raise Refused(400, "position is the number of a destination.")
    recopy = request.match_info["action"] == "recopy"
    job = await blocking(request, workflows.start_drive_check, offload_id, position, recopy)
    return web.json_response({"job": job.id})


async def queue_card(request):
    body = await inputs.json_body(request)
    entry = await blocking(request, lambda station: workflows.offload_queue(station).add(
        body.get("source"), body.get("destinations")))
    return web.json_response({"queued": entry})


async def queue_change(request):
    body = await inputs.json_body(request)
    action = request.match_info["action"]

    def change(station):
        queue = workflows.offload_queue(station)
        if action == "order":
            queue.reorder(body.get("keys"))
        elif action == "pause":
            queue.pause(bool(body.get("paused")))
        else:
            queue.remove(str(body.get("key", "")))
        return queue.listing()
    return await answer(request, change)


async def archive_offloads(request):
    body = await inputs.json_body(request)
    ids = inputs.id_list(body.get("offloads"))
    return await answer(request, catalog.archive_offloads, ids, body.get("archived", True) is not False)


async def cancel_job(request):
    await inputs.json_body(request)
    job_id = inputs.path_id(request, "job", "There is no such job.")
    if not request.app[STATION].jobs.cancel(job_id):
        raise Refused(409, "This job has already finished.")
    return web.json_response({"cancelled": job_id})


async def change_clip(request):
    body = await inputs.json_body(request)
    return await answer(request, catalog.update_marks, inputs.path_id(request, "clip", "There is no such clip."), body)


async def verify_clip(request):
    await inputs.json_body(request)
    clip_id = inputs.path_id(request, "clip", "There is no such clip.")
    return web.json_response({"job": (await blocking(request, workflows.start_verify, clip_id)).id})


async def deliver(request):
    body = await inputs.json_body(request)
    clip_ids = inputs.id_list(body.get("clip_ids"))
    job = await blocking(request, workflows.start_delivery, body.get("preset"), body.get("out_dir"), clip_ids,
                         body.get("apply_looks") is True)
    return web.json_response({"job": job.id})


async def save_clip_map(request):
    body = await inputs.json_body(request)
    return await answer(request, catalog.save_clip_map, body.get("format"), inputs.id_list(body.get("clip_ids")),
                        body.get("path"))


async def save_settings(request):
    return await answer(request, catalog.save_settings, await inputs.json_body(request))


async def backup(request):
    await inputs.json_body(request)
    return await answer(request, catalog.make_backup)


async def restore(request):
    return await answer(request, catalog.restore_backup, (await inputs.json_body(request)).get("name"))


ID = r"{%s:\d+}"

ROUTES = [
    web.get("/", console_page),
    web.get("/setup", settings_page),
    web.get("/help", help_page),
    web.get("/api/health", health),
    web.get("/api/state", state),
    web.get("/api/jobs", jobs),
    web.get("/api/clips", clips),
    web.get("/api/library/changes", library_changes),
    web.get("/api/filters", filters),
    web.get("/api/handoff", clip_map_download),
    web.get("/api/clips/" + ID % "clip", clip),
    web.get("/media/" + ID % "clip" + r"/{name:thumb\.jpg|proxy\.mp4}", media_file),
    web.get("/api/offloads/" + ID % "offload" + r"/report.{kind:html|pdf|csv}", offload_report),
    web.get("/api/shared/offloads", shared_offloads),
    web.get(r"/api/shared/offloads/{uid:[0-9a-f]+-\d+}/report.{kind:html|csv}", shared_report),
    web.get("/api/volumes", mounted_volumes),
    web.post("/api/offloads", start_offload),
    web.post("/api/destinations/check", check_destinations),
    web.post("/api/offloads/" + ID % "offload" + "/resume", resume_offload),
    web.post("/api/offloads/" + ID % "offload" + "/{action:verify|recopy}", check_drive),
    web.post("/api/queue", queue_card),
    web.post("/api/queue/{action:order|pause|remove}", queue_change),
    web.post("/api/offloads/archive", archive_offloads),
    web.post("/api/jobs/" + ID % "job" + "/cancel", cancel_job),
    web.post("/api/clips/" + ID % "clip", change_clip),
    web.post("/api/clips/" + ID % "clip" + "/verify", verify_clip),
    web.post("/api/deliveries", deliver),
    web.post("/api/handoff/save", save_clip_map),
    web.post("/api/settings", save_settings),
    web.post("/api/backup", backup),
    web.post("/api/restore", restore),
]
