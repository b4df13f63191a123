"""A library shared by several stations on a PostgreSQL server.

Each station keeps working on its own database; one thread per station carries its
outbox to the shared catalog in order and brings back what the other stations have
added or marked. Its offloads, deliveries and reports go to the catalog too, where
any station can read them (they are not copied into the other stations' databases).
The server tells every station at once when something changed (a notification on
`library_changed`), so a new clip or mark reaches the other stations' pages within
moments, without asking the server over and over.

When the server cannot be reached, nothing stops: offloads, checks and marks are
recorded on the station, their records wait in the outbox and go when it is reached
again. Each record is sent with its station's number for it; the catalog keeps the
numbers it has received, so a record sent twice (the answer lost on the way back)
counts once.

Two stations marking one clip: the later change wins; the earlier is kept in the
clip's history with who made it and when."""

import asyncio
import json
import os
import stat
import threading

from . import outbox, shared_schema

CHANNEL = "library_changed"
CONNECT_TIMEOUT = 3  # seconds
RETRY_AFTER = 1.0  # seconds between attempts to reach the server
BATCH = 1000  # outbox records sent in one transaction
FACTS = [c for c in shared_schema.columns("library_clips")
         if c not in ("uid", "station", "revision", "marked_by", "marked_at", *shared_schema.MARK_COLUMNS)]
# One writer at a time, so revisions become visible in the order they were given.
WRITE_LOCK = 7_201_517


class SettingError(ValueError):
    """The address or the password file cannot be used; the text says why."""


def check_address(address, passfile):
    """Refuses an address that carries a password, or a password file that others
    can read. Returns the connection keywords."""
    try:
        import psycopg.conninfo
    except ImportError:
        raise SettingError("The PostgreSQL client of this system (python3-psycopg) is not installed.") from None
    try:
        params = psycopg.conninfo.conninfo_to_dict(address)
    except psycopg.ProgrammingError as err:
        raise SettingError(f"The shared library's address cannot be read: {str(err).splitlines()[0]}") from None
    if "password" in params:
        raise SettingError("Keep the password in a password file, not in the address.")
    if passfile:
        try:
            st = os.stat(passfile)
        except OSError:
            raise SettingError(f"The password file {passfile} cannot be read.") from None
        if not stat.S_ISREG(st.st_mode) or st.st_mode & 0o077 or st.st_uid != os.getuid():
            raise SettingError(f"The password file {passfile} must be yours and readable by you only (chmod 600).")
        params["passfile"] = passfile
    return params


class ChangeFeed:
    """A counter of changes the station received, which the console's pages wait on."""

    def __init__(self):
        self.revision = 0
        self._waiters = []
        self._lock = threading.Lock()

    def bump(self):
        with self._lock:
            self.revision += 1
            waiters, self._waiters = self._waiters, []
        for loop, future in waiters:
            loop.call_soon_threadsafe(lambda f=future: f.done() or f.set_result(None))

    async def wait(self, since, timeout):
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        with self._lock:
            if self.revision != since:
                return self.revision
            self._waiters.append((loop, future))
        try:
            await asyncio.wait_for(future, timeout)
        except asyncio.TimeoutError:
            pass
        return self.revision


# -- the catalog's side ---------------------------------------------------------

def prepare_catalog(conn):
    """Brings the catalog's schema up, one writer at a time."""
    with conn.transaction():
        conn.execute("SELECT pg_advisory_xact_lock(%s)", (WRITE_LOCK,))
        conn.execute("CREATE TABLE IF NOT EXISTS catalog_schema (version INTEGER NOT NULL)")
        conn.execute("CREATE SEQUENCE IF NOT EXISTS library_revision")
        row = conn.execute("SELECT version FROM catalog_schema").fetchone()
        version = row[0] if row else 0
        if version > shared_schema.VERSION:
            raise SettingError(f"The shared library has schema version {version}, newer than this station's.")
        for step in range(version + 1, shared_schema.VERSION + 1):
            for statement in shared_schema.statements(step, "postgresql"):
                conn.execute(statement)
        if row is None:
            conn.execute("INSERT INTO catalog_schema VALUES (%s)", (shared_schema.VERSION,))
        else:
            conn.execute("UPDATE catalog_schema SET version = %s", (shared_schema.VERSION,))


# The catalog's table for each kind of record read whole at send time, and its key.
RECORD_TABLES = {"offload": ("library_offloads", "uid"), "delivery": ("library_deliveries", "uid"),
                 "report": ("library_reports", "offload_uid")}


def send(conn, station, sender, name, records, read_clip, read_record=None):
    """Sends outbox records (seq, kind, uid, payload) in one transaction; those the
    catalog already has are skipped. The clips' facts and copies go first, in
    batches, then the marks one by one in their order, then the offloads,
    deliveries and reports as they are now (`read_record(kind, uid)`, None for one
    that is gone), in the order of their first record."""
    with conn.transaction():
        conn.execute("SELECT pg_advisory_xact_lock(%s)", (WRITE_LOCK,))
        conn.execute("INSERT INTO stations (id, name, joined_at) VALUES (%s, %s, %s) ON CONFLICT (id) DO UPDATE "
                     "SET name = excluded.name", (station, name, outbox.now()))
        fresh = {r[0] for r in conn.execute(
            "INSERT INTO received (sender, seq) SELECT %s, unnest(%s::bigint[]) ON CONFLICT DO NOTHING RETURNING seq",
            (sender, [r[0] for r in records])).fetchall()}
        records = [r for r in records if r[0] in fresh]
        clips = [read_clip(uid) for uid in dict.fromkeys(r[2] for r in records if r[1] == "clip")]
        _send_clips(conn, [c for c in clips if c is not None])
        for _seq, kind, uid, payload in records:
            if kind == "marks":
                _send_marks(conn, station, uid, json.loads(payload))
        for kind, uid in dict.fromkeys((r[1], r[2]) for r in records if r[1] in RECORD_TABLES):
            row = read_record(kind, uid) if read_record is not None else None
            if row is not None:
                _send_row(conn, *RECORD_TABLES[kind], row)
        conn.execute(f"NOTIFY {CHANNEL}")


def _send_row(conn, table, key, row):
    """Puts a record in the catalog as it is now, with the next revision."""
    from psycopg.types.json import Jsonb
    json_cols = shared_schema.json_columns(table)
    cols = [c for c in shared_schema.columns(table) if c != "revision"]
    values = [Jsonb(row[c]) if c in json_cols else row[c] for c in cols]
    conn.execute(f"INSERT INTO {table} ({', '.join(cols)}, revision) VALUES ({', '.join(['%s'] * len(cols))}, "
                 f"nextval('library_revision')) ON CONFLICT ({key}) DO UPDATE SET "
                 + ", ".join(f"{c} = excluded.{c}" for c in cols if c != key) + ", revision = excluded.revision",
                 values)


def _send_clips(conn, clips):
    cols = ["uid", "station", *FACTS]
    with conn.cursor() as cur:
        cur.executemany(
            f"INSERT INTO library_clips ({', '.join(cols)}, revision) VALUES ({', '.join(['%s'] * len(cols))}, "
            "nextval('library_revision')) ON CONFLICT (uid) DO UPDATE SET "
            + ", ".join(f"{c} = excluded.{c}" for c in FACTS) + ", revision = excluded.revision",
            [[row[c] for c in cols] for row, _copies in clips])
        cur.executemany(
            "INSERT INTO library_copies (clip_uid, path, station, state, checked_at, revision) "
            "VALUES (%s, %s, %s, %s, %s, nextval('library_revision')) ON CONFLICT (clip_uid, path) DO UPDATE "
            "SET state = excluded.state, checked_at = excluded.checked_at, revision = excluded.revision "
            "WHERE (library_copies.state, library_copies.checked_at) IS DISTINCT FROM "
            "(excluded.state, excluded.checked_at)",
            [(row["uid"], path, row["station"], state, checked_at)
             for row, copies in clips for path, state, checked_at in copies])


def _send_marks(conn, station, uid, marks):
    """The later of this change and the clip's current marks wins; the earlier goes
    into the clip's history."""
    cols = shared_schema.MARK_COLUMNS
    current = conn.execute(f"SELECT {', '.join(cols)}, marked_by, marked_at FROM library_clips WHERE uid = %s "
                           "FOR UPDATE", (uid,)).fetchone()
    incoming = (marks["marked_at"], station)
    if current is not None and current[-2] and (current[-1], current[-2]) == incoming:
        return
    if current is None or not current[-2] or incoming > (current[-1], current[-2]):
        if current is not None and current[-2]:
            _keep(conn, uid, current[-2], dict(zip(cols, current)), current[-1], replaced_by=station)
        conn.execute(f"UPDATE library_clips SET {', '.join(f'{c} = %s' for c in cols)}, marked_by = %s, "
                     "marked_at = %s, revision = nextval('library_revision') WHERE uid = %s",
                     [*(marks[c] for c in cols), station, marks["marked_at"], uid])
    else:
        _keep(conn, uid, station, marks, marks["marked_at"], replaced_by=current[-2])


def _keep(conn, uid, station, marks, marked_at, replaced_by):
    cols = shared_schema.MARK_COLUMNS
    conn.execute(f"INSERT INTO mark_history (clip_uid, station, {', '.join(cols)}, marked_at, replaced_by, revision) "
                 f"VALUES (%s, %s, {', '.join(['%s'] * len(cols))}, %s, %s, nextval('library_revision')) "
                 "ON CONFLICT DO NOTHING", [uid, station, *(marks[c] for c in cols), marked_at, replaced_by])


def clip_row(conn, uid):
    cur = conn.execute("SELECT * FROM library_clips WHERE uid = %s", (uid,))
    row = cur.fetchone()
    return dict(zip([d.name for d in cur.description], row)) if row is not None else None


def changes_after(conn, revision, limit=1000):
    """What changed in the catalog after `revision`: clips, copies and replaced marks,
    read in one snapshot (a clip and its copies, written together, are seen together)."""
    def rows(table):
        cur = conn.execute(f"SELECT * FROM {table} WHERE revision > %s ORDER BY revision LIMIT %s",
                           (revision, limit))
        names = [d.name for d in cur.description]
        return [dict(zip(names, r)) for r in cur.fetchall()]
    with conn.transaction():
        conn.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY")
        return rows("library_clips"), rows("library_copies"), rows("mark_history")


def offloads(conn, limit=200, station=None):
    """Every station's latest offloads (or one station's), newest first, each with
    whether its report is in the catalog."""
    cur = conn.execute(
        "SELECT o.*, s.name AS station_name, r.written_at AS report_written_at FROM library_offloads o "
        "LEFT JOIN stations s ON s.id = o.station LEFT JOIN library_reports r ON r.offload_uid = o.uid "
        "WHERE %(station)s::text IS NULL OR o.station = %(station)s "
        "ORDER BY o.started_at DESC, o.uid LIMIT %(limit)s", {"station": station, "limit": limit})
    names = [d.name for d in cur.description]
    return [dict(zip(names, r)) for r in cur.fetchall()]


def report_text(conn, offload_uid, kind):
    """The report of an offload made on any station, as 'csv' or 'html'; None when
    the catalog has none."""
    if kind not in ("csv", "html"):
        raise ValueError(f"not a report kind: {kind}")
    row = conn.execute(f"SELECT {kind} FROM library_reports WHERE offload_uid = %s", (offload_uid,)).fetchone()
    return row[0] if row else None
