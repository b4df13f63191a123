"""The station database: one SQLite file in WAL mode, proved before the service
announces itself, brought up to the current schema in one transaction per step.

Every request thread and job worker gets its own connection (thread-local); every
change runs inside `transaction()`.
"""

import contextlib
import os
import sqlite3
import threading
import time
from dataclasses import dataclass

SCHEMA_VERSION = 2
BUSY_TIMEOUT_MS = 5000

# Each step takes the schema from version N-1 to N. Step 1 is the layout that the
# first releases created; step 2 adds offloads, copies, marks and deliveries.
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
}


class StoreError(Exception):
    """The database cannot be used; the text says why, in one sentence."""


@dataclass
class Store:
    path: str

    def __post_init__(self):
        self._local = threading.local()

    def connection(self):
        conn = getattr(self._local, "conn", None)
        if conn is None:
            conn = open_connection(self.path)
            self._local.conn = conn
        return conn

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
    """Writes a consistent copy of the live database to `target` (temporary name,
    then renamed into place)."""
    folder = os.path.dirname(os.path.abspath(target))
    os.makedirs(folder, exist_ok=True)
    partial = os.path.join(folder, f".{os.path.basename(target)}.partial")
    with contextlib.suppress(FileNotFoundError):
        os.unlink(partial)
    dest = sqlite3.connect(partial)
    try:
        store.connection().backup(dest)
    finally:
        dest.close()
    os.replace(partial, target)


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
    migrate(store.connection(), store.one("PRAGMA user_version")[0])


def utc_now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
