"""What this station has to send to a shared library, kept in its own database first:
each new or changed clip and each change of marks is a numbered record in the outbox,
written in the same transaction as the change itself. The numbers are never reused,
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
        conn.execute("INSERT INTO outbox (kind, clip_uid, made_at) SELECT 'clip', uid, ? FROM clips WHERE id = ?",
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
        "INSERT INTO outbox (kind, clip_uid, payload, made_at) SELECT 'marks', uid, json_object("
        + ", ".join(f"'{c}', {c}" for c in shared_schema.MARK_COLUMNS)
        + ", 'marked_at', marked_at), ? FROM clips " + where,
        (stamp, *args))


def queue_everything(conn):
    """Queues (in a new outbox) every clip this station made, and the marks of every
    clip it has marked, so its library moves whole into the shared one."""
    stamp = now()
    station = conn.execute("SELECT value FROM settings WHERE key = 'station_id'").fetchone()[0]
    conn.execute("DELETE FROM outbox")
    conn.execute("INSERT INTO settings (key, value) VALUES (?, lower(hex(randomblob(6)))) ON CONFLICT (key) "
                 "DO UPDATE SET value = excluded.value", (EPOCH,))
    conn.execute("INSERT INTO outbox (kind, clip_uid, made_at) SELECT 'clip', uid, ? FROM clips "
                 "WHERE station = ? ORDER BY id", (stamp, station))
    _queue_marks(conn, "WHERE marked_by = ? ORDER BY id", (station,), stamp)


def waiting(conn):
    return conn.execute("SELECT COUNT(*) FROM outbox").fetchone()[0]
