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
MANY = 10000  # matches of a search beyond which another order walks its own index
TIME_LIMIT = 2.0  # seconds any one Library query may take
LOOKUP_TERMS = 8  # words named in a search beyond which its matches are gathered at once
# Processor seconds a walk that looks each clip up in the full-text index may take
# before the matches are gathered instead.
LOOKUP_BUDGET = 0.015

# name: (column, direction). Rows with equal values follow in id order, the same way.
# Newest first is the order in which clips came into this library.
SORTS = {"added": ("id", "DESC"), "name": ("name", "ASC"), "rating": ("rating", "DESC")}
ORDER_INDEXES = {"added": "clips_newest", "name": "clips_name", "rating": "clips_rating"}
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


class OverBudget(Exception):
    """A query tried first, on the chance that it is quick, took longer than its budget."""


@contextlib.contextmanager
def time_limit(conn, seconds=TIME_LIMIT, budget=None):
    """Stops any statement on `conn` that runs longer than `seconds` (TooSlow), or
    that takes more than `budget` seconds of this thread's processor time
    (OverBudget: a busy machine does not make a quick way look slow)."""
    deadline = time.monotonic() + seconds
    if budget is None:
        def over():
            return time.monotonic() > deadline
    else:
        spent = time.thread_time() + budget

        def over():
            return time.monotonic() > deadline or time.thread_time() > spent
    conn.set_progress_handler(over, 2000 if budget is None else 100)
    try:
        yield
    except sqlite3.OperationalError as err:
        if "interrupted" in str(err):
            if budget is not None and time.monotonic() <= deadline:
                raise OverBudget() from None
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
    page key `after`; returns (records, key of the next page or None).

    The page's clips are found first by their ids and order keys alone, which the
    indexes answer, and only then read whole."""
    with store.reader() as (conn, kept):
        return _page(conn, kept, text, date_from, date_to, equal, pick, min_rating, sort, after, limit)


def _page(conn, kept, text, date_from, date_to, equal, pick, min_rating, sort, after, limit):
    column, direction = SORTS[sort]
    filters = []  # (condition, its arguments)
    if date_from:
        filters.append(("c.added_at >= ?", [date_from]))
    if date_to:
        filters.append(("c.added_at <= ?", [date_to + "T99"]))  # after every time of that day, before the next
    for name, value in (equal or {}).items():
        if name not in FILTER_COLUMNS:
            raise ValueError(f"not a filter column: {name}")
        filters.append((f"c.{name} = ?", [value]))
    if pick:
        filters.append(("c.pick = ?", [pick]))
    if min_rating is not None:
        filters.append(("c.rating >= ?", [min_rating]))
    key = decode_key(after) if after is not None else None

    def find(source, order_id, first=(), last=(), budget=None):
        return _find(conn, source, order_id, column, direction, [*first, *filters, *last], key, limit, budget)

    walk = f"clips c INDEXED BY {ORDER_INDEXES[sort]}"
    if not text:
        # Along the order's index, which holds every column the filters read: a
        # page stops as soon as it is full, and a whole walk reads no clip.
        found = find(walk, "c.id")
    else:
        expression, by_start = _expression(conn, kept, text)
        if expression is None:
            return [], None
        from_index = ("clip_text JOIN clips c ON c.id = clip_text.rowid", "clip_text.rowid")
        gathered = ("EXISTS (SELECT 1 FROM temp.clip_matches m WHERE m.id = c.id)", [])
        if not _matches_many(conn, kept, expression):
            # Up to MANY matches: from the index outwards, sorted unless newest first
            # (the index hands its rows over in id order).
            found = find(*from_index, first=[("clip_text MATCH ?", [expression])])
        elif _gathered_for(conn, kept, expression):
            found = find(walk, "c.id", last=[gathered])
        else:
            # Many matches: first the way that is quick while matches come often
            # (newest first and unfiltered from the index outwards; else along the
            # order's index, each clip that passes the filters looked up in the
            # full-text index); when that takes longer, the matching ids are
            # gathered once and kept for the next pages while the library is unchanged.
            try:
                if expression.count(" OR ") >= LOOKUP_TERMS:
                    raise OverBudget()  # a look-up per clip in that many words' lists is never quick
                if column == "id" and not filters:
                    found = find(*from_index, first=[("clip_text MATCH ?", [expression])], budget=LOOKUP_BUDGET)
                else:
                    found = find(walk, "c.id", last=[
                        ("EXISTS (SELECT 1 FROM clip_text WHERE clip_text MATCH ? AND clip_text.rowid = c.id)",
                         [expression])], budget=LOOKUP_BUDGET)
            except OverBudget:
                _gather_matches(conn, kept, expression, by_start)
                found = find(walk, "c.id", last=[gathered])
    with time_limit(conn):
        more = len(found) > limit
        found = found[:limit]
        records = records_of(conn, clip_rows(conn, [r["id"] for r in found]))
    next_key = encode_key(found[-1]["key"], found[-1]["id"]) if more else None
    return records, next_key


def _find(conn, source, order_id, column, direction, conditions, key, limit, budget=None):
    """Ids and order keys of up to limit + 1 clips: the page and whether more follow."""
    order = order_id if column == "id" else "c." + column
    if key is not None:
        value, clip_id = key
        less = "<" if direction == "DESC" else ">"
        # Before the look-ups in the index, which only the clips after the key need.
        if column == "id":
            conditions.insert(0, (f"{order_id} {less} ?", [clip_id]))
        else:
            conditions.insert(0, (f"({order}, {order_id}) {less} (?, ?)", [value, clip_id]))
    sql = f"SELECT {order_id} AS id, {order} AS key FROM {source}"
    if conditions:
        sql += " WHERE " + " AND ".join(c for c, _ in conditions)
    sql += f" ORDER BY {order} {direction}" + ("" if column == "id" else f", {order_id} {direction}")
    sql += f" LIMIT {int(limit) + 1}"
    with time_limit(conn, budget=budget):
        return conn.execute(sql, [a for _, args in conditions for a in args]).fetchall()


KEPT_EXPRESSIONS = 64  # searches whose index queries are kept while the library is unchanged


def _expression(conn, kept, text):
    """The index query for a search text (and the one matching each word by its
    start alone), kept while the library is unchanged."""
    version = search_index.version(conn, kept)
    if kept.get("expressions", (None,))[0] != version:
        kept["expressions"] = (version, {})
    known = kept["expressions"][1]
    if text not in known:
        if len(known) >= KEPT_EXPRESSIONS:
            known.pop(next(iter(known)))
        with time_limit(conn):
            known[text] = (search_index.match_expression(text, conn, kept), search_index.match_expression(text))
    return known[text]


def clip_rows(conn, ids):
    """The rows of clips by id, in the order of `ids`."""
    if not ids:
        return []
    by_id = {r["id"]: r for r in conn.execute(f"SELECT * FROM clips WHERE id IN ({','.join('?' * len(ids))})", ids)}
    return [by_id[i] for i in ids if i in by_id]


def _matches_many(conn, kept, expression):
    """Whether a search matches more clips than are quicker sorted than looked up."""
    if _gathered_for(conn, kept, expression):
        return True
    with time_limit(conn):
        return conn.execute("SELECT COUNT(*) FROM (SELECT rowid FROM clip_text WHERE clip_text MATCH ? LIMIT ?)",
                            (expression, MANY)).fetchone()[0] >= MANY


def _gathered_for(conn, kept, expression):
    """Whether the connection's temp.clip_matches holds the ids of the clips matching
    `expression` in the library as it is now."""
    return kept.get("gathered") == (expression, search_index.version(conn, kept))


def _gather_matches(conn, kept, expression, by_start):
    kept.pop("gathered", None)
    with time_limit(conn), search_index.scratch(conn, kept):
        conn.execute("CREATE TEMP TABLE IF NOT EXISTS clip_matches (id INTEGER PRIMARY KEY)")
        conn.execute("DELETE FROM temp.clip_matches")
        # Many words named are quicker gathered by the start they share.
        conn.execute("INSERT INTO temp.clip_matches SELECT rowid FROM clip_text WHERE clip_text MATCH ?",
                     (expression if expression.count(" OR ") < LOOKUP_TERMS else by_start,))
    kept["gathered"] = (expression, search_index.version(conn, kept))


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
