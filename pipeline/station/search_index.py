"""The Library's full-text index: one row per clip holding its name, note, the paths of
its card and of every copy, reel, camera and project, folded to lower case without
accents. Triggers keep it in step with clips and copies, so nothing that writes them
has to remember it.

A search text becomes words, each matched as the start of a word: "cafe shut" finds
"Café" on the drive "SHUTTLE_02". Whatever else the text holds (quotes, operators,
wildcards) is a separator, never query syntax."""

import contextlib
import re
import sys
import threading

# What a clip's row in the index holds; `clip_id` names the clip whose row is rebuilt.
_ROW = """INSERT INTO clip_text (rowid, name, note, paths, reel, camera, project)
    SELECT c.id, c.name, c.note,
           c.source_path || ' ' || COALESCE((SELECT group_concat(p.path, ' ') FROM copies p WHERE p.clip_id = c.id), ''),
           COALESCE(c.reel, ''), COALESCE(c.camera, ''), c.project
    FROM clips c WHERE c.id = {clip_id}"""


def _trigger(name, event, table, clip_id, drop=True):
    old = clip_id if event == "INSERT" else clip_id.replace("NEW.", "OLD.")
    body = f"DELETE FROM clip_text WHERE rowid = {old};" if drop else ""
    if not event.endswith("DELETE"):
        body += _ROW.format(clip_id=clip_id) + ";"
    return f"CREATE TRIGGER {name} AFTER {event} ON {table} BEGIN {body} END"


# The schema step that brings the index (and the indexes the Library's filters and
# sorts use) to a library made before it, filled from what is already there.
STEP = [
    "ALTER TABLE clips ADD COLUMN project TEXT NOT NULL DEFAULT ''",
    """CREATE VIRTUAL TABLE clip_text USING fts5(name, note, paths, reel, camera, project,
           tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3')""",
    # Clips already there are indexed after the service has started (see `fill`), so
    # that bringing a season's library up to this step stays quick.
    "INSERT INTO settings (key, value) SELECT 'search_index_filled_to', '0' WHERE EXISTS (SELECT 1 FROM clips)",
    _trigger("clip_text_add", "INSERT", "clips", "NEW.id", drop=False),
    _trigger("clip_text_change", "UPDATE OF name, note, source_path, reel, camera, project", "clips", "NEW.id"),
    _trigger("clip_text_drop", "DELETE", "clips", "OLD.id"),
    _trigger("clip_text_copy_add", "INSERT", "copies", "NEW.clip_id"),
    _trigger("clip_text_copy_change", "UPDATE OF path", "copies", "NEW.clip_id"),
    # A removed copy: its clip's row again without it (the row of a removed clip stays gone).
    "CREATE TRIGGER clip_text_copy_drop AFTER DELETE ON copies BEGIN "
    "DELETE FROM clip_text WHERE rowid = OLD.clip_id;" + _ROW.format(clip_id="OLD.clip_id") + "; END",
    # Each ends in the row id, so a filter or order walks its index in the Library's
    # order (newest first is the order clips came into the library: id order).
    "CREATE INDEX clips_name ON clips(name)",
    "CREATE INDEX clips_rating ON clips(rating)",
    "CREATE INDEX clips_pick ON clips(pick)",
    "CREATE INDEX clips_source ON clips(source_name)",
    "CREATE INDEX clips_camera ON clips(camera)",
    "CREATE INDEX clips_codec ON clips(codec)",
    "CREATE INDEX clips_kind ON clips(kind)",
    "CREATE INDEX copies_path ON copies(path)",
]

# The schema step that gives each of the Library's orders an index to walk: the order's
# column, then the id (rows with equal values follow in id order), then every column
# a filter reads, so a page is found along the index alone and only its own clips are
# read whole. Newest first walks `clips_newest`, the id itself.
FILTERED = "pick, rating, codec, camera, source_name, kind, added_at"
ORDER_STEP = [
    "DROP INDEX clips_name",
    "DROP INDEX clips_rating",
    f"CREATE INDEX clips_name ON clips(name, id, {FILTERED})",
    f"CREATE INDEX clips_rating ON clips(rating, id, {FILTERED.replace('rating, ', '')})",
    f"CREATE INDEX clips_newest ON clips(id, {FILTERED})",
]

MAX_WORDS = 16
_WORD = re.compile(r"[^\W_]+")
# The lengths of word starts the index keeps lists of its own for ("prefix" above).
# A word of another length matches through the index's words that start with it:
# when they are few, they are named one by one, so the index hands its matches over
# as it walks (a page stops early) instead of gathering every match first.
INDEXED_STARTS = (2, 3)
MAX_TERMS = 200


def match_expression(text, conn=None, kept=None):
    """The index query for a search text: every word must start a word of the clip's
    row. None when the text holds no word at all, or (given the connection to look
    in) when no word of the library starts with one of its words: it then matches
    no clip."""
    words = _WORD.findall(text)[:MAX_WORDS]
    if not words:
        return None
    if conn is None:
        return " ".join(f'"{w}"*' for w in words)
    parts = []
    for word, tokens in zip(words, _tokens(conn, kept if kept is not None else {}, words)):
        part = _word_query(conn, word, tokens)
        if part is None:
            return None
        parts.append(part)
    return " AND ".join(parts)


@contextlib.contextmanager
def scratch(conn, kept):
    """Changes made in the block are to the connection's own temporary tables: they
    leave `version` as it was. `kept` is what is kept for this connection."""
    before = conn.total_changes
    try:
        yield
    finally:
        kept["scratch"] = kept.get("scratch", 0) + conn.total_changes - before


def version(conn, kept):
    """Changes when the library changes, by this connection or another."""
    return conn.execute("PRAGMA data_version").fetchone()[0], conn.total_changes - kept.get("scratch", 0)


def _prepare(conn):
    """The connection's own tables for reading a search text as the index reads it."""
    conn.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_words USING fts5(word, "
                 "tokenize = 'unicode61 remove_diacritics 2')")
    conn.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_word_parts "
                 "USING fts5vocab(temp, search_words, 'instance')")
    conn.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.clip_terms USING fts5vocab(main, clip_text, 'row')")


def _tokens(conn, kept, words):
    """Each word as the index's tokenizer reads it (case and accents folded), a list
    of tokens per word."""
    with scratch(conn, kept):
        _prepare(conn)
        conn.execute("DELETE FROM temp.search_words")
        conn.executemany("INSERT INTO temp.search_words (rowid, word) VALUES (?, ?)", enumerate(words, 1))
        out = [[] for _ in words]
        for doc, term in conn.execute("SELECT doc, term FROM temp.search_word_parts ORDER BY doc, offset"):
            out[doc - 1].append(term)
        conn.execute("DELETE FROM temp.search_words")
    return out


def _word_query(conn, word, tokens):
    """The query for one word: the index's own list of its start where it keeps one,
    else the words of the library that start with it, named; None when there is none."""
    native = f'"{word}"*'
    if len(tokens) != 1 or len(tokens[0]) in INDEXED_STARTS:
        return native
    start = tokens[0]
    terms = [r[0] for r in conn.execute(
        "SELECT term FROM temp.clip_terms WHERE term >= ? AND term < ? LIMIT ?",
        (start, start + "\U0010ffff", MAX_TERMS + 1))]
    terms = [t for t in terms if t.startswith(start)]
    if len(terms) > MAX_TERMS:
        return native
    if not terms:
        return None
    return "(" + " OR ".join('"%s"' % t.replace('"', '""') for t in terms) + ")"


FILL_BATCH = 2000
FILLED_TO = "search_index_filled_to"


def fill(store):
    """Indexes, a batch per transaction, the clips a library held before it had the
    index; changes made meanwhile index themselves (the triggers), and are skipped
    here. Returns the number of clips indexed."""
    done = 0
    while True:
        with store.transaction() as conn:
            row = conn.execute("SELECT value FROM settings WHERE key = ?", (FILLED_TO,)).fetchone()
            if row is None:
                return done
            start = int(row[0])
            end = conn.execute("SELECT MAX(id) FROM (SELECT id FROM clips WHERE id > ? ORDER BY id LIMIT ?)",
                               (start, FILL_BATCH)).fetchone()[0]
            if end is None:
                conn.execute("DELETE FROM settings WHERE key = ?", (FILLED_TO,))
                return done
            done += conn.execute(_ROW.replace("WHERE c.id = {clip_id}", "WHERE c.id > ? AND c.id <= ? AND NOT EXISTS "
                                              "(SELECT 1 FROM clip_text t WHERE t.rowid = c.id)"), (start, end)).rowcount
            conn.execute("UPDATE settings SET value = ? WHERE key = ?", (str(end), FILLED_TO))


MERGE_PAGES = 2000  # pages of the index merged in one transaction


def tidy(store):
    """Merges the index's segments into one, a step per transaction: a library
    filled a clip at a time leaves many, and a look-up reads each. Returns the
    number of steps that merged anything."""
    steps = 0
    while True:
        with store.transaction() as conn:
            before = conn.total_changes
            conn.execute("INSERT INTO clip_text (clip_text, rank) VALUES ('merge', ?)", (-MERGE_PAGES,))
            # The command itself counts one change; more means it merged something.
            if conn.total_changes - before < 2:
                return steps
        steps += 1


_tidying = threading.Lock()


def fill_in_background(store, fill_first=True):
    """Indexes what a library held before it had the index, then tidies the index,
    on a thread of its own (none when one is at it already)."""
    def work():
        try:
            if fill_first:
                fill(store)
            tidy(store)
        except Exception as err:  # noqa: BLE001 - the next start goes on from where this one stopped
            sys.stderr.write(f"search index: {type(err).__name__}: {err}\n")
        finally:
            _tidying.release()
    if _tidying.acquire(blocking=False):
        threading.Thread(target=work, name="search-index", daemon=True).start()


def tidy_in_background(store):
    """After many clips came in at once (each copy of a clip rewrites its row, which
    leaves the old one behind in the index until its segments are merged)."""
    fill_in_background(store, fill_first=False)
