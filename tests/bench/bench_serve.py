#!/usr/bin/env python3
"""Runs the real console service with a few time marks, for the startup benchmark.

Installed as pipeline/serve.py of a benchmark bundle, beside the real service renamed to
console_service.py. It appends one JSON line per mark to the file named by QUENMAR_BENCH_LOG,
each with its CLOCK_MONOTONIC time: "started" (this script runs), "token_written" (the
service has announced readiness), "request" (every request the service answers, with its
path). The console page gets one extra script that requests /__bench/loaded at its load event.
The service itself is not changed otherwise.
"""

import importlib.util
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path

_lock = threading.Lock()


def mark(kind, **fields):
    path = os.environ.get("QUENMAR_BENCH_LOG")
    if not path:
        return
    line = json.dumps({"kind": kind, "time": time.monotonic(), **fields})
    with _lock, open(path, "a", encoding="utf-8") as out:
        out.write(line + "\n")


mark("started")

_log_request = BaseHTTPRequestHandler.log_request


def log_request(self, code="-", size="-"):
    mark("request", path=self.path, status=str(code))
    return _log_request(self, code, size)


BaseHTTPRequestHandler.log_request = log_request

HERE = Path(__file__).resolve().parent
found = importlib.util.spec_from_file_location("console_service", HERE / "console_service.py")
service = importlib.util.module_from_spec(found)
found.loader.exec_module(service)

BEACON = "<script>addEventListener('load',function(){fetch('/__bench/loaded')})</script>"

# Every page is built by one function: in the service's page module when it has one,
# else in the service script itself.
pages = getattr(service, "pages", service)
if hasattr(pages, "document"):
    _document = pages.document

    def document(*args, **kwargs):
        return _document(*args, **kwargs).replace("</body>", BEACON + "</body>", 1)

    pages.document = document

# A service on the event-driven server marks each answer as it is sent.
server = getattr(service, "server", None)
if server is not None and hasattr(server, "build_app"):
    _build_app = server.build_app

    def build_app(*args, **kwargs):
        app = _build_app(*args, **kwargs)

        async def mark_answer(request, response):
            mark("request", path=request.path_qs, status=str(response.status))

        app.on_response_prepare.append(mark_answer)
        return app

    server.build_app = build_app

if hasattr(service, "announce_ready"):
    _announce_ready = service.announce_ready

    def announce_ready():
        _announce_ready()
        mark("token_written")

    service.announce_ready = announce_ready

sys.exit(service.main(sys.argv[1:]))
