#!/usr/bin/env python3
"""Quenmar's local console service.

Serves the operator console ("/"), the Settings ("/setup") and Help ("/help")
pages and the console's API over HTTP on 127.0.0.1 only, and does the footage
work: verified offloads with hash lists, probes and previews, review marks,
deliveries, clip maps and the library, recorded in a SQLite database.

    serve.py --port N --db PATH

When the native shell starts the service it sets VORLANE_READY_FILE and
VORLANE_READY_TOKEN, and VORLANE_CONSOLE_SECRET: the secret that every request
must carry in the "console_secret" cookie, which only the shell's own web view
holds. Without a secret the service refuses every request. Once the database has been proved and the listening socket
is up, the token is written into that file (nothing before or after it), which
tells the shell that the console can be shown. A database that cannot serve ends
the service with status 1 and the reason on standard error, before any token.
Run by hand without the ready variables, the service simply serves.

It runs on the system's Python 3 with its HTTP library (aiohttp). The parts live in
the `station` package beside this file.
"""

import argparse
import faulthandler
import os
import signal
import sys
import time

# `pages` is reachable from here for tools that wrap this script (the startup benchmark).
from station import APP_NAME, files, pages, search_index, server, store, workflows  # noqa: F401
from station.context import Station


def announce_ready():
    """Writes the launch token into the ready file, if the shell asked for one.

    The file is written whole (temporary name, renamed over the final name), so a
    reader sees either no file or the whole token, never a part of it."""
    path = os.environ.get("VORLANE_READY_FILE")
    token = os.environ.get("VORLANE_READY_TOKEN")
    if path is None or token is None:
        return
    files.write_whole(path, token, mode=0o600)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=f"{APP_NAME} local console service")
    parser.add_argument("--port", type=int, required=True, help="loopback port to listen on")
    parser.add_argument("--db", required=True, help="path of the station database")
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args(argv)
    if not 0 < args.port < 65536:
        parser.error("--port must be between 1 and 65535")
    return args


# The station's log beside startup-error.txt, where a support person looks: the
# service says here why it could not start, the shell when it stopped or started
# again. Lines are appended whole, each with its time and its writer.
STATION_LOG = "station.log"


def log_station(data_dir, message):
    line = f"{time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())} service: {message}\n"
    try:
        fd = os.open(os.path.join(data_dir, STATION_LOG),
                     os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK, 0o644)
    except OSError:
        return
    try:
        os.write(fd, line.encode("utf-8", "replace"))
    except OSError:
        pass
    finally:
        os.close(fd)


def fail(message, data_dir=None):
    sys.stderr.write(f"{APP_NAME} console service: {message}\n")
    if data_dir:
        log_station(data_dir, message)
    return 1


def main(argv=None):
    # `kill -USR1` writes every thread's stack to the log: a service that stopped
    # answering can be looked into without stopping it.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    args = parse_args(argv)
    db_path = os.path.abspath(args.db)
    data_dir = os.environ.get("VORLANE_DATA_DIR") or os.path.dirname(db_path)
    station = Station(
        port=args.port,
        db_path=db_path,
        data_dir=data_dir,
        config_dir=os.environ.get("VORLANE_CONFIG_DIR") or os.path.join(data_dir, "config"),
        # Not passed on to the tools the service runs.
        secret=os.environ.pop("VORLANE_CONSOLE_SECRET", None) or None,
    )
    if station.secret is None:
        sys.stderr.write(f"{APP_NAME} console service: no VORLANE_CONSOLE_SECRET given; every request "
                         "will be refused\n")

    # The database is proved whole (and migrated) before anything is announced, so
    # that a damaged file is a failed start the shell can report, not a console
    # whose every page fails.
    try:
        store.refuse_empty_beside_backups(db_path, os.path.join(data_dir, "backups"))
        store.prove_database(db_path)
        workflows.recover_after_restart(station)
        station.sharing.start()
        search_index.fill_in_background(station.store)
    except store.StoreError as err:
        return fail(str(err), data_dir)
    except (OSError, store.sqlite3.Error) as err:
        return fail(f"cannot open the database {db_path}: {err}", data_dir)

    console = server.Console(station, verbose=args.verbose)
    try:
        console.start()
    except OSError as err:
        return fail(f"cannot listen on {server.LISTEN_HOST}:{args.port}: {err}", data_dir)

    # The socket is bound and listening from here on: connections queue in the
    # backlog until the loop runs, so announcing now is truthful.
    try:
        announce_ready()
    except OSError as err:
        console.close()
        return fail(f"cannot write the ready file: {err}", data_dir)

    console.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
