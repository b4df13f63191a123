"""The Library's pages of clips: the filters, one of a few orders, and a page at a time
after a key (the last row of the page before), so a season of footage is never loaded
at once. Every query here runs under a time limit."""

import base64
import contextlib
import json
import sqlite3
import time

from . import camera, search_index, timecode

PAGE = 100
MAX_PAGE = 1000
MANY = 5000  # matches of a search beyond which another order walks its own index
TIME_LIMIT = 2.0  # seconds any one Library query may take

# name: (column, direction). Rows with equal values follow in id order, the same way.
# Newest first is the order in which clips came into this library.
SORTS = {"added": ("id", "DESC"), "name": ("name", "ASC"), "rating": ("rating", "DESC")}
ORDER_INDEXES = {"name": "clips_name", "rating": "clips_rating"}
FILTER_COLUMNS = ("source_name", "camera", "codec", "kind")

CLIP_FIELDS = ("id", "name", "rel_path", "source_name", "kind", "size", "hash_format", "hash", "reel", "camera",
               "codec", "width", "height", "frame_rate", "duration", "timecode_in", "audio_channels",
               "media_state", "media_message", "has_thumbnail", "has_proxy", "mark_in", "mark_out", "rating",
               "pick", "note", "delivered", "added_at", "offload_id", "frame_count", "look", "project", "uid", "station",
               "marked_by", "marked_at")


class TooSlow(Exception):
    """A Library query ran past its time limit and was stopped."""


class BadKey(ValueError):
    """A page key that this service did not hand out."""


@contextlib.contextmanager
def time_limit(conn, seconds=TIME_LIMIT):
    """Stops any statement on `conn` that runs longer than `seconds` (TooSlow)."""
    deadline = time.monotonic() + seconds
    conn.set_progress_handler(lambda: time.monotonic() > deadline, 2000)
    try:
        yield
    except sqlite3.OperationalError as err:
        if "interrupted" in str(err):
            raise TooSlow() from None
        raise
    finally:
        conn.set_progress_handler(None, 0)


def encode_key(value, clip_id):
    return base64.urlsafe_b64encode(json.dumps([value, clip_id]).encode()).decode().rstrip("=")


def decode_key(text):
    try:
        value, clip_id = json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))
    except (ValueError, TypeError):
        raise BadKey(text) from None
    if not isinstance(clip_id, int) or isinstance(clip_id, bool) or not isinstance(value, (str, int, float)) \
            or isinstance(value, bool):
        raise BadKey(text)
    return value, clip_id


def page(store, text="", date_from="", date_to="", equal=None, pick="", min_rating=None, sort="added",
         after=None, limit=PAGE):
    """One page of clip records matching every filter, in `sort` order, after the
    page key `after`; returns (records, key of the next page or None)."""
    where, args = [], []
    source, order_id = "clips c", "c.id"
    if text:
        expression = search_index.match_expression(text)
        if expression is None:
            return [], None
        if SORTS[sort][0] == "id" or not _matches_many(store, expression):
            # From the index outwards: it hands its rows over in id order, so newest
            # first stops after a page however many clips match; a few matches in
            # another order are simply sorted.
            source, order_id = "clip_text JOIN clips c ON c.id = clip_text.rowid", "clip_text.rowid"
            where.append("clip_text MATCH ?")
            args.append(expression)
        else:
            # Many matches in another order: the matching ids gathered once (and
            # kept for the next pages while the library is unchanged), then along
            # that order's index until a page is full.
            source = f"clips c INDEXED BY {ORDER_INDEXES[sort]}"
            _gather_matches(store.connection(), expression)
            where.append("EXISTS (SELECT 1 FROM temp.clip_matches m WHERE m.id = c.id)")
    if date_from:
        where.append("c.added_at >= ?")
        args.append(date_from)
    if date_to:
        where.append("c.added_at <= ?")
        args.append(date_to + "T99")  # after every time of that day, before the next day
    for column, value in (equal or {}).items():
        if column not in FILTER_COLUMNS:
            raise ValueError(f"not a filter column: {column}")
        where.append(f"c.{column} = ?")
        args.append(value)
    if pick:
        where.append("c.pick = ?")
        args.append(pick)
    if min_rating is not None:
        where.append("c.rating >= ?")
        args.append(min_rating)
    column, direction = SORTS[sort]
    order = order_id if column == "id" else "c." + column
    if after is not None:
        value, clip_id = decode_key(after)
        less = "<" if direction == "DESC" else ">"
        if column == "id":
            where.append(f"{order_id} {less} ?")
            args.append(clip_id)
        else:
            where.append(f"({order}, {order_id}) {less} (?, ?)")
            args += [value, clip_id]
    sql = f"SELECT c.* FROM {source}" + (" WHERE " + " AND ".join(where) if where else "")
    sql += f" ORDER BY {order} {direction}" + ("" if column == "id" else f", {order_id} {direction}")
    sql += f" LIMIT {int(limit) + 1}"
    conn = store.connection()
    with time_limit(conn):
        rows = conn.execute(sql, args).fetchall()
        more = len(rows) > limit
        rows = rows[:limit]
        records = records_of(conn, rows)
    next_key = encode_key(rows[-1][column], rows[-1]["id"]) if more else None
    return records, next_key


def _matches_many(store, expression):
    """Whether a search matches more clips than are quicker sorted than looked up."""
    conn = store.connection()
    with time_limit(conn):
        return conn.execute("SELECT COUNT(*) FROM (SELECT rowid FROM clip_text WHERE clip_text MATCH ? LIMIT ?)",
                            (expression, MANY)).fetchone()[0] >= MANY


_gathered = {}  # connection id: (expression, library version) its clip_matches hold


def _gather_matches(conn, expression):
    """Fills the connection's temp.clip_matches with the ids of the clips matching
    `expression`, unless it holds them already for the library as it is now."""
    def version():
        return conn.execute("PRAGMA data_version").fetchone()[0], conn.total_changes
    if _gathered.get(id(conn)) == (expression, version()):
        return
    with time_limit(conn):
        conn.execute("CREATE TEMP TABLE IF NOT EXISTS clip_matches (id INTEGER PRIMARY KEY)")
        conn.execute("DELETE FROM temp.clip_matches")
        conn.execute("INSERT INTO temp.clip_matches SELECT rowid FROM clip_text WHERE clip_text MATCH ?", (expression,))
    _gathered[id(conn)] = (expression, version())


def records_of(conn, rows):
    """Clip records of rows of clips, with their copies read in one query."""
    records = []
    for row in rows:
        record = {k: row[k] for k in CLIP_FIELDS}
        record.update(timecode.clip_labels(record))
        record.update(camera.stored(row["metadata"]))
        record["copies"] = []
        records.append(record)
    by_id = {r["id"]: r for r in records}
    if by_id:
        marks = ",".join("?" * len(by_id))
        for c in conn.execute(f"SELECT clip_id, path, state, checked_at FROM copies WHERE clip_id IN ({marks}) "
                              "ORDER BY clip_id, path", list(by_id)):
            by_id[c["clip_id"]]["copies"].append({"path": c["path"], "state": c["state"],
                                                  "checked_at": c["checked_at"]})
    return records
