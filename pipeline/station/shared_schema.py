"""The shared library's tables, defined once and written out for either store: the
PostgreSQL catalog that several stations share, and in a station's own SQLite file
the history of marks it received from it (see `outbox.STEP`).

A clip, an offload and a delivery are known everywhere by their `uid` (the station
that made them, and their number there); a report by its offload's. Every row says
which station made it. `revision` is the catalog's change
counter: a station asks for what changed after the last revision it has seen."""

# Column types: one word each, written per store.
TYPES = {
    "text": {"sqlite": "TEXT", "postgresql": "TEXT"},
    "int": {"sqlite": "INTEGER", "postgresql": "BIGINT"},
    "real": {"sqlite": "REAL", "postgresql": "DOUBLE PRECISION"},
    "serial": {"sqlite": "INTEGER PRIMARY KEY", "postgresql": "BIGSERIAL PRIMARY KEY"},
    "json": {"sqlite": "TEXT", "postgresql": "JSONB"},
}

MARK_COLUMNS = ("mark_in", "mark_out", "rating", "pick", "note")

# Each step: (table, [(column, type, constraint)], [table constraints]) in order.
STEPS = {
    1: [
        ("stations", [("id", "text", "PRIMARY KEY"), ("name", "text", "NOT NULL DEFAULT ''"),
                      ("joined_at", "text", "NOT NULL")], []),
        ("library_clips", [
            ("uid", "text", "PRIMARY KEY"), ("station", "text", "NOT NULL"), ("name", "text", "NOT NULL"),
            ("rel_path", "text", "NOT NULL DEFAULT ''"), ("source_path", "text", "NOT NULL DEFAULT ''"),
            ("source_name", "text", "NOT NULL DEFAULT ''"), ("kind", "text", "NOT NULL DEFAULT 'video'"),
            ("size", "int", "NOT NULL DEFAULT 0"), ("hash_format", "text", ""), ("hash", "text", ""),
            ("reel", "text", ""), ("camera", "text", ""), ("codec", "text", ""), ("width", "int", ""),
            ("height", "int", ""), ("frame_rate", "text", ""), ("duration", "real", ""),
            ("timecode_in", "text", ""), ("audio_channels", "int", ""), ("frame_count", "int", ""),
            ("reel_source", "text", ""), ("look", "text", ""), ("project", "text", "NOT NULL DEFAULT ''"),
            ("added_at", "text", "NOT NULL"),
            ("mark_in", "int", ""), ("mark_out", "int", ""), ("rating", "int", "NOT NULL DEFAULT 0"),
            ("pick", "text", "NOT NULL DEFAULT 'none'"), ("note", "text", "NOT NULL DEFAULT ''"),
            ("marked_by", "text", ""), ("marked_at", "text", ""), ("revision", "int", "NOT NULL DEFAULT 0"),
        ], []),
        ("library_copies", [
            ("clip_uid", "text", "NOT NULL"), ("path", "text", "NOT NULL"), ("station", "text", "NOT NULL"),
            ("state", "text", "NOT NULL DEFAULT 'ok'"), ("checked_at", "text", "NOT NULL"),
            ("revision", "int", "NOT NULL DEFAULT 0"),
        ], ["PRIMARY KEY (clip_uid, path)"]),
        # Marks that a later change replaced, kept with who made them and when.
        ("mark_history", [
            ("id", "serial", ""), ("clip_uid", "text", "NOT NULL"), ("station", "text", "NOT NULL"),
            ("mark_in", "int", ""), ("mark_out", "int", ""), ("rating", "int", "NOT NULL DEFAULT 0"),
            ("pick", "text", "NOT NULL DEFAULT 'none'"), ("note", "text", "NOT NULL DEFAULT ''"),
            ("marked_at", "text", "NOT NULL"), ("replaced_by", "text", "NOT NULL DEFAULT ''"),
            ("revision", "int", "NOT NULL DEFAULT 0"),
        ], ["UNIQUE (clip_uid, station, marked_at)"]),
        # What each station has sent, by its outbox (a new one on each join or restore)
        # and its number there: a record sent twice counts once.
        ("received", [("sender", "text", "NOT NULL"), ("seq", "int", "NOT NULL")], ["PRIMARY KEY (sender, seq)"]),
    ],
    # Every station's offloads, deliveries and reports, as they were when last sent.
    2: [
        # An offload: its card, what it found and proved, and for each destination
        # (`destinations`, in order) its root, volume, state and outcome.
        ("library_offloads", [
            ("uid", "text", "PRIMARY KEY"), ("station", "text", "NOT NULL"), ("card", "text", "NOT NULL"),
            ("source_path", "text", "NOT NULL"), ("project", "text", "NOT NULL DEFAULT ''"),
            ("state", "text", "NOT NULL"), ("message", "text", "NOT NULL DEFAULT ''"),
            ("hash_formats", "json", "NOT NULL"), ("started_at", "text", "NOT NULL"), ("finished_at", "text", ""),
            ("files_total", "int", "NOT NULL DEFAULT 0"), ("bytes_total", "int", "NOT NULL DEFAULT 0"),
            ("files_done", "int", "NOT NULL DEFAULT 0"), ("bytes_done", "int", "NOT NULL DEFAULT 0"),
            ("files_failed", "int", "NOT NULL DEFAULT 0"), ("skipped", "int", "NOT NULL DEFAULT 0"),
            ("destinations", "json", "NOT NULL"), ("revision", "int", "NOT NULL DEFAULT 0"),
        ], []),
        # A delivery: its preset and folder, and its clips by uid with each one's state.
        ("library_deliveries", [
            ("uid", "text", "PRIMARY KEY"), ("station", "text", "NOT NULL"), ("preset", "text", "NOT NULL"),
            ("out_dir", "text", "NOT NULL"), ("state", "text", "NOT NULL"), ("created_at", "text", "NOT NULL"),
            ("finished_at", "text", ""), ("clips", "json", "NOT NULL"), ("revision", "int", "NOT NULL DEFAULT 0"),
        ], []),
        # An offload's report as last written: its table and its page (without the
        # clips' pictures, which stay in the station's and the destinations' copies).
        ("library_reports", [
            ("offload_uid", "text", "PRIMARY KEY"), ("station", "text", "NOT NULL"),
            ("written_at", "text", "NOT NULL"), ("csv", "text", "NOT NULL"), ("html", "text", "NOT NULL"),
            ("revision", "int", "NOT NULL DEFAULT 0"),
        ], []),
    ],
}
VERSION = max(STEPS)
INDEXES = {
    1: [("library_clips", "revision"), ("library_copies", "revision"), ("mark_history", "revision"),
        ("mark_history", "clip_uid")],
    2: [("library_offloads", "revision"), ("library_offloads", "station"), ("library_deliveries", "revision"),
        ("library_reports", "revision")],
}


def statements(step, dialect):
    """The statements of one step, written for 'sqlite' or 'postgresql'."""
    out = []
    for table, columns, constraints in STEPS[step]:
        parts = [" ".join(filter(None, (name, TYPES[kind][dialect], extra))) for name, kind, extra in columns]
        out.append(f"CREATE TABLE IF NOT EXISTS {table} ({', '.join(parts + constraints)})")
    for table, column in INDEXES.get(step, []):
        out.append(f"CREATE INDEX IF NOT EXISTS {table}_{column} ON {table} ({column})")
    return out


def columns(table):
    return [name for step in sorted(STEPS) for t, cols, _ in STEPS[step] if t == table for name, _k, _e in cols]


def json_columns(table):
    return {name for step in STEPS.values() for t, cols, _ in step if t == table for name, kind, _e in cols
            if kind == "json"}
