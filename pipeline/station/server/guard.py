"""The checks every request passes, as one middleware, and the one way errors are
answered.

In order: the Host header names this service (127.0.0.1 or localhost with this
port), so a rebinding web site cannot read the console; the request carries the
console's secret cookie, which only the shell's own web view holds; a request that
changes anything comes from this origin (Origin required, Sec-Fetch-Site if sent)
and carries JSON, so no other page can post to it. Whatever goes wrong in a handler
is answered as JSON with a 4xx or 5xx status and logged on one line; only a fault
of the service itself (500) adds its traceback, not a full disk or a busy database.
"""

import errno
import hmac
import sqlite3
import sys
import traceback

from aiohttp import web

from .. import APP_NAME, APP_VERSION, offload, store
from ..context import Refused

HOST_NAMES = ("127.0.0.1", "localhost")
SAFE_METHODS = ("GET", "HEAD")
SECRET_COOKIE = "console_secret"
COMMON_HEADERS = {
    "Server": f"{APP_NAME}Console/{APP_VERSION}",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
}


def log(line):
    try:
        sys.stderr.write(f"{APP_NAME} console service: {line}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def error_answer(status, message):
    return web.json_response({"error": message}, status=status)


def check_request(request, port, secret):
    host = request.headers.get("Host")
    if host is None or host.strip().lower() not in {f"{name}:{port}" for name in HOST_NAMES}:
        raise Refused(403, "This console answers only requests addressed to it.")
    given = request.cookies.get(SECRET_COOKIE, "")
    if secret is None or not hmac.compare_digest(given.encode("utf-8", "surrogateescape"), secret.encode("utf-8")):
        raise Refused(403, "This console answers only its own windows.")
    if request.method in SAFE_METHODS:
        return
    origin = request.headers.get("Origin")
    if origin is None or origin.lower() not in {f"http://{name}:{port}" for name in HOST_NAMES}:
        raise Refused(403, "Changes are accepted only from the console itself.")
    site = request.headers.get("Sec-Fetch-Site")
    if site is not None and site.lower() not in ("same-origin", "none"):
        raise Refused(403, "Changes are accepted only from the console itself.")
    if request.content_type != "application/json":
        raise Refused(415, "Changes are sent as JSON.")


def describe(err):
    """Status and text for an error raised by a handler; logs it."""
    if isinstance(err, Refused):
        return err.status, str(err)
    if isinstance(err, web.HTTPException):
        return err.status, err.reason
    if isinstance(err, (offload.OffloadError, store.StoreError)):
        return 400, str(err)
    if isinstance(err, (UnicodeError, RecursionError, OverflowError)):
        return 400, "The request holds a value that cannot be used."
    if isinstance(err, sqlite3.Error):
        if store.is_disk_full(err):
            return 507, "The disk that holds the station database is full."
        return 503, "The station database is unavailable."
    if isinstance(err, OSError):
        if err.errno in (errno.ENOSPC, errno.EDQUOT):
            where = f" ({err.filename})" if err.filename else ""
            return 507, f"The disk is full{where}."
        return 500, f"{err.strerror or err}"
    return 500, "The console service failed to answer this request."


def make_guard(port, secret):
    @web.middleware
    async def guard(request, handler):
        try:
            check_request(request, port, secret)
            return await handler(request)
        except Exception as err:  # every error gets an answer
            status, message = describe(err)
            log(f"{request.method} {request.rel_url.raw_path[:200]}: {status} {message}")
            if status == 500 and not isinstance(err, web.HTTPException):  # a fault of the service
                traceback.print_exception(err, file=sys.stderr)
            answer = error_answer(status, message)
            if isinstance(err, web.HTTPMethodNotAllowed):
                answer.headers["Allow"] = ", ".join(sorted(err.allowed_methods))
            if request.method not in SAFE_METHODS:
                answer.force_close()  # its body may be unread; never parse it as a request
            return answer

    return guard


async def add_common_headers(request, response):
    response.headers.update(COMMON_HEADERS)
    response.headers.setdefault("Cache-Control", "no-store")
