"""Offloads: every file of a card or folder copied to one or two destinations at once,
the source hashed as it is read and each copy hashed again as it is read back from
its drive. A file counts only when every hash agrees; it reaches its final name only
then. The source is opened read-only and never changed.

An offload that stops half-way (crash, quit, pulled card) leaves partial files under
a hidden name and its record in the state "interrupted"; resuming checks what was
already copied again and copies the rest.
"""

import ctypes
import json
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from datetime import datetime, timezone

from . import APP_NAME, APP_VERSION, digests, hashlist
from .jobs import Cancelled, JobFailed

# Small enough that a chunk read is still in the processor's cache when it is hashed
# and written out; measured faster than 2, 4, 8 and 16 MiB (and than 256 KiB).
CHUNK = 1024 * 1024
MAX_DESTINATIONS = 2
PARTIAL_SUFFIX = ".quenmar-partial"
DEFAULT_HASH = digests.DEFAULT

VIDEO = {".mov", ".mp4", ".m4v", ".mxf", ".avi", ".mkv", ".mts", ".m2ts", ".mpg", ".mpeg", ".webm", ".3gp"}
AUDIO = {".wav", ".bwf", ".aif", ".aiff", ".mp3", ".m4a", ".flac"}
STILL = {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".dng", ".exr", ".dpx", ".heic"}
# Housekeeping files of desktop systems: never footage, never copied.
JUNK_NAMES = {".DS_Store", ".Trashes", ".Spotlight-V100", ".fseventsd", ".TemporaryItems",
              "System Volume Information", "$RECYCLE.BIN"}

INTERRUPTED_MESSAGE = ("Stopped before it finished. Resume it to copy the rest; "
                       "copies made before the stop are checked again first.")


class OffloadError(Exception):
    """The offload cannot start; the text says why."""


@dataclass
class SourceFile:
    rel_path: str
    size: int
    mtime_ns: int


def media_kind(name):
    ext = os.path.splitext(name)[1].lower()
    if ext in VIDEO:
        return "video"
    if ext in AUDIO:
        return "audio"
    if ext in STILL:
        return "still"
    return None


def scan(source):
    """Every regular file under `source`, sorted. Symbolic links are not followed (a
    link could lead off the card), and an existing hash-list history is left out."""
    found = []
    pending = [""]
    while pending:
        rel_dir = pending.pop()
        with os.scandir(os.path.join(source, rel_dir)) as entries:
            for entry in entries:
                name = entry.name
                if name in JUNK_NAMES or name.startswith("._") or name.endswith(PARTIAL_SUFFIX):
                    continue
                rel = f"{rel_dir}/{name}" if rel_dir else name
                if entry.is_dir(follow_symlinks=False):
                    if not (rel_dir == "" and name == hashlist.HISTORY_FOLDER):
                        pending.append(rel)
                elif entry.is_file(follow_symlinks=False):
                    st = entry.stat(follow_symlinks=False)
                    found.append(SourceFile(rel, st.st_size, st.st_mtime_ns))
    return sorted(found, key=lambda f: f.rel_path)


def inside(path, folder):
    """Whether `path` is `folder` or lies below it (both already resolved)."""
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def plan(source, destinations):
    """Resolves and checks a source and its destinations; returns the source and the
    root folder of each copy (the destination plus the source's name)."""
    if not isinstance(source, str) or not source.strip():
        raise OffloadError("Choose a card or folder to offload.")
    source = os.path.realpath(os.path.expanduser(source.strip()))
    if not os.path.isdir(source):
        raise OffloadError(f"The source {source} is not a folder that can be read.")
    if not os.access(source, os.R_OK | os.X_OK):
        raise OffloadError(f"The source {source} cannot be read.")
    destinations = [d.strip() for d in destinations if isinstance(d, str) and d.strip()]
    if not destinations:
        raise OffloadError("Choose at least one destination.")
    if len(destinations) > MAX_DESTINATIONS:
        raise OffloadError(f"An offload goes to at most {MAX_DESTINATIONS} destinations.")
    name = os.path.basename(source) or "source"
    roots = []
    for dest in destinations:
        dest = os.path.realpath(os.path.expanduser(dest))
        if not os.path.isdir(dest):
            raise OffloadError(f"The destination {dest} is not a folder.")
        if not os.access(dest, os.W_OK | os.X_OK):
            raise OffloadError(f"The destination {dest} cannot be written to.")
        root = os.path.join(dest, name)
        if inside(root, source) or inside(source, root):
            raise OffloadError(f"The destination {dest} overlaps the source.")
        if root in roots:
            raise OffloadError("The two destinations are the same folder.")
        roots.append(root)
    return source, roots


def create(store, source, roots, hash_format=DEFAULT_HASH):
    """Records a new offload and its destinations; returns its id."""
    busy = {r["root"] for r in store.query(
        "SELECT d.root FROM offload_destinations d JOIN offloads o ON o.id = d.offload_id "
        "WHERE o.state = 'running'")}
    for root in roots:
        if root in busy:
            raise OffloadError(f"Another offload is writing to {root} right now.")
    with store.transaction() as conn:
        cur = conn.execute("INSERT INTO offloads (source_path, source_name, hash_format) VALUES (?, ?, ?)",
                           (source, os.path.basename(source), hash_format))
        offload_id = cur.lastrowid
        for position, root in enumerate(roots):
            conn.execute("INSERT INTO offload_destinations (offload_id, position, root) VALUES (?, ?, ?)",
                         (offload_id, position, root))
    return offload_id


def reopen(store, offload_id):
    """Marks an interrupted or failed offload as running again, for a resume."""
    with store.transaction() as conn:
        row = conn.execute("SELECT state FROM offloads WHERE id = ?", (offload_id,)).fetchone()
        if row is None:
            raise OffloadError("There is no such offload.")
        if row["state"] not in ("interrupted", "failed", "cancelled"):
            raise OffloadError(f"This offload is {row['state']}; only a stopped offload can be resumed.")
        conn.execute("UPDATE offloads SET state = 'running', message = '', finished_at = NULL WHERE id = ?",
                     (offload_id,))


def mark_interrupted(store):
    """At start: an offload still marked running was stopped by the end of the
    previous service; say so, so that it can be resumed."""
    with store.transaction() as conn:
        conn.execute("UPDATE offloads SET state = 'interrupted', message = ? WHERE state = 'running'",
                     (INTERRUPTED_MESSAGE,))


def partial_path(final):
    folder, name = os.path.split(final)
    return os.path.join(folder, f".{name}{PARTIAL_SUFFIX}")


class Meter:
    """Counts the bytes read from the source for the page, and holds the copy to a
    speed limit when the operator has set one."""

    def __init__(self, job, files_total, bytes_total, limit_bytes_per_s=0):
        self.job = job
        self.limit = limit_bytes_per_s
        self.start = time.monotonic()
        self.bytes = 0
        job.progress.update(files_total=files_total, bytes_total=bytes_total, files_done=0, bytes_done=0,
                            files_failed=0, rate=0, eta=None)

    def add(self, n):
        self.bytes += n
        elapsed = time.monotonic() - self.start
        if self.limit:
            ahead = self.bytes / self.limit - elapsed
            if ahead > 0:
                time.sleep(ahead)
                elapsed += ahead
        p = self.job.progress
        p["bytes_done"] += n
        p["rate"] = self.bytes / elapsed if elapsed > 0 else 0
        left = p["bytes_total"] - p["bytes_done"]
        p["eta"] = left / p["rate"] if p["rate"] else None

    def skip(self, n):
        """Bytes that needed no copy (already verified in an earlier run)."""
        self.job.progress["bytes_done"] += n


def hash_file(path, hash_format, job=None, drop_cache=True):
    """Hash of a file as read from its drive: cached pages are dropped first so that
    a copy is checked against what the drive holds, not against memory."""
    digest = digests.new(hash_format)
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb", buffering=0) as reader:
        if drop_cache:
            os.posix_fadvise(reader.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        os.posix_fadvise(reader.fileno(), 0, 0, os.POSIX_FADV_SEQUENTIAL)
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        while True:
            if job is not None:
                job.check()
            n = reader.readinto(buf)
            if not n:
                break
            digest.update(view[:n])
    return digest.hexdigest()


def _load_sync_file_range():
    """The system call that writes out and waits for one range of a file, where the
    system has it (Linux); without it a copy is proved whole once it is written."""
    try:
        call = ctypes.CDLL(None, use_errno=True).sync_file_range
    except (OSError, AttributeError):
        return None
    call.argtypes = [ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_uint]
    call.restype = ctypes.c_int
    return call


_sync_file_range = _load_sync_file_range()
# wait for earlier write-out of the range, start it, wait for it to end
_SYNC_RANGE_FLAGS = 1 | 2 | 4


def put_on_drive(out, start, end, whole=False):
    """Puts bytes [start, end) of a copy being written on its drive and drops them
    from memory, so that reading them back reads the drive. `whole` is the last
    range of a copy: the whole file is then flushed, with its metadata."""
    if whole or _sync_file_range is None:
        os.fsync(out.fileno())
    elif _sync_file_range(out.fileno(), start, end - start, _SYNC_RANGE_FLAGS) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
    os.posix_fadvise(out.fileno(), start, end - start, os.POSIX_FADV_DONTNEED)


def fsync_folder(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class CopyMismatch(Exception):
    pass


class Abandoned(Exception):
    """The copy being proved stopped before its end; it will not be counted."""


class Copy:
    """One file on its way to every destination. The copier says how far its writes
    have come; the prover follows a segment behind, reading back from the drives
    what is already written, so a copy is proved almost as soon as it is written."""

    def __init__(self, fresh, partials, existing, outs):
        self.fresh = fresh
        self.partials = partials
        self.existing = existing
        self.outs = outs  # the open partial files
        self.source_hash = None
        self.atime_ns = self.mtime_ns = 0
        self._written = 0
        self._ended = False
        self._abandoned = False
        self._prover_failed = False
        self._changed = threading.Condition()

    def advance(self, written):
        """Every copy holds the first `written` bytes of the source (not yet flushed)."""
        with self._changed:
            self._written = written
            self._changed.notify_all()

    def end(self, source_hash, atime_ns, mtime_ns):
        with self._changed:
            self.source_hash, self.atime_ns, self.mtime_ns = source_hash, atime_ns, mtime_ns
            self._ended = True
            self._changed.notify_all()

    def abandon(self):
        with self._changed:
            self._abandoned = True
            self._changed.notify_all()

    def prover_failed(self):
        """The prover stopped on an error: the copier need not go on with this file."""
        with self._changed:
            self._prover_failed = True
            self._changed.notify_all()

    @property
    def prover_stopped(self):
        return self._prover_failed

    def wait(self, proved, segment):
        """Waits until a segment past `proved` is written or the copy has ended;
        returns (bytes written, whether the copy has ended)."""
        with self._changed:
            while not self._abandoned and not self._ended and self._written - proved < segment:
                self._changed.wait()
            if self._abandoned:
                raise Abandoned()
            return self._written, self._ended

    def wait_until_stopped(self):
        """Waits until the copier is done with the partial files."""
        with self._changed:
            while not (self._ended or self._abandoned):
                self._changed.wait()

    def check(self):
        if self._abandoned:
            raise Abandoned()

    def remove_partials(self):
        for out in self.outs:
            out.close()
        for partial in self.partials:
            if os.path.lexists(partial):
                os.unlink(partial)


def copy_out(src, finals, hash_format, job, meter, writers, prover):
    """Copies `src` to a partial file beside every final path that does not exist yet,
    hashing the source as it is read, while `prover` reads the copies back behind it.
    Reading and hashing the next chunk overlaps the writes of the last one, which run
    on `writers`, one per destination. Returns the copy and its proof to come."""
    existing = [f for f in finals if os.path.lexists(f)]
    fresh = [f for f in finals if f not in existing]
    partials = [partial_path(f) for f in fresh]
    copy = Copy(fresh, partials, existing, [])
    proof = None
    in_flight = []
    try:
        for final, partial in zip(fresh, partials):
            os.makedirs(os.path.dirname(final), exist_ok=True)
            if os.path.lexists(partial):
                os.unlink(partial)
        fd = os.open(src, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        with os.fdopen(fd, "rb", buffering=0) as reader:
            st = os.fstat(reader.fileno())
            os.posix_fadvise(reader.fileno(), 0, 0, os.POSIX_FADV_SEQUENTIAL)
            for partial in partials:
                copy.outs.append(open(partial, "xb", buffering=0))
            proof = prover.submit(prove, copy, hash_format, job)
            digest = digests.new(hash_format)
            buffers = (bytearray(CHUNK), bytearray(CHUNK))
            turn = 0
            offset = 0
            while not copy.prover_stopped:
                job.check()
                buf = buffers[turn % 2]  # its last writes were waited for one turn ago
                n = reader.readinto(buf)
                if not n:
                    break
                chunk = memoryview(buf)[:n]
                for write in in_flight:
                    write.result()
                copy.advance(offset)
                digest.update(chunk)
                in_flight = [writers.submit(write_all, out, chunk, offset) for out in copy.outs]
                offset += n
                meter.add(n)
                turn += 1
            for write in in_flight:
                write.result()
        copy.advance(offset)
        copy.end(digest.hexdigest(), st.st_atime_ns, st.st_mtime_ns)
        return copy, proof
    except BaseException:
        for write in in_flight:  # no partial file is closed under a write
            write.exception()
        discard(copy, proof)
        raise


def write_all(out, data, offset):
    view = memoryview(data)
    while view:
        n = out.write(view)
        view = view[n:]
    # Starts putting these bytes on the drive now rather than when they are proved,
    # so the drive writes while the next chunks are read. It does not stand in for
    # `put_on_drive`, which waits until they are there.
    os.posix_fadvise(out.fileno(), offset, len(data), os.POSIX_FADV_DONTNEED)


# How far the read-back follows the writes. Each segment is put on the drive and
# read back as one; a file's last segment waits for the file's end.
SEGMENT = 16 * CHUNK


def read_back(reader, start, end, digest, buf, job, copy):
    """Hashes bytes [start, end) of a copy, read from its drive (see `put_on_drive`)."""
    fd = reader.fileno()
    view = memoryview(buf)
    offset = start
    while offset < end:
        job.check()
        copy.check()
        n = os.preadv(fd, [view[:min(CHUNK, end - offset)]], offset)
        if not n:
            raise OSError(f"the copy ends at {offset} bytes, before its {end}")
        digest.update(view[:n])
        offset += n
    os.posix_fadvise(fd, start, end - start, os.POSIX_FADV_DONTNEED)


def prove(copy, hash_format, job):
    """Reads every copy back from its drive as it is written and compares it with the
    source's hash; only then do the copies get their final names. Returns the hash.
    The partial files are removed unless proved; either way only once the copier
    is done with them."""
    try:
        readers = []
        try:
            for partial in copy.partials:
                readers.append(open(partial, "rb", buffering=0))
                # Read-ahead may run past the segment: it brings in only bytes already
                # on the drive (the newer ones are still in memory and are skipped),
                # and the next segment drops and reads them again all the same.
                os.posix_fadvise(readers[-1].fileno(), 0, 0, os.POSIX_FADV_SEQUENTIAL)
            hashes = [digests.new(hash_format) for _ in readers]
            buf = bytearray(CHUNK)
            proved = 0
            segment = SEGMENT if _sync_file_range is not None else float("inf")
            while True:
                written, ended = copy.wait(proved, segment)
                last = ended and written - proved <= segment
                end = written if last else proved + segment
                for out in copy.outs:
                    put_on_drive(out, proved, end, whole=last)
                if end > proved:
                    for reader, digest in zip(readers, hashes):
                        read_back(reader, proved, end, digest, buf, job, copy)
                proved = end
                if last:
                    break
            if any(os.fstat(r.fileno()).st_size != proved for r in readers):
                raise CopyMismatch("a copy is longer than the source")
        finally:
            for reader in readers:
                reader.close()
        problems = []
        for final, digest in zip(copy.fresh, hashes):
            if digest.hexdigest() != copy.source_hash:
                problems.append(f"the copy in {os.path.dirname(final)} does not match the source")
        for final in copy.existing:
            if hash_file(final, hash_format, job) != copy.source_hash:
                problems.append(f"{final} already exists with other content and was left as it is")
        if problems:
            raise CopyMismatch("; ".join(problems))
        for final, partial in zip(copy.fresh, copy.partials):
            os.utime(partial, ns=(copy.atime_ns, copy.mtime_ns))
            os.replace(partial, final)
        for folder in {os.path.dirname(f) for f in copy.fresh}:
            fsync_folder(folder)
        return copy.source_hash
    except BaseException:
        copy.prover_failed()
        raise
    finally:
        copy.wait_until_stopped()
        copy.remove_partials()


def discard(copy, proof):
    """Drops a copy that will not be proved: its prover stops, its partial files go."""
    copy.abandon()
    if proof is not None and not proof.cancel():
        try:
            proof.result()
        except BaseException:
            pass
    copy.remove_partials()


def load(store, offload_id):
    offload = store.one("SELECT * FROM offloads WHERE id = ?", (offload_id,))
    roots = [r["root"] for r in store.query(
        "SELECT root FROM offload_destinations WHERE offload_id = ? ORDER BY position", (offload_id,))]
    return offload, roots


def run(store, job, offload_id, creator, on_clip=None, limit_bytes_per_s=0):
    """The body of an offload job (new or resumed). `on_clip(clip_id)` is called for
    every clip whose copies are all verified."""
    offload, roots = load(store, offload_id)
    source = offload["source_path"]
    try:
        return _run(store, job, offload, roots, creator, on_clip, limit_bytes_per_s)
    except Cancelled:
        finish(store, offload_id, "cancelled", "Cancelled; files copied so far are verified and kept.")
        raise
    except JobFailed as err:
        finish(store, offload_id, "interrupted" if not os.path.isdir(source) else "failed", str(err))
        raise
    except Exception as err:
        finish(store, offload_id, "failed", f"Stopped by an internal error: {err}")
        raise


def _run(store, job, offload, roots, creator, on_clip, limit):
    offload_id, source, fmt = offload["id"], offload["source_path"], offload["hash_format"]
    job.say(f"Reading {source}")
    try:
        files = scan(source)
    except OSError as err:
        raise JobFailed(f"The source {source} cannot be read: {err.strerror or err}") from err
    with store.transaction() as conn:
        for f in files:
            conn.execute(
                "INSERT INTO offload_files (offload_id, rel_path, size, mtime_ns) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (offload_id, rel_path) DO NOTHING", (offload_id, f.rel_path, f.size, f.mtime_ns))
        conn.execute("UPDATE offloads SET files_total = ?, bytes_total = ? WHERE id = ?",
                     (len(files), sum(f.size for f in files), offload_id))
    recorded = {r["rel_path"]: r for r in store.query(
        "SELECT rel_path, state, hash FROM offload_files WHERE offload_id = ?", (offload_id,))}
    meter = Meter(job, len(files), sum(f.size for f in files), limit)
    history = {root: hashlist.known_hashes(root, fmt) if os.path.isdir(root) else {} for root in roots}
    entries = {root: [] for root in roots}
    failed = 0

    def counted(f, finals, digest):
        clip_id = record_success(store, offload, f, digest, finals)
        job.progress["files_done"] += 1
        now = datetime.now(timezone.utc)
        for root in roots:
            action = "verified" if history[root].get(f.rel_path) == digest else "original"
            entries[root].append(hashlist.Entry(f.rel_path, f.size, f.mtime_ns / 1e9, fmt, digest, action, now))
        if clip_id is not None and on_clip is not None:
            on_clip(clip_id)

    def not_counted(f, message):
        nonlocal failed
        failed += 1
        record_failure(store, offload_id, f.rel_path, message)
        job.progress["files_failed"] = failed

    def conclude(proving):
        f, finals, future = proving
        try:
            digest = future.result()
        except CopyMismatch as err:
            not_counted(f, f"Not counted: {err}.")
        except OSError as err:
            not_counted(f, f"Not verified: {err.strerror or err}.")
        else:
            counted(f, finals, digest)

    # The copies of a file are read back and proved as they are written, and while
    # the next file is copied.
    proving = None
    with ThreadPoolExecutor(len(roots), "offload-write") as writers, \
            ThreadPoolExecutor(1, "offload-prove") as prover:
        try:
            for f in files:
                job.check()
                job.progress["current"] = f.rel_path
                finals = [os.path.join(root, *f.rel_path.split("/")) for root in roots]
                src = os.path.join(source, *f.rel_path.split("/"))
                before = recorded.get(f.rel_path)
                try:
                    if before is not None and before["state"] == "verified" and all(
                            os.path.isfile(p) and hash_file(p, fmt, job) == before["hash"] for p in finals):
                        meter.skip(f.size)  # copied before the stop and still whole on every drive
                        counted(f, finals, before["hash"])
                        continue
                    job.say(f"Copying {f.rel_path}")
                    copy, proof = copy_out(src, finals, fmt, job, meter, writers, prover)
                except OSError as err:
                    if not os.path.isdir(source):
                        raise JobFailed(f"The source {source} went away during the copy of {f.rel_path}. "
                                        "Reconnect it and resume the offload.") from err
                    not_counted(f, f"Not copied: {err.strerror or err}.")
                    continue
                if proving is not None:
                    try:
                        conclude(proving)
                    except BaseException:
                        discard(copy, proof)
                        raise
                proving = (f, finals, proof)
            if proving is not None:
                current, proving = proving, None
                conclude(current)
        finally:
            if proving is not None:
                # Stopping: a file whose copies are proved whole still counts.
                try:
                    conclude(proving)
                except Exception:
                    pass

    for root in roots:
        if entries[root]:
            try:
                hashlist.write_generation(root, entries[root], creator)
            except OSError as err:
                raise JobFailed(f"The hash list in {root} could not be written: {err.strerror or err}") from err
    done = len(files) - failed
    if failed:
        message = f"{done} of {len(files)} files verified; {failed} not counted (see the list)."
        finish(store, offload_id, "failed", message)
        raise JobFailed(message)
    message = f"{done} files verified on {len(roots)} destination{'s' if len(roots) > 1 else ''}."
    finish(store, offload_id, "done", message)
    return message


def record_success(store, offload, f, digest, finals):
    """Counts one verified file; a media file becomes (or stays) a clip with one copy
    per destination. Returns the clip id for media files."""
    kind = media_kind(f.rel_path)
    with store.transaction() as conn:
        conn.execute("UPDATE offload_files SET state = 'verified', hash = ?, message = '' "
                     "WHERE offload_id = ? AND rel_path = ?", (digest, offload["id"], f.rel_path))
        conn.execute("UPDATE offloads SET files_done = (SELECT COUNT(*) FROM offload_files WHERE offload_id = :id "
                     "AND state = 'verified'), bytes_done = (SELECT COALESCE(SUM(size), 0) FROM offload_files "
                     "WHERE offload_id = :id AND state = 'verified') WHERE id = :id", {"id": offload["id"]})
        if kind is None:
            return None
        name = f.rel_path.rsplit("/", 1)[-1]
        conn.execute(
            "INSERT INTO clips (offload_id, name, rel_path, source_path, source_name, kind, size, hash_format, "
            "hash, reel) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (offload_id, rel_path) DO UPDATE "
            "SET hash = excluded.hash, size = excluded.size",
            (offload["id"], name, f.rel_path, os.path.join(offload["source_path"], f.rel_path),
             offload["source_name"], kind, f.size, offload["hash_format"], digest, reel_name(name)),
        )
        clip_id = conn.execute("SELECT id FROM clips WHERE offload_id = ? AND rel_path = ?",
                               (offload["id"], f.rel_path)).fetchone()["id"]
        for final in finals:
            conn.execute("INSERT INTO copies (clip_id, path, state) VALUES (?, ?, 'ok') ON CONFLICT (clip_id, path) "
                         "DO UPDATE SET state = 'ok', checked_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
                         (clip_id, final))
    return clip_id


def record_failure(store, offload_id, rel_path, message):
    with store.transaction() as conn:
        conn.execute("UPDATE offload_files SET state = 'failed', message = ? WHERE offload_id = ? AND rel_path = ?",
                     (message, offload_id, rel_path))


def finish(store, offload_id, state, message):
    with store.transaction() as conn:
        conn.execute(
            "UPDATE offloads SET state = :state, message = :message, files_failed = (SELECT COUNT(*) "
            "FROM offload_files WHERE offload_id = :id AND state = 'failed'), "
            "finished_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = :id",
            {"state": state, "message": message, "id": offload_id})


def reel_name(file_name):
    """A reel name for editorial lists: the file's stem, letters and digits only,
    upper case, at most 8 characters (the EDL's reel field)."""
    stem = os.path.splitext(file_name)[0]
    cleaned = "".join(ch for ch in stem.upper() if ch.isascii() and ch.isalnum())
    return cleaned[:8] or "AX"


def verify_copies(store, job, clip_id):
    """Reads every recorded copy of a clip again and records whether it is still
    there and still matches its hash."""
    clip = store.one("SELECT name, hash, hash_format FROM clips WHERE id = ?", (clip_id,))
    if clip is None or not clip["hash"]:
        raise JobFailed("This clip has no recorded hash to check against.")
    results = []
    for row in store.query("SELECT path FROM copies WHERE clip_id = ?", (clip_id,)):
        job.say(f"Checking {row['path']}")
        try:
            state = "ok" if hash_file(row["path"], clip["hash_format"], job) == clip["hash"] else "mismatch"
        except FileNotFoundError:
            state = "missing"
        except OSError:
            state = "unreadable"
        results.append((row["path"], state))
    with store.transaction() as conn:
        for path, state in results:
            conn.execute("UPDATE copies SET state = ?, checked_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
                         "WHERE clip_id = ? AND path = ?", (state, clip_id, path))
    good = sum(1 for _, s in results if s == "ok")
    return f"{clip['name']}: {good} of {len(results)} copies match their hash."


def summary(store, offload_id):
    offload, roots = load(store, offload_id)
    if offload is None:
        return None
    failures = [dict(r) for r in store.query(
        "SELECT rel_path, message FROM offload_files WHERE offload_id = ? AND state = 'failed' ORDER BY rel_path",
        (offload_id,))]
    data = dict(offload)
    data.update(destinations=roots, failures=failures)
    return data


def creator_info(store):
    comment = store.setting("project_name", "")
    return hashlist.Creator(tool=APP_NAME, version=APP_VERSION, author=store.setting("operator_name", ""),
                            comment=f"Project {comment}" if comment else "")


def json_destinations(text):
    try:
        value = json.loads(text or "[]")
    except ValueError:
        return []
    return [v for v in value if isinstance(v, str)] if isinstance(value, list) else []
