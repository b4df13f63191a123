"""What this station has to send to a shared library, kept in its own database first:
each new or changed clip, each change of marks, each offload or delivery made or
changed and each report written is a numbered record in the outbox, written in the
same transaction as the change itself. The numbers are never reused,
so the shared library can tell a record it already has from a new one, and records
go out in the order they were made, whenever the shared library can be reached.

Nothing is queued while the station keeps its library to itself; joining a shared
library queues the whole library once (see `queue_everything`)."""

import time

from . import shared_schema

# The schema step that gives every clip the station that made it, its name in a shared
# library and who marked it last, and adds the outbox and the history of marks.
STEP = [
    "ALTER TABLE clips ADD COLUMN uid TEXT",
    "ALTER TABLE clips ADD COLUMN station TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE clips ADD COLUMN marked_by TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE clips ADD COLUMN marked_at TEXT NOT NULL DEFAULT ''",
    "INSERT INTO settings (key, value) VALUES ('station_id', lower(hex(randomblob(6)))) ON CONFLICT (key) DO NOTHING",
    "UPDATE clips SET station = (SELECT value FROM settings WHERE key = 'station_id'), "
    "uid = (SELECT value FROM settings WHERE key = 'station_id') || '-' || id",
    "UPDATE clips SET marked_by = station, marked_at = added_at WHERE mark_in IS NOT NULL OR mark_out IS NOT NULL "
    "OR rating != 0 OR pick != 'none' OR note != ''",
    "CREATE UNIQUE INDEX clips_uid ON clips(uid)",
    "CREATE TRIGGER clips_uid_given AFTER INSERT ON clips WHEN NEW.uid IS NULL BEGIN "
    "UPDATE clips SET station = (SELECT value FROM settings WHERE key = 'station_id'), "
    "uid = (SELECT value FROM settings WHERE key = 'station_id') || '-' || NEW.id WHERE id = NEW.id; END",
    """CREATE TABLE outbox (
        seq      INTEGER PRIMARY KEY AUTOINCREMENT,
        kind     TEXT NOT NULL CHECK (kind IN ('clip', 'marks')),
        clip_uid TEXT NOT NULL,
        payload  TEXT NOT NULL DEFAULT '{}',
        made_at  TEXT NOT NULL
    )""",
    *[s for s in shared_schema.statements(1, "sqlite") if "mark_history" in s],
]

# The schema step that lets the outbox carry offloads, deliveries and reports, and gives
# a delivery the time it ended. SQLite cannot widen a CHECK in place: the outbox is
# made again with its records and their numbers, and the number it has reached (a
# record sent is gone from the outbox, its number must still never come again).
KINDS = ("clip", "marks", "offload", "delivery", "report")
RECORDS_STEP = [
    f"""CREATE TABLE outbox_wider (
        seq      INTEGER PRIMARY KEY AUTOINCREMENT,
        kind     TEXT NOT NULL CHECK (kind IN ({', '.join(f"'{k}'" for k in KINDS)})),
        uid      TEXT NOT NULL,
        payload  TEXT NOT NULL DEFAULT '{{}}',
        made_at  TEXT NOT NULL
    )""",
    "INSERT INTO outbox_wider (seq, kind, uid, payload, made_at) SELECT seq, kind, clip_uid, payload, made_at "
    "FROM outbox ORDER BY seq",
    "DELETE FROM sqlite_sequence WHERE name = 'outbox_wider'",
    "INSERT INTO sqlite_sequence (name, seq) SELECT 'outbox_wider', MAX(seq) FROM (SELECT seq FROM sqlite_sequence "
    "WHERE name = 'outbox' UNION ALL SELECT MAX(seq) FROM outbox) HAVING MAX(seq) IS NOT NULL",
    "DROP TABLE outbox",
    "ALTER TABLE outbox_wider RENAME TO outbox",
    "ALTER TABLE deliveries ADD COLUMN finished_at TEXT",
]

JOINED = "SELECT 1 FROM settings WHERE key = 'shared_library' AND value != ''"
# Names this outbox to the shared library; a new one on each join and restore, since
# a restored database numbers its records again from where the backup stood.
EPOCH = "outbox_epoch"


def now():
    """UTC time to the millisecond; later changes compare greater."""
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % (int(t * 1000) % 1000)


def joined(conn):
    return conn.execute(JOINED).fetchone() is not None


def clip_changed(conn, clip_id):
    """A clip's facts or copies changed: the shared library gets them as they are
    when the record is sent."""
    if joined(conn):
        conn.execute("INSERT INTO outbox (kind, uid, made_at) SELECT 'clip', uid, ? FROM clips WHERE id = ?",
                     (now(), clip_id))


def marks_changed(conn, clip_id):
    """Stamps the clip's marks with this station and the time, and queues them as
    they now are."""
    stamp = now()
    conn.execute("UPDATE clips SET marked_by = (SELECT value FROM settings WHERE key = 'station_id'), "
                 "marked_at = ? WHERE id = ?", (stamp, clip_id))
    if joined(conn):
        _queue_marks(conn, "WHERE id = ?", (clip_id,), stamp)


def _queue_marks(conn, where, args, stamp):
    conn.execute(
        "INSERT INTO outbox (kind, uid, payload, made_at) SELECT 'marks', uid, json_object("
        + ", ".join(f"'{c}', {c}" for c in shared_schema.MARK_COLUMNS)
        + ", 'marked_at', marked_at), ? FROM clips " + where,
        (stamp, *args))


def _queue_own(conn, kind, table, row_id):
    if joined(conn):
        conn.execute(f"INSERT INTO outbox (kind, uid, made_at) SELECT ?, (SELECT value FROM settings WHERE "
                     f"key = 'station_id') || '-' || id, ? FROM {table} WHERE id = ?", (kind, now(), row_id))


def offload_changed(conn, offload_id):
    """An offload was made, or its state or what it proved changed: the shared
    library gets it as it is when the record is sent."""
    _queue_own(conn, "offload", "offloads", offload_id)


def delivery_changed(conn, delivery_id):
    _queue_own(conn, "delivery", "deliveries", delivery_id)


def report_written(conn, offload_id):
    """The station's copy of an offload's report was written; it is read when sent."""
    _queue_own(conn, "report", "offloads", offload_id)


def queue_everything(conn):
    """Queues (in a new outbox) every clip this station made, the marks of every
    clip it has marked, and its offloads, deliveries and reports, so its library
    moves whole into the shared one."""
    stamp = now()
    station = conn.execute("SELECT value FROM settings WHERE key = 'station_id'").fetchone()[0]
    conn.execute("DELETE FROM outbox")
    conn.execute("INSERT INTO settings (key, value) VALUES (?, lower(hex(randomblob(6)))) ON CONFLICT (key) "
                 "DO UPDATE SET value = excluded.value", (EPOCH,))
    conn.execute("INSERT INTO outbox (kind, uid, made_at) SELECT 'clip', uid, ? FROM clips "
                 "WHERE station = ? ORDER BY id", (stamp, station))
    _queue_marks(conn, "WHERE marked_by = ? ORDER BY id", (station,), stamp)
    # Every offload may have a report; one with none is passed over when sent.
    for kind, table in (("offload", "offloads"), ("delivery", "deliveries"), ("report", "offloads")):
        conn.execute(f"INSERT INTO outbox (kind, uid, made_at) SELECT ?, ? || '-' || id, ? FROM {table} ORDER BY id",
                     (kind, station, stamp))


def waiting(conn):
    return conn.execute("SELECT COUNT(*) FROM outbox").fetchone()[0]
