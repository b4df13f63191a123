"""HTTP for the console: an event-driven server on the loopback address.

    routes   the route table and its handlers
    guard    the checks every request passes, and error answers
    inputs   ids, queries and JSON bodies parsed with bounds

A connection costs a socket, not a thread: idle or slow clients wait on the event
loop while blocking work (SQLite, the file system) runs on worker threads. Request
lines, headers and bodies are bounded in size; a connection that has not sent a
whole request within IDLE_LIMIT seconds is closed.
"""

import asyncio
import logging
import resource
import signal
import time
from concurrent.futures import ThreadPoolExecutor

from aiohttp import web

from . import guard, inputs, routes

LISTEN_HOST = "127.0.0.1"
BACKLOG = 1024
WORKER_THREADS = 8
KEEPALIVE_TIMEOUT = 15.0
IDLE_LIMIT = 30.0
LIMITS = {"max_line_size": 8190, "max_field_size": 8190, "max_headers": 64}


def build_app(station):
    app = web.Application(middlewares=[guard.make_guard(station.port, station.secret)],
                          client_max_size=inputs.MAX_JSON_BODY)
    app[routes.STATION] = station
    app.add_routes(routes.ROUTES)
    app.on_response_prepare.append(guard.add_common_headers)
    return app


class AccessLog(web.AbstractAccessLogger):
    """With --verbose, one line per answer."""

    def log(self, request, response, elapsed):
        guard.log(f"{request.method} {request.rel_url.raw_path[:200]} {response.status} {elapsed * 1000:.1f} ms")


class ParseErrors(logging.Handler):
    """What the HTTP library reports about a malformed request, on one line."""

    def emit(self, record):
        reason = record.exc_info[1] if record.exc_info else None
        guard.log(f"{record.getMessage()}{': ' + str(reason).splitlines()[0] if reason else ''}")


def raise_file_limit():
    """Each waiting client holds a descriptor; allow as many as the system lets us."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
        except (ValueError, OSError):
            pass


class Console:
    """The server over one station: `start()` binds and listens (OSError when it
    cannot), `run()` serves until stop() or SIGTERM/SIGINT, then cleans up."""

    def __init__(self, station, verbose=False):
        self.station = station
        self.loop = asyncio.new_event_loop()
        self.loop.set_default_executor(ThreadPoolExecutor(WORKER_THREADS, thread_name_prefix="http-work"))
        server_log = logging.getLogger("aiohttp.server")
        server_log.addHandler(ParseErrors())
        server_log.propagate = False
        args = dict(LIMITS, keepalive_timeout=KEEPALIVE_TIMEOUT, access_log=None)
        if verbose:
            args.update(access_log=logging.getLogger("aiohttp.access"), access_log_class=AccessLog)
        self.runner = web.AppRunner(build_app(station), handle_signals=False, **args)
        self._seen = {}

    def start(self):
        raise_file_limit()
        self.loop.run_until_complete(self.runner.setup())
        site = web.TCPSite(self.runner, LISTEN_HOST, self.station.port, backlog=BACKLOG)
        try:
            self.loop.run_until_complete(site.start())
        except BaseException:
            self.close()
            raise
        # A stop asked for from here on, even before run(), ends the service cleanly.
        self.stopped = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            self.loop.add_signal_handler(sig, self.stopped.set)

    def run(self):
        try:
            self.loop.run_until_complete(self._serve())
        finally:
            self.close()

    async def _serve(self):
        sweeper = asyncio.get_running_loop().create_task(self._sweep())
        try:
            await self.stopped.wait()
        finally:
            sweeper.cancel()

    async def _sweep(self):
        """Closes connections that have not sent a whole request for IDLE_LIMIT seconds:
        the library itself only times out a connection after a request."""
        while True:
            await asyncio.sleep(IDLE_LIMIT / 6)
            try:
                self._close_idle(time.monotonic())
            except Exception as err:  # the sweep must outlive anything one connection does
                guard.log(f"closing idle connections failed: {err!r}")

    def _close_idle(self, now):
        server = self.runner.server
        alive = set()
        for handler in list(server.connections if server else ()):
            # The library's own counters: requests read on the connection, and the one being
            # answered (None between requests and while a request's head is still arriving).
            alive.add(id(handler))
            count = getattr(handler, "_request_count", 0)
            since, seen_count = self._seen.get(id(handler), (now, count))
            if seen_count != count or getattr(handler, "_current_request", None) is not None:
                since = now  # a request arrived, or one is being answered
            self._seen[id(handler)] = (since, count)
            if now - since > IDLE_LIMIT:
                handler.force_close()  # closes its transport
        for key in set(self._seen) - alive:
            del self._seen[key]

    def close(self):
        if self.loop.is_closed():
            return
        try:
            self.loop.run_until_complete(self.runner.cleanup())
        finally:
            self.station.jobs.shutdown()
            self.loop.close()

