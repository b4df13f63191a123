"""The station's side of a shared library: one thread that reaches the server, sends
the outbox in order, listens for the catalog's notifications and brings what other
stations did into the station's own database, where the console reads it."""

import json
import os
import select
import socket
import sys
import threading

from . import outbox, report, search_index, shared, shared_schema, volumes

LOCAL_FACTS = shared.FACTS
SETTING_ADDRESS = "shared_library"
SETTING_PASSFILE = "shared_library_passfile"
SETTING_REVISION = "shared_revision"
RECEIVE_BATCH = 1000  # rows of each table read at a time
TIDY_AFTER = 5000  # rows received at once after which the full-text index is tidied


class Sharing:
    """Started with the service and again whenever the shared library's settings
    change; `status()` is what the console says about it."""

    def __init__(self, store, feed, data_dir=None):
        self.store = store
        self.feed = feed
        self.data_dir = data_dir  # where the station keeps its copies of reports
        self._thread = None
        self._stop = threading.Event()
        self._state = ("off", "")
        self._lock = threading.Lock()

    # -- control ------------------------------------------------------------
    def start(self):
        self.stop()
        address = self.store.setting(SETTING_ADDRESS, "")
        if not address:
            self._set("off", "")
            return
        try:
            params = shared.check_address(address, self.store.setting(SETTING_PASSFILE, ""))
        except shared.SettingError as err:
            self._set("unusable", str(err))
            return
        self._stop = threading.Event()
        self._set("connecting", f"Reaching the shared library {describe(params)}…")
        self._thread = threading.Thread(target=self._run, args=(params, self._stop), name="library-sync",
                                        daemon=True)
        self._thread.start()

    def stop(self):
        if self._thread is not None:
            self._stop.set()
            self._thread.join(timeout=10)
            self._thread = None

    def status(self):
        with self._lock:
            state, text = self._state
        if state == "off":
            return {"state": "off", "text": "", "waiting": 0}
        waiting = outbox.waiting(self.store.connection())
        if state == "unreachable" and waiting:
            text += f" {waiting} record{'s' * (waiting != 1)} wait on this station and go when it can be reached."
        return {"state": state, "text": text, "waiting": waiting}

    def _set(self, state, text):
        with self._lock:
            moved = self._state[0] != state
            self._state = (state, text)
        if moved:
            self.feed.bump()  # the pages waiting for changes say so at once

    # -- the thread ---------------------------------------------------------
    def _run(self, params, stop):
        import psycopg
        where = describe(params)
        while not stop.is_set():
            work = listen = None
            try:
                work = psycopg.connect(**params, connect_timeout=shared.CONNECT_TIMEOUT, autocommit=True)
                listen = psycopg.connect(**params, connect_timeout=shared.CONNECT_TIMEOUT, autocommit=True)
                shared.prepare_catalog(work)
                listen.execute(f"LISTEN {shared.CHANNEL}")
                self._set("connected", f"Shared library {where}: connected.")
                self._receive(work)
                while not stop.is_set():
                    self._send(work)
                    ready, _, _ = select.select([listen.fileno()], [], [], 0.2)
                    if ready:
                        listen.pgconn.consume_input()
                        heard = False
                        while listen.pgconn.notifies() is not None:
                            heard = True
                        if heard:
                            self._receive(work)
            except (psycopg.Error, OSError) as err:
                self._set("unreachable", f"The shared library {where} cannot be reached ({reason(err)}).")
                stop.wait(shared.RETRY_AFTER)
            except shared.SettingError as err:
                self._set("unusable", str(err))
                stop.wait(shared.RETRY_AFTER * 10)
            except Exception as err:  # noqa: BLE001 - the thread must outlive any one fault
                sys.stderr.write(f"shared library: {type(err).__name__}: {err}\n")
                self._set("unreachable", f"The shared library {where} cannot be used now ({type(err).__name__}).")
                stop.wait(shared.RETRY_AFTER * 5)
            finally:
                for conn in (work, listen):
                    if conn is not None:
                        try:
                            conn.close()
                        except Exception:  # noqa: BLE001 - closing a broken connection
                            pass

    def _send(self, work):
        conn = self.store.connection()
        station = self.store.setting("station_id")
        while True:
            records = conn.execute("SELECT seq, kind, uid, payload FROM outbox ORDER BY seq LIMIT ?",
                                   (shared.BATCH,)).fetchall()
            if not records:
                return
            sender = f"{station}/{self.store.setting(outbox.EPOCH, '')}"
            shared.send(work, station, sender, socket.gethostname(), [tuple(r) for r in records], self._read_clip,
                        self._read_record)
            with self.store.transaction() as local:
                local.execute("DELETE FROM outbox WHERE seq <= ?", (records[-1]["seq"],))

    def _read_clip(self, uid):
        conn = self.store.connection()
        row = conn.execute("SELECT * FROM clips WHERE uid = ?", (uid,)).fetchone()
        if row is None:
            return None
        copies = conn.execute("SELECT path, state, checked_at FROM copies WHERE clip_id = ? ORDER BY path",
                              (row["id"],)).fetchall()
        return dict(row), [tuple(c) for c in copies]

    def _read_record(self, kind, uid):
        """An offload, delivery or report of this station as the catalog keeps it."""
        station, _, number = uid.rpartition("-")
        if station != self.store.setting("station_id") or not number.isdigit():
            return None
        if kind == "offload":
            return offload_record(self.store.connection(), station, uid, int(number))
        if kind == "delivery":
            return delivery_record(self.store.connection(), station, uid, int(number))
        found = report.shared_text(self.data_dir, int(number)) if self.data_dir else None
        return {"offload_uid": uid, "station": station, **found} if found else None

    def read_catalog(self, fn, *args):
        """fn(connection, *args) on the shared library, on a connection of its own;
        raises SettingError when the station has not joined one or it cannot be
        reached."""
        address = self.store.setting(SETTING_ADDRESS, "")
        if not address:
            raise shared.SettingError("This station has not joined a shared library.")
        params = shared.check_address(address, self.store.setting(SETTING_PASSFILE, ""))
        import psycopg
        try:
            with psycopg.connect(**params, connect_timeout=shared.CONNECT_TIMEOUT, autocommit=True) as conn:
                return fn(conn, *args)
        except psycopg.Error as err:
            raise shared.SettingError(f"The shared library {describe(params)} cannot be reached ({reason(err)}).") \
                from None

    def _receive(self, work):
        """Brings every change after the last one seen into the station's database."""
        station = self.store.setting("station_id")
        changed = False
        received = 0
        while True:
            after = int(self.store.setting(SETTING_REVISION, "0"))
            limit = RECEIVE_BATCH
            clips, copies, history = shared.changes_after(work, after, limit)
            full = [rows[-1]["revision"] for rows in (clips, copies, history) if len(rows) == limit]
            everything = clips + copies + history
            if not everything:
                break
            upto = min(full) if full else max(r["revision"] for r in everything)
            with self.store.transaction() as conn:
                for row in clips:
                    if row["revision"] <= upto:
                        apply_clip(conn, row, station)
                for row in copies:
                    if row["revision"] <= upto and row["station"] != station:
                        if not apply_copy(conn, row):
                            # Its clip changed again later, beyond this batch: it comes first.
                            clip = shared.clip_row(work, row["clip_uid"])
                            if clip is not None:
                                apply_clip(conn, clip, station)
                                apply_copy(conn, row)
                for row in history:
                    if row["revision"] <= upto:
                        apply_history(conn, row)
                conn.execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE "
                             "SET value = excluded.value", (SETTING_REVISION, str(upto)))
            changed = True
            received += len(everything)
            if not full:
                break
        if changed:
            self.feed.bump()
        if received >= TIDY_AFTER:
            search_index.tidy_in_background(self.store)


def offload_record(conn, station, uid, offload_id):
    row = conn.execute("SELECT * FROM offloads WHERE id = ?", (offload_id,)).fetchone()
    if row is None:
        return None
    facts = json.loads(row["facts"] or "{}")
    formats = [row["hash_format"]] + [f for f in json.loads(row["extra_formats"] or "[]") if f != row["hash_format"]]
    counts = {(r["position"], r["state"]): r["n"] for r in conn.execute(
        "SELECT position, state, COUNT(*) AS n FROM offload_copies WHERE offload_id = ? GROUP BY position, state",
        (offload_id,))}
    destinations = []
    for d in conn.execute("SELECT * FROM offload_destinations WHERE offload_id = ? ORDER BY position", (offload_id,)):
        verified, failed = counts.get((d["position"], "verified"), 0), counts.get((d["position"], "failed"), 0)
        if d["state"] != "ok":
            outcome = d["message"]
        elif row["files_total"] and verified == row["files_total"]:
            outcome = f"All {verified} files verified."
        else:
            outcome = f"{verified} of {row['files_total']} files verified" + (f"; {failed} failed." if failed else ".")
        # The volume by its name as mounted, and its UUID where the system gave one.
        destinations.append({"root": d["root"], "folder": d["folder"], "mount_point": d["mount_point"],
                             "volume": os.path.basename(d["mount_point"].rstrip("/")) or d["mount_point"],
                             "volume_uuid": volumes.uuid_of(d["fs_id"]), "state": d["state"],
                             "verified": verified, "failed": failed, "outcome": outcome})
    skipped = conn.execute("SELECT COUNT(*) FROM offload_skipped WHERE offload_id = ?", (offload_id,)).fetchone()[0]
    return {"uid": uid, "station": station, "card": row["source_name"], "source_path": row["source_path"],
            "project": facts.get("project", ""), "state": row["state"], "message": row["message"],
            "hash_formats": formats, "started_at": row["started_at"], "finished_at": row["finished_at"],
            "files_total": row["files_total"], "bytes_total": row["bytes_total"], "files_done": row["files_done"],
            "bytes_done": row["bytes_done"], "files_failed": row["files_failed"], "skipped": skipped,
            "destinations": destinations}


def delivery_record(conn, station, uid, delivery_id):
    row = conn.execute("SELECT * FROM deliveries WHERE id = ?", (delivery_id,)).fetchone()
    if row is None:
        return None
    clips = [{"uid": r["uid"], "state": r["state"], "out_path": r["out_path"]} for r in conn.execute(
        "SELECT c.uid, i.state, i.out_path FROM delivery_items i JOIN clips c ON c.id = i.clip_id "
        "WHERE i.delivery_id = ? ORDER BY c.id", (delivery_id,))]
    return {"uid": uid, "station": station, "preset": row["preset"], "out_dir": row["out_dir"], "state": row["state"],
            "created_at": row["created_at"], "finished_at": row["finished_at"], "clips": clips}


def reason(err):
    """The first line of what the server or the system said (its kind where it said
    nothing), short enough for the status line."""
    text = str(err).strip()
    return (text.splitlines()[0] if text else type(err).__name__)[:160]


def describe(params):
    host = params.get("host") or "this machine"
    if host.startswith("/"):
        host = "this machine"
    return f"“{params.get('dbname', '')}” on {host}"


def apply_clip(conn, row, station):
    marks = shared_schema.MARK_COLUMNS
    local = conn.execute("SELECT id, marked_by, marked_at FROM clips WHERE uid = ?", (row["uid"],)).fetchone()
    if local is None:
        # Its previews are made on the station that offloaded it, from copies there.
        cols = ["uid", "station", *LOCAL_FACTS, *marks, "marked_by", "marked_at"]
        conn.execute(f"INSERT INTO clips ({', '.join(cols)}, media_state, media_message) "
                     f"VALUES ({', '.join('?' * len(cols))}, 'ready', ?)",
                     [*(row[c] if row[c] is not None or c not in ("marked_by", "marked_at") else "" for c in cols),
                      "Offloaded on another station; its previews are there."])
        return
    if row["station"] != station:
        conn.execute(f"UPDATE clips SET {', '.join(f'{c} = ?' for c in LOCAL_FACTS)} WHERE id = ?",
                     [*(row[c] for c in LOCAL_FACTS), local["id"]])
    if row["marked_by"] and (row["marked_at"], row["marked_by"]) > (local["marked_at"], local["marked_by"]):
        conn.execute(f"UPDATE clips SET {', '.join(f'{c} = ?' for c in marks)}, marked_by = ?, marked_at = ? "
                     "WHERE id = ?", [*(row[c] for c in marks), row["marked_by"], row["marked_at"], local["id"]])


def apply_copy(conn, row):
    """Whether the copy's clip is there to take it."""
    clip = conn.execute("SELECT id FROM clips WHERE uid = ?", (row["clip_uid"],)).fetchone()
    if clip is not None:
        conn.execute("INSERT INTO copies (clip_id, path, state, checked_at) VALUES (?, ?, ?, ?) "
                     "ON CONFLICT (clip_id, path) DO UPDATE SET state = excluded.state, checked_at = excluded.checked_at",
                     (clip["id"], row["path"], row["state"], row["checked_at"]))
    return clip is not None


def apply_history(conn, row):
    cols = ["clip_uid", "station", *shared_schema.MARK_COLUMNS, "marked_at", "replaced_by"]
    conn.execute(f"INSERT INTO mark_history ({', '.join(cols)}) VALUES ({', '.join('?' * len(cols))}) "
                 "ON CONFLICT DO NOTHING", [row[c] for c in cols])


def history(store, uid):
    """The marks a later change replaced, newest first."""
    return [dict(r) for r in store.query(
        "SELECT station, mark_in, mark_out, rating, pick, note, marked_at, replaced_by FROM mark_history "
        "WHERE clip_uid = ? ORDER BY marked_at DESC", (uid,))]
