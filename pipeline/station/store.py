"""The station database: one SQLite file in WAL mode, proved before the service
announces itself, brought up to the current schema in one transaction per step.

Every worker thread gets its own connection (thread-local); every change runs inside
`transaction()`. All SQL of the service outside the offload engine lives here.
"""

import contextlib
import json
import os
import sqlite3
import threading
import time
from dataclasses import dataclass

from . import files, library, outbox, search_index

BUSY_TIMEOUT_MS = 5000
CACHE_KIB = 8192  # page cache per connection, so the service's memory stays bounded

# A clip's frame rate as a number, from FFprobe's "24000/1001" (25 where none is known).
_CLIP_RATE = ("COALESCE(NULLIF(CASE WHEN instr(frame_rate, '/') > 0 "
              "THEN CAST(substr(frame_rate, 1, instr(frame_rate, '/') - 1) AS REAL) "
              "/ NULLIF(CAST(substr(frame_rate, instr(frame_rate, '/') + 1) AS REAL), 0) "
              "ELSE CAST(frame_rate AS REAL) END, 0), 25)")


def card_change_steps():
    """Triggers that move a card's number in `card_changes` on every change to its
    offloads, their files, copies and destinations that whether it is safe to format
    depends on: what was worked out from the old records is then known to be old."""
    bump = ("INSERT INTO card_changes (source_name, version) SELECT source_name, 1 FROM offloads "
            "WHERE id = {row}.offload_id ON CONFLICT (source_name) DO UPDATE SET version = version + 1;")
    bump_card = ("INSERT INTO card_changes (source_name, version) VALUES ({row}.source_name, 1) "
                 "ON CONFLICT (source_name) DO UPDATE SET version = version + 1;")
    watched = {"offload_copies": "state, hash, rel_path, position, offload_id",
               "offload_files": "hash, rel_path, offload_id",
               "offload_destinations": "device, fs_id, root, position, offload_id",
               "offloads": "source_name, files_total"}
    steps = []
    for table, columns in watched.items():
        body = bump_card if table == "offloads" else bump
        for event, rows in (("INSERT", ("NEW",)), (f"UPDATE OF {columns}", ("OLD", "NEW")), ("DELETE", ("OLD",))):
            name = f"{table}_{event.split()[0].lower()}_card_change"
            steps.append(f"CREATE TRIGGER {name} AFTER {event} ON {table} BEGIN "
                         + " ".join(body.format(row=row) for row in rows) + " END")
    return steps


# Each step takes the schema from version N-1 to N. Step 1 is the layout that the
# first releases created; step 2 adds offloads, copies, marks and deliveries; step 3
# gives every destination of an offload its volume, its state and its own record of
# each file, and lets a copy wait for its hash list ('copied'); step 4 turns the marks
# from seconds into frame numbers (the out-point now names the last frame of the marked
# range, as editors mark it); step 5 gives clips the project they were offloaded for and
# the Library its full-text index and the indexes its filters and sorts use; step 6 names
# each clip for a shared library, with the station that made it and who marked it last,
# and adds the outbox and the marks' history; step 7 keeps what an offload's report
# tells beyond its copies; step 8 lets the outbox carry offloads, deliveries and
# reports, and gives a delivery the time it ended; step 9 gives each of the Library's
# orders an index that holds what its filters read; step 10 lets whether a card is safe
# to format be found quickly and kept while it holds.
MIGRATIONS = {
    1: [
        """CREATE TABLE IF NOT EXISTS clips (
            id          INTEGER PRIMARY KEY,
            name        TEXT NOT NULL,
            source_path TEXT NOT NULL UNIQUE,
            reel        TEXT,
            timecode_in TEXT,
            status      TEXT NOT NULL DEFAULT 'ingested'
                        CHECK (status IN ('ingested', 'reviewed', 'selected', 'delivered')),
            added_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
        )""",
        """CREATE TABLE IF NOT EXISTS settings (
            key   TEXT PRIMARY KEY,
            value TEXT NOT NULL
        )""",
    ],
    2: [
        """CREATE TABLE offloads (
            id           INTEGER PRIMARY KEY,
            source_path  TEXT NOT NULL,
            source_name  TEXT NOT NULL,
            hash_format  TEXT NOT NULL,
            state        TEXT NOT NULL DEFAULT 'running'
                         CHECK (state IN ('running', 'done', 'failed', 'cancelled', 'interrupted')),
            message      TEXT NOT NULL DEFAULT '',
            files_total  INTEGER NOT NULL DEFAULT 0,
            bytes_total  INTEGER NOT NULL DEFAULT 0,
            files_done   INTEGER NOT NULL DEFAULT 0,
            bytes_done   INTEGER NOT NULL DEFAULT 0,
            files_failed INTEGER NOT NULL DEFAULT 0,
            started_at   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
            finished_at  TEXT
        )""",
        """CREATE TABLE offload_destinations (
            offload_id INTEGER NOT NULL REFERENCES offloads(id) ON DELETE CASCADE,
            position   INTEGER NOT NULL,
            root       TEXT NOT NULL,
            PRIMARY KEY (offload_id, position)
        )""",
        """CREATE TABLE offload_files (
            offload_id INTEGER NOT NULL REFERENCES offloads(id) ON DELETE CASCADE,
            rel_path   TEXT NOT NULL,
            size       INTEGER NOT NULL,
            mtime_ns   INTEGER NOT NULL,
            hash       TEXT,
            state      TEXT NOT NULL DEFAULT 'pending'
                       CHECK (state IN ('pending', 'verified', 'failed')),
            message    TEXT NOT NULL DEFAULT '',
            PRIMARY KEY (offload_id, rel_path)
        )""",
        "ALTER TABLE clips RENAME TO clips_v1",
        """CREATE TABLE clips (
            id             INTEGER PRIMARY KEY,
            offload_id     INTEGER REFERENCES offloads(id),
            name           TEXT NOT NULL,
            rel_path       TEXT NOT NULL DEFAULT '',
            source_path    TEXT NOT NULL,
            source_name    TEXT NOT NULL DEFAULT '',
            kind           TEXT NOT NULL DEFAULT 'video' CHECK (kind IN ('video', 'audio', 'still')),
            size           INTEGER NOT NULL DEFAULT 0,
            hash_format    TEXT,
            hash           TEXT,
            reel           TEXT,
            camera         TEXT,
            codec          TEXT,
            width          INTEGER,
            height         INTEGER,
            frame_rate     TEXT,
            duration       REAL,
            timecode_in    TEXT,
            audio_channels INTEGER,
            metadata       TEXT NOT NULL DEFAULT '{}',
            media_state    TEXT NOT NULL DEFAULT 'pending'
                           CHECK (media_state IN ('pending', 'ready', 'failed')),
            media_message  TEXT NOT NULL DEFAULT '',
            has_thumbnail  INTEGER NOT NULL DEFAULT 0,
            has_proxy      INTEGER NOT NULL DEFAULT 0,
            mark_in        REAL,
            mark_out       REAL,
            rating         INTEGER NOT NULL DEFAULT 0 CHECK (rating BETWEEN 0 AND 5),
            pick           TEXT NOT NULL DEFAULT 'none' CHECK (pick IN ('none', 'select', 'reject')),
            note           TEXT NOT NULL DEFAULT '',
            delivered      INTEGER NOT NULL DEFAULT 0,
            added_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
            UNIQUE (offload_id, rel_path)
        )""",
        """INSERT INTO clips (id, name, source_path, rel_path, reel, timecode_in, pick, delivered, added_at)
           SELECT id, name, source_path, name, reel, timecode_in,
                  CASE status WHEN 'selected' THEN 'select' ELSE 'none' END,
                  status = 'delivered', added_at
           FROM clips_v1""",
        "DROP TABLE clips_v1",
        """CREATE TABLE copies (
            clip_id    INTEGER NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
            path       TEXT NOT NULL,
            state      TEXT NOT NULL DEFAULT 'ok' CHECK (state IN ('ok', 'missing', 'mismatch', 'unreadable')),
            checked_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
            PRIMARY KEY (clip_id, path)
        )""",
        """CREATE TABLE deliveries (
            id          INTEGER PRIMARY KEY,
            preset      TEXT NOT NULL,
            out_dir     TEXT NOT NULL,
            state       TEXT NOT NULL DEFAULT 'running'
                        CHECK (state IN ('running', 'done', 'failed', 'cancelled', 'interrupted')),
            created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
        )""",
        """CREATE TABLE delivery_items (
            delivery_id INTEGER NOT NULL REFERENCES deliveries(id) ON DELETE CASCADE,
            clip_id     INTEGER NOT NULL REFERENCES clips(id),
            out_path    TEXT,
            state       TEXT NOT NULL DEFAULT 'pending'
                        CHECK (state IN ('pending', 'done', 'failed', 'cancelled')),
            message     TEXT NOT NULL DEFAULT '',
            PRIMARY KEY (delivery_id, clip_id)
        )""",
        "CREATE INDEX clips_added ON clips(added_at)",
        "CREATE INDEX clips_offload ON clips(offload_id)",
    ],
    3: [
        "ALTER TABLE offload_destinations ADD COLUMN folder TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE offload_destinations ADD COLUMN device INTEGER",
        "ALTER TABLE offload_destinations ADD COLUMN mount_point TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE offload_destinations ADD COLUMN fs_id TEXT NOT NULL DEFAULT ''",
        """ALTER TABLE offload_destinations ADD COLUMN state TEXT NOT NULL DEFAULT 'ok'
           CHECK (state IN ('ok', 'gone', 'no_history'))""",
        "ALTER TABLE offload_destinations ADD COLUMN message TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE offloads ADD COLUMN extra_formats TEXT NOT NULL DEFAULT '[]'",
        "ALTER TABLE offloads ADD COLUMN cascade INTEGER NOT NULL DEFAULT 0",
        """CREATE TABLE offload_copies (
            offload_id INTEGER NOT NULL REFERENCES offloads(id) ON DELETE CASCADE,
            position   INTEGER NOT NULL,
            rel_path   TEXT NOT NULL,
            state      TEXT NOT NULL CHECK (state IN ('copied', 'verified', 'failed')),
            hash       TEXT,
            message    TEXT NOT NULL DEFAULT '',
            PRIMARY KEY (offload_id, position, rel_path)
        )""",
        # Copies made before this step were all recorded in a hash list.
        """INSERT INTO offload_copies (offload_id, position, rel_path, state, hash)
           SELECT f.offload_id, d.position, f.rel_path, 'verified', f.hash
           FROM offload_files f JOIN offload_destinations d ON d.offload_id = f.offload_id
           WHERE f.state = 'verified'""",
    ],
    4: [
        # The frame a mark in seconds fell in, at the clip's rate (25 where none is known);
        # the old out-point was where the range ended, so the last marked frame is one before.
        "ALTER TABLE clips ADD COLUMN mark_in_frame INTEGER",
        "ALTER TABLE clips ADD COLUMN mark_out_frame INTEGER",
        f"UPDATE clips SET mark_in_frame = CAST(mark_in * {_CLIP_RATE} + 0.001 AS INTEGER) WHERE mark_in IS NOT NULL",
        f"UPDATE clips SET mark_out_frame = MAX(CAST(mark_out * {_CLIP_RATE} + 0.001 AS INTEGER) - 1, "
        "COALESCE(mark_in_frame, 0)) WHERE mark_out IS NOT NULL",
        "ALTER TABLE clips DROP COLUMN mark_in",
        "ALTER TABLE clips DROP COLUMN mark_out",
        "ALTER TABLE clips RENAME COLUMN mark_in_frame TO mark_in",
        "ALTER TABLE clips RENAME COLUMN mark_out_frame TO mark_out",
        # Where the reel name came from: the file or its sidecar ('metadata'), or the
        # card's name ('card'); NULL until the clip is probed.
        "ALTER TABLE clips ADD COLUMN reel_source TEXT",
        # The .cube file of the clip's look, chosen when it is probed.
        "ALTER TABLE clips ADD COLUMN look TEXT",
        # How many frames the clip has, as probed.
        "ALTER TABLE clips ADD COLUMN frame_count INTEGER",
        f"UPDATE clips SET frame_count = CAST(duration * {_CLIP_RATE} + 0.5 AS INTEGER) "
        "WHERE duration IS NOT NULL AND frame_rate IS NOT NULL",
    ],
    5: search_index.STEP,
    6: outbox.STEP,
    # Step 7: what an offload's report tells beyond its copies (the card's volume and
    # camera, who and where), the items it left out and why, and the offloads the
    # operator has archived off Ingest.
    7: [
        "ALTER TABLE offloads ADD COLUMN facts TEXT NOT NULL DEFAULT '{}'",
        "ALTER TABLE offloads ADD COLUMN archived INTEGER NOT NULL DEFAULT 0",
        """CREATE TABLE offload_skipped (
            offload_id INTEGER NOT NULL REFERENCES offloads(id) ON DELETE CASCADE,
            rel_path   TEXT NOT NULL,
            reason     TEXT NOT NULL,
            PRIMARY KEY (offload_id, rel_path)
        )""",
    ],
    8: outbox.RECORDS_STEP,
    # Step 9: an index for each of the Library's orders that holds what its filters read.
    9: search_index.ORDER_STEP,
    # Step 10: whether a card is safe to format, found quickly and kept while it holds: a
    # file's copies found by path and hash (one look-up per file instead of a pass over
    # all the card's copies), a card's offloads by its name, and a number per card that
    # every change to what decides it moves on (see `card_change_steps`).
    10: ["CREATE INDEX offload_copies_by_file ON offload_copies(rel_path, hash)",
         "CREATE INDEX offloads_by_card ON offloads(source_name)",
         """CREATE TABLE card_changes (
             source_name TEXT PRIMARY KEY,
             version     INTEGER NOT NULL
         )""",
         *card_change_steps()],
}
SCHEMA_VERSION = max(MIGRATIONS)


class StoreError(Exception):
    """The database cannot be used; the text says why, in one sentence."""


@dataclass
class Store:
    path: str

    def __post_init__(self):
        self._local = threading.local()
        self._reader = None
        self._reader_kept = {}
        self._reader_lock = threading.Lock()
        # What the station works out from its records and keeps while they stay the same;
        # each entry carries what it was worked out from, and is checked against it.
        self.memo = {}

    def connection(self):
        conn = getattr(self._local, "conn", None)
        if conn is None:
            conn = open_connection(self.path)
            self._local.conn = conn
        return conn

    @contextlib.contextmanager
    def reader(self):
        """The one connection the Library's pages are read on, a page at a time, with
        what the Library keeps there between its queries (what a search gathered in
        the connection's temporary tables, and for which library version): so the
        next page finds it whichever worker thread asks, and one page cache is warm."""
        with self._reader_lock:
            if self._reader is None:
                self._reader = open_connection(self.path)
            yield self._reader, self._reader_kept

    def query(self, sql, params=()):
        return self.connection().execute(sql, params).fetchall()

    def one(self, sql, params=()):
        rows = self.query(sql, params)
        return rows[0] if rows else None

    @contextlib.contextmanager
    def transaction(self):
        """BEGIN IMMEDIATE … COMMIT; rolled back if the block raises."""
        conn = self.connection()
        conn.execute("BEGIN IMMEDIATE")
        try:
            yield conn
        except BaseException:
            conn.execute("ROLLBACK")
            raise
        conn.execute("COMMIT")

    def setting(self, key, default=None):
        row = self.one("SELECT value FROM settings WHERE key = ?", (key,))
        return row["value"] if row else default

    def set_settings(self, values):
        with self.transaction() as conn:
            for key, value in values.items():
                conn.execute(
                    "INSERT INTO settings (key, value) VALUES (?, ?) "
                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                    (key, value),
                )


def open_connection(path):
    # Autocommit mode: transactions are opened explicitly by transaction().
    conn = sqlite3.connect(path, timeout=BUSY_TIMEOUT_MS / 1000, isolation_level=None, check_same_thread=False)
    conn.row_factory = sqlite3.Row
    conn.execute(f"PRAGMA busy_timeout = {BUSY_TIMEOUT_MS}")
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("PRAGMA synchronous = NORMAL")
    conn.execute(f"PRAGMA cache_size = -{CACHE_KIB}")
    return conn


def refuse_empty_beside_backups(path, backup_dir):
    """Raises StoreError when the database file exists but holds nothing while the
    station has kept backups: starting afresh would hide every record the backups
    hold. The text names the newest backup to restore."""
    try:
        if not os.path.isfile(path) or os.path.getsize(path) != 0:
            return
        names = sorted((n for n in os.listdir(backup_dir) if n.endswith(".db") and not n.startswith(".")),
                       reverse=True)
    except FileNotFoundError:
        return
    if names:
        raise StoreError(
            f"the database {path} is empty although the station keeps backups; "
            f"restore the newest, {os.path.join(backup_dir, names[0])}, in its place"
        )


def prove_database(path):
    """Opens or creates the database, proves it whole and brings its schema up.

    Raises StoreError with the reason when the file cannot serve: not a database,
    damaged anywhere (the whole file is checked, not only its first page), or
    written by a newer version of the service."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    try:
        conn = open_connection(path)
    except sqlite3.Error as err:
        raise StoreError(f"the database {path} cannot be used: {err}") from err
    try:
        try:
            problems = [row[0] for row in conn.execute("PRAGMA integrity_check")]
        except sqlite3.DatabaseError as err:
            raise StoreError(f"the database {path} is damaged: {err}") from err
        if problems != ["ok"]:
            raise StoreError(f"the database {path} is damaged: {'; '.join(problems[:3])}")
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        if version > SCHEMA_VERSION:
            raise StoreError(
                f"the database {path} has schema version {version}, newer than this service "
                f"understands ({SCHEMA_VERSION})"
            )
        mode = conn.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        if mode.lower() != "wal":
            raise StoreError(f"the database {path} cannot use write-ahead logging (mode {mode})")
        migrate(conn, version)
        # Statistics for the planner where they are missing or stale, on a sample.
        conn.execute("PRAGMA analysis_limit = 1000")
        conn.execute("PRAGMA optimize = 0x10002")
    except sqlite3.Error as err:
        raise StoreError(f"the database {path} cannot be prepared: {err}") from err
    finally:
        conn.close()


def migrate(conn, version):
    """Runs each missing step in its own transaction together with the version bump,
    so a failed step leaves the database exactly at the previous version."""
    # Foreign keys must be off while tables are rebuilt; the pragma is a no-op inside
    # a transaction, hence here.
    conn.execute("PRAGMA foreign_keys = OFF")
    try:
        for step in range(version + 1, SCHEMA_VERSION + 1):
            conn.execute("BEGIN IMMEDIATE")
            try:
                for statement in MIGRATIONS[step]:
                    conn.execute(statement)
                conn.execute(f"PRAGMA user_version = {step}")
                broken = conn.execute("PRAGMA foreign_key_check").fetchall()
                if broken:
                    raise StoreError(f"schema step {step} left {len(broken)} broken references")
            except BaseException:
                conn.execute("ROLLBACK")
                raise
            conn.execute("COMMIT")
    finally:
        conn.execute("PRAGMA foreign_keys = ON")


def backup_to(store, target):
    """Writes a consistent copy of the live database to `target`, whole."""
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    with files.replacing(target) as partial:
        dest = sqlite3.connect(partial)
        try:
            store.connection().backup(dest)
        finally:
            dest.close()


def restore_from(store, source):
    """Replaces the live database's content with a backup, after proving the backup
    whole; the result is brought up to the current schema."""
    try:
        probe = sqlite3.connect(f"file:{source}?mode=ro", uri=True)
        try:
            problems = [row[0] for row in probe.execute("PRAGMA integrity_check")]
            version = probe.execute("PRAGMA user_version").fetchone()[0]
        finally:
            probe.close()
    except sqlite3.DatabaseError as err:
        raise StoreError(f"the backup {os.path.basename(source)} is not a usable database: {err}") from err
    if problems != ["ok"]:
        raise StoreError(f"the backup {os.path.basename(source)} is damaged")
    if version > SCHEMA_VERSION:
        raise StoreError(f"the backup {os.path.basename(source)} comes from a newer version")
    src = sqlite3.connect(source)
    try:
        src.backup(store.connection())
    finally:
        src.close()
    with store.reader() as (_conn, kept):
        kept.clear()
    store.memo.clear()
    migrate(store.connection(), store.one("PRAGMA user_version")[0])


def utc_now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def is_disk_full(err):
    """Whether a database error means the drive under it is full."""
    return isinstance(err, sqlite3.Error) and (
        getattr(err, "sqlite_errorcode", None) == sqlite3.SQLITE_FULL or "disk is full" in str(err))


# ---------------------------------------------------------------------------
# Records the console reads and changes

CLIP_CHANGES = ("mark_in", "mark_out", "rating", "pick", "note")
FILTER_COLUMNS = library.FILTER_COLUMNS


def clip_record(store, clip_id):
    row = store.one("SELECT * FROM clips WHERE id = ?", (clip_id,))
    return library.records_of(store.connection(), [row])[0] if row is not None else None


def change_clip(store, clip_id, values):
    if not values:
        return
    if not set(values) <= set(CLIP_CHANGES):
        raise ValueError(f"not a clip change: {sorted(set(values) - set(CLIP_CHANGES))}")
    with store.transaction() as conn:
        conn.execute("UPDATE clips SET " + ", ".join(f"{k} = ?" for k in values) + " WHERE id = ?",
                     (*values.values(), clip_id))
        outbox.marks_changed(conn, clip_id)


def distinct_values(store, column):
    if column not in FILTER_COLUMNS:
        raise ValueError(f"not a filter column: {column}")
    # From each value to the next one in the column's index: a seek per value, however
    # many clips share it.
    return [r[0] for r in store.query(
        f"WITH RECURSIVE v(x) AS (SELECT MIN({column}) FROM clips WHERE {column} > '' UNION ALL "
        f"SELECT (SELECT MIN({column}) FROM clips WHERE {column} > v.x) FROM v WHERE v.x IS NOT NULL) "
        "SELECT x FROM v WHERE x IS NOT NULL")]


def clip_count(store):
    return store.one("SELECT COUNT(*) AS n FROM clips")["n"]


def pick_counts(store):
    return {r["pick"]: r["n"] for r in store.query("SELECT pick, COUNT(*) AS n FROM clips GROUP BY pick")}


def recent_offload_ids(store, count=20, archived=False):
    """The latest offloads, running and failed ones first; archived ones only when asked."""
    return [r["id"] for r in store.query(
        "SELECT id FROM offloads WHERE archived <= ? ORDER BY state = 'running' DESC, "
        "state IN ('failed', 'interrupted') DESC, id DESC LIMIT ?", (int(archived), count))]


def offload_source_name(store, offload_id):
    row = store.one("SELECT source_name FROM offloads WHERE id = ?", (offload_id,))
    return row["source_name"] if row else None


def clip_basics(store, clip_id):
    return store.one("SELECT name, kind, offload_id, source_name, look, "
                     "station = (SELECT value FROM settings WHERE key = 'station_id') AS own FROM clips WHERE id = ?",
                     (clip_id,))


def verified_copy_paths(store, clip_id):
    return [r["path"] for r in store.query("SELECT path FROM copies WHERE clip_id = ? AND state = 'ok'", (clip_id,))]


def record_probe(store, clip_id, info, fields, sidecars, reel, reel_source, look, message):
    """What a probe found: FFprobe's `info`, the camera `fields` from tags and
    sidecars, the sidecars' names, the reel with where it came from, and the look."""
    metadata = {"format": info["format"], "tags": info["tags"], "camera": fields, "sidecars": sidecars}
    with store.transaction() as conn:
        conn.execute(
            "UPDATE clips SET codec = ?, width = ?, height = ?, frame_rate = ?, duration = ?, frame_count = ?, "
            "timecode_in = ?, audio_channels = ?, camera = ?, reel = ?, reel_source = ?, look = ?, metadata = ?, "
            "media_message = ? WHERE id = ?",
            (info["codec"], info["width"], info["height"], info["frame_rate"], info["duration"],
             info["frame_count"], info["timecode"], info["audio_channels"], fields.get("camera"), reel, reel_source,
             look, json.dumps(metadata), message, clip_id))
        outbox.clip_changed(conn, clip_id)


def card_reel_of(store, offload_id):
    """The reel already given to clips of this offload from their card's name."""
    row = store.one("SELECT reel FROM clips WHERE offload_id = ? AND reel_source = 'card' LIMIT 1", (offload_id,))
    return row["reel"] if row else None


def reel_used_elsewhere(store, reel, offload_id):
    """Whether a clip of another offload already has this reel from its metadata or card."""
    return store.one("SELECT 1 FROM clips WHERE reel = ? AND reel_source IS NOT NULL AND offload_id IS NOT ?",
                     (reel, offload_id)) is not None


def clip_preview_facts(store, clip_id):
    return store.one("SELECT width, duration FROM clips WHERE id = ?", (clip_id,))


def record_preview(store, clip_id, thumbnail=False, proxy=False):
    with store.transaction() as conn:
        if thumbnail:
            conn.execute("UPDATE clips SET has_thumbnail = 1 WHERE id = ?", (clip_id,))
        if proxy:
            conn.execute("UPDATE clips SET has_proxy = 1 WHERE id = ?", (clip_id,))


def set_media_state(store, clip_id, state, message):
    with store.transaction() as conn:
        conn.execute("UPDATE clips SET media_state = ?, media_message = ? WHERE id = ?", (state, message, clip_id))


def clips_awaiting_media(store):
    return [r["id"] for r in store.query(
        "SELECT id FROM clips WHERE media_state = 'pending' AND offload_id IS NOT NULL")]


def create_delivery(store, preset_key, out_dir, clip_ids):
    with store.transaction() as conn:
        delivery_id = conn.execute("INSERT INTO deliveries (preset, out_dir) VALUES (?, ?)",
                                   (preset_key, out_dir)).lastrowid
        conn.executemany("INSERT INTO delivery_items (delivery_id, clip_id) VALUES (?, ?)",
                         [(delivery_id, cid) for cid in clip_ids])
        outbox.delivery_changed(conn, delivery_id)
    return delivery_id


def set_delivery_item(store, delivery_id, clip_id, state, message="", out_path=None):
    with store.transaction() as conn:
        conn.execute("UPDATE delivery_items SET state = ?, message = ?, out_path = COALESCE(?, out_path) "
                     "WHERE delivery_id = ? AND clip_id = ?", (state, message, out_path, delivery_id, clip_id))


def mark_delivered(store, clip_id):
    with store.transaction() as conn:
        conn.execute("UPDATE clips SET delivered = 1 WHERE id = ?", (clip_id,))


def finish_delivery(store, delivery_id, state):
    with store.transaction() as conn:
        conn.execute("UPDATE deliveries SET state = ?, finished_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
                     "WHERE id = ?", (state, delivery_id))
        outbox.delivery_changed(conn, delivery_id)


def unfinished_delivery_outputs(store):
    """Output paths of renders that were under way when the service last stopped."""
    return [r["out_path"] for r in store.query(
        "SELECT i.out_path FROM delivery_items i JOIN deliveries d ON d.id = i.delivery_id "
        "WHERE d.state = 'running' AND i.state = 'pending' AND i.out_path IS NOT NULL")]


def close_unfinished_deliveries(store):
    with store.transaction() as conn:
        conn.execute("UPDATE delivery_items SET state = 'cancelled', message = 'The service stopped during the render.' "
                     "WHERE state = 'pending' AND delivery_id IN (SELECT id FROM deliveries WHERE state = 'running')")
        running = [r[0] for r in conn.execute("SELECT id FROM deliveries WHERE state = 'running' ORDER BY id")]
        conn.execute("UPDATE deliveries SET state = 'interrupted' WHERE state = 'running'")
        for delivery_id in running:
            outbox.delivery_changed(conn, delivery_id)


# ---------------------------------------------------------------------------
# Offloads: their destinations, each copy on each destination, and the clips and
# copies a written hash list makes count


def busy_roots(store):
    """Roots that a running offload writes to."""
    return {r["root"] for r in store.query(
        "SELECT d.root FROM offload_destinations d JOIN offloads o ON o.id = d.offload_id WHERE o.state = 'running'")}


def create_offload(store, source, source_name, hash_format, extra_formats_json, cascade, destinations):
    """Records a new offload; `destinations` are (root, folder, device, mount point,
    file-system id) in order. Returns its id."""
    with store.transaction() as conn:
        offload_id = conn.execute(
            "INSERT INTO offloads (source_path, source_name, hash_format, extra_formats, cascade) "
            "VALUES (?, ?, ?, ?, ?)",
            (source, source_name, hash_format, extra_formats_json, int(cascade))).lastrowid
        for position, (root, folder, device, mount_point, fs_id) in enumerate(destinations):
            conn.execute("INSERT INTO offload_destinations (offload_id, position, root, folder, device, mount_point, "
                         "fs_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         (offload_id, position, root, folder, device, mount_point, fs_id))
        outbox.offload_changed(conn, offload_id)
    return offload_id


def reopen_offload(store, offload_id, resumable):
    """Marks a stopped offload running again; returns the state it had (None when
    there is no such offload), changing nothing unless that state is `resumable`."""
    with store.transaction() as conn:
        row = conn.execute("SELECT state FROM offloads WHERE id = ?", (offload_id,)).fetchone()
        if row is not None and row["state"] in resumable:
            conn.execute("UPDATE offloads SET state = 'running', message = '', finished_at = NULL WHERE id = ?",
                         (offload_id,))
            outbox.offload_changed(conn, offload_id)
    return row["state"] if row is not None else None


def interrupt_running_offloads(store, message):
    with store.transaction() as conn:
        running = [r[0] for r in conn.execute("SELECT id FROM offloads WHERE state = 'running' ORDER BY id")]
        conn.execute("UPDATE offloads SET state = 'interrupted', message = ? WHERE state = 'running'", (message,))
        for offload_id in running:
            outbox.offload_changed(conn, offload_id)


def offload_row(store, offload_id):
    return store.one("SELECT * FROM offloads WHERE id = ?", (offload_id,))


def offload_destination_rows(store, offload_id):
    return store.query("SELECT * FROM offload_destinations WHERE offload_id = ? ORDER BY position", (offload_id,))


def save_destination(store, offload_id, position, state, message, device, mount_point, fs_id):
    with store.transaction() as conn:
        conn.execute("UPDATE offload_destinations SET state = ?, message = ?, device = ?, mount_point = ?, fs_id = ? "
                     "WHERE offload_id = ? AND position = ?",
                     (state, message, device, mount_point, fs_id, offload_id, position))


def record_scan(store, offload_id, files):
    """The files found on the source: (relative path, size, modification time in ns)."""
    with store.transaction() as conn:
        for rel_path, size, mtime_ns in files:
            conn.execute("INSERT INTO offload_files (offload_id, rel_path, size, mtime_ns) VALUES (?, ?, ?, ?) "
                         "ON CONFLICT (offload_id, rel_path) DO NOTHING", (offload_id, rel_path, size, mtime_ns))
        conn.execute("UPDATE offloads SET files_total = ?, bytes_total = ? WHERE id = ?",
                     (len(files), sum(f[1] for f in files), offload_id))
        outbox.offload_changed(conn, offload_id)


def offload_copies(store, offload_id):
    """{(position, rel_path): row} of the copies an offload has made or tried."""
    return {(r["position"], r["rel_path"]): r for r in store.query(
        "SELECT position, rel_path, state, hash, message FROM offload_copies WHERE offload_id = ?", (offload_id,))}


def record_copy(store, offload_id, position, rel_path, state, digest, message=""):
    with store.transaction() as conn:
        if digest:
            conn.execute("UPDATE offload_files SET hash = ? WHERE offload_id = ? AND rel_path = ?",
                         (digest, offload_id, rel_path))
        conn.execute("INSERT INTO offload_copies (offload_id, position, rel_path, state, hash, message) "
                     "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (offload_id, position, rel_path) DO UPDATE SET "
                     "state = excluded.state, hash = excluded.hash, message = excluded.message",
                     (offload_id, position, rel_path, state, digest, message))


def record_history_written(store, offload, position, listed):
    """The copies a generation written on one destination records become verified
    there; a media file becomes (or stays) a clip with its copy there. `listed` are
    (rel_path, size, hash, final path, kind or None, name, reel). Returns the ids of
    the clips whose previews are still to be made.

    A clip is one row however many offloads brought it: the same card, path and hash
    are the same clip, with its marks, rating and notes."""
    clip_ids = set()
    with store.transaction() as conn:
        for rel_path, size, digest, final, kind, name, reel in listed:
            conn.execute("UPDATE offload_copies SET state = 'verified', message = '' "
                         "WHERE offload_id = ? AND position = ? AND rel_path = ?", (offload["id"], position, rel_path))
            conn.execute("UPDATE offload_files SET hash = ? WHERE offload_id = ? AND rel_path = ?",
                         (digest, offload["id"], rel_path))
            if kind is None:
                continue
            same = conn.execute("SELECT id FROM clips WHERE source_name = ? AND rel_path = ? AND hash_format = ? "
                                "AND hash = ? ORDER BY id LIMIT 1",
                                (offload["source_name"], rel_path, offload["hash_format"], digest)).fetchone()
            if same is not None:
                clip_id = same["id"]
            else:
                conn.execute(
                    "INSERT INTO clips (offload_id, name, rel_path, source_path, source_name, kind, size, hash_format, "
                    "hash, reel, project) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "COALESCE((SELECT value FROM settings WHERE key = 'project_name'), '')) ON CONFLICT (offload_id, rel_path) DO UPDATE "
                    "SET hash = excluded.hash, size = excluded.size",
                    (offload["id"], name, rel_path, os.path.join(offload["source_path"], rel_path),
                     offload["source_name"], kind, size, offload["hash_format"], digest, reel))
                clip_id = conn.execute("SELECT id FROM clips WHERE offload_id = ? AND rel_path = ?",
                                       (offload["id"], rel_path)).fetchone()["id"]
            conn.execute("INSERT INTO copies (clip_id, path, state) VALUES (?, ?, 'ok') ON CONFLICT (clip_id, path) "
                         "DO UPDATE SET state = 'ok', checked_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
                         (clip_id, final))
            outbox.clip_changed(conn, clip_id)
            if conn.execute("SELECT media_state FROM clips WHERE id = ?", (clip_id,)).fetchone()[0] != "ready":
                clip_ids.add(clip_id)
    return clip_ids


def record_file_states(store, offload_id, states):
    """Each file's state over all destinations ({rel_path: state}), and the offload's
    counts of files and bytes verified everywhere."""
    with store.transaction() as conn:
        for rel_path, state in states.items():
            conn.execute("UPDATE offload_files SET state = ? WHERE offload_id = ? AND rel_path = ?",
                         (state, offload_id, rel_path))
        conn.execute("UPDATE offloads SET files_done = (SELECT COUNT(*) FROM offload_files WHERE offload_id = :id "
                     "AND state = 'verified'), bytes_done = (SELECT COALESCE(SUM(size), 0) FROM offload_files "
                     "WHERE offload_id = :id AND state = 'verified') WHERE id = :id", {"id": offload_id})


def finish_offload(store, offload_id, state, message):
    with store.transaction() as conn:
        conn.execute(
            "UPDATE offloads SET state = :state, message = :message, files_failed = (SELECT COUNT(DISTINCT rel_path) "
            "FROM offload_copies WHERE offload_id = :id AND state = 'failed'), "
            "finished_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = :id",
            {"state": state, "message": message, "id": offload_id})
        outbox.offload_changed(conn, offload_id)


def proved_volume_counts(store, offload_id):
    """For each file an offload found on its card: on how many volumes a copy of it,
    with its hash, is verified by any offload of a card of that name. A volume is
    known by its file system's UUID where one was found, else by device and id."""
    row = store.one("SELECT source_name FROM offloads WHERE id = ?", (offload_id,))
    return [r["volumes"] for r in store.query(
        "SELECT f.rel_path, COUNT(DISTINCT CASE WHEN instr(d.fs_id, '/') > 0 THEN substr(d.fs_id, instr(d.fs_id, '/')) "
        "ELSE COALESCE(d.device || ':' || d.fs_id, d.root) END) AS volumes "
        "FROM offload_files f "
        "LEFT JOIN offload_copies c ON c.rel_path = f.rel_path AND c.hash = f.hash AND c.state = 'verified' "
        "AND c.offload_id IN (SELECT id FROM offloads WHERE source_name = ?) "
        "LEFT JOIN offload_destinations d ON d.offload_id = c.offload_id AND d.position = c.position "
        "WHERE f.offload_id = ? GROUP BY f.rel_path", (row["source_name"], offload_id))]


def card_version(store, offload_id):
    """The name of an offload's card and the number its changes have reached (0 before
    the first change counted); None for no such offload."""
    row = store.one("SELECT o.source_name, COALESCE(v.version, 0) AS version FROM offloads o "
                    "LEFT JOIN card_changes v ON v.source_name = o.source_name WHERE o.id = ?", (offload_id,))
    return (row["source_name"], row["version"]) if row else None


def latest_offload_id(store, source_name):
    row = store.one("SELECT MAX(id) AS id FROM offloads WHERE source_name = ?", (source_name,))
    return row["id"] if row else None


def offload_failures(store, offload_id):
    return [dict(r) for r in store.query(
        "SELECT c.rel_path, c.message, d.folder FROM offload_copies c JOIN offload_destinations d "
        "ON d.offload_id = c.offload_id AND d.position = c.position "
        "WHERE c.offload_id = ? AND c.state = 'failed' ORDER BY c.rel_path, c.position", (offload_id,))]


def copy_state_counts(store, offload_id, skipped_message):
    """{(position, state): number of copies}, and {(position, "skipped"): number}
    of those found already there (their message is `skipped_message`)."""
    counts = {(r["position"], r["state"]): r["n"] for r in store.query(
        "SELECT position, state, COUNT(*) AS n FROM offload_copies WHERE offload_id = ? GROUP BY position, state",
        (offload_id,))}
    for r in store.query("SELECT position, COUNT(*) AS n FROM offload_copies WHERE offload_id = ? AND message = ? "
                         "GROUP BY position", (offload_id, skipped_message)):
        counts[(r["position"], "skipped")] = r["n"]
    return counts


def record_check(store, offload_id, position, outcomes):
    """The outcome of checks of copies on one destination: (rel_path, final path,
    state of the copy there, message, state of the Library copy)."""
    with store.transaction() as conn:
        for rel_path, final, state, message, copy_state in outcomes:
            conn.execute("UPDATE offload_copies SET state = ?, message = ? WHERE offload_id = ? AND position = ? "
                         "AND rel_path = ?", (state, message, offload_id, position, rel_path))
            # Only this station's clips: another station's copy may have the same path on its own drives.
            own = conn.execute("SELECT p.clip_id FROM copies p JOIN clips c ON c.id = p.clip_id WHERE p.path = ? "
                               "AND c.station = (SELECT value FROM settings WHERE key = 'station_id')",
                               (final,)).fetchall()
            for row in own:
                conn.execute("UPDATE copies SET state = ?, checked_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
                             "WHERE clip_id = ? AND path = ?", (copy_state, row[0], final))
                outbox.clip_changed(conn, row[0])
        outbox.offload_changed(conn, offload_id)


def set_copy_state(store, clip_id, path, state):
    with store.transaction() as conn:
        conn.execute("UPDATE copies SET state = ?, checked_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
                     "WHERE clip_id = ? AND path = ?", (state, clip_id, path))
        outbox.clip_changed(conn, clip_id)


def clip_check_basics(store, clip_id):
    return store.one("SELECT name, hash, hash_format, source_name, rel_path FROM clips WHERE id = ?", (clip_id,))


def copy_paths(store, clip_id):
    return [r["path"] for r in store.query("SELECT path FROM copies WHERE clip_id = ?", (clip_id,))]


def offload_ids_of_card(store, source_name, hash_format):
    return [r["id"] for r in store.query("SELECT id FROM offloads WHERE source_name = ? AND hash_format = ? "
                                         "ORDER BY id", (source_name, hash_format))]


def copies_in_state(store, offload_id, state, position=None):
    """(position, rel_path) of an offload's copies in `state`, on one destination or all."""
    sql = "SELECT position, rel_path FROM offload_copies WHERE offload_id = ? AND state = ?"
    args = [offload_id, state]
    if position is not None:
        sql += " AND position = ?"
        args.append(position)
    return [(r["position"], r["rel_path"]) for r in store.query(sql, args)]


def offload_file_hash(store, offload_id, rel_path):
    row = store.one("SELECT hash FROM offload_files WHERE offload_id = ? AND rel_path = ?", (offload_id, rel_path))
    return row["hash"] if row else None


# -- reports -------------------------------------------------------------------

def report_written(store, offload_id):
    """The station's copy of the offload's report is written (queued for a shared library)."""
    with store.transaction() as conn:
        outbox.report_written(conn, offload_id)


def set_offload_facts(store, offload_id, facts_json):
    with store.transaction() as conn:
        conn.execute("UPDATE offloads SET facts = ? WHERE id = ?", (facts_json, offload_id))


def add_offload_time(store, offload_id, seconds):
    """Adds the time one run of an offload took to its facts (resumed runs add up)."""
    with store.transaction() as conn:
        conn.execute("UPDATE offloads SET facts = json_set(facts, '$.seconds', "
                     "COALESCE(json_extract(facts, '$.seconds'), 0) + ?) WHERE id = ?", (seconds, offload_id))


def record_skipped(store, offload_id, items):
    """What a scan of the card left out: (relative path, reason)."""
    with store.transaction() as conn:
        for rel_path, reason in items:
            conn.execute("INSERT INTO offload_skipped (offload_id, rel_path, reason) VALUES (?, ?, ?) "
                         "ON CONFLICT (offload_id, rel_path) DO UPDATE SET reason = excluded.reason",
                         (offload_id, rel_path, reason))


def offload_skipped(store, offload_id):
    return [(r["rel_path"], r["reason"]) for r in store.query(
        "SELECT rel_path, reason FROM offload_skipped WHERE offload_id = ? ORDER BY rel_path", (offload_id,))]


def offload_file_rows(store, offload_id):
    return store.query("SELECT rel_path, size, hash, state FROM offload_files WHERE offload_id = ? ORDER BY rel_path",
                       (offload_id,))


def offload_copy_rows(store, offload_id):
    return store.query("SELECT position, rel_path, state, hash, message FROM offload_copies WHERE offload_id = ?",
                       (offload_id,))


def offload_clips(store, offload_id):
    """The clips of an offload's files: those it brought, and those an earlier
    offload of the same card brought with the same hash."""
    return [dict(r) for r in store.query(
        "SELECT c.* FROM offload_files f JOIN offloads o ON o.id = f.offload_id "
        "JOIN clips c ON c.source_name = o.source_name AND c.rel_path = f.rel_path "
        "AND (c.hash = f.hash OR c.offload_id = o.id) "
        "WHERE f.offload_id = ? GROUP BY f.rel_path ORDER BY f.rel_path", (offload_id,))]


def set_offloads_archived(store, offload_ids, archived=True):
    with store.transaction() as conn:
        for offload_id in offload_ids:
            conn.execute("UPDATE offloads SET archived = ? WHERE id = ? AND state != 'running'",
                         (int(archived), offload_id))
