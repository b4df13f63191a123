"""The copy engine of offloads: one file copied to every destination at once, the
source hashed as it is read, and each copy put on its drive and read back from
there a segment behind the writes, hashed again. A copy reaches its final name only
once its hash agrees with the source's; until then it lies beside it under a hidden
partial name. The source is opened read-only and never changed.
"""

import ctypes
import os
import threading
import time

from . import digests, files

# Small enough that a chunk read is still in the processor's cache when it is hashed
# and written out; measured faster than 2, 4, 8 and 16 MiB (and than 256 KiB).
CHUNK = 1024 * 1024
PARTIAL_SUFFIX = ".quenmar-partial"


def partial_path(final):
    folder, name = os.path.split(final)
    return os.path.join(folder, f".{name}{PARTIAL_SUFFIX}")


class Meter:
    """Counts the bytes read from the source and the bytes proved on the drives for
    the page, and holds the copy to a speed limit when the operator has set one."""

    # The time left is shown only once the rate has been measured this long.
    SETTLE_SECONDS = 2.0

    def __init__(self, job, files_total, bytes_total, limit_bytes_per_s=0):
        self.job = job
        self.limit = limit_bytes_per_s
        self.start = time.monotonic()
        self.bytes = 0
        job.progress.update(files_total=files_total, bytes_total=bytes_total, files_done=0, bytes_done=0,
                            bytes_proved=0, files_failed=0, rate=0, eta=None)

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
        left = p["bytes_total"] - p["bytes_proved"]
        p["eta"] = left / p["rate"] if p["rate"] and elapsed >= self.SETTLE_SECONDS else None

    def skip(self, n, proved=True):
        """Bytes that needed no copy (already proved and recorded)."""
        self.job.progress["bytes_done"] += n
        if proved:
            self.proved(n)

    def proved(self, n, files=1):
        p = self.job.progress
        p["bytes_proved"] += n
        p["files_done"] += files


def hash_file(path, hash_format, job=None, drop_cache=True):
    """Hash of a file as read from its drive: cached pages are dropped first so that
    a copy is checked against what the drive holds, not against memory."""
    return hashes_of_file(path, [hash_format], job, drop_cache)[hash_format]


def hashes_of_file(path, formats, job=None, drop_cache=True):
    """{format: hash} of a file read once from its drive (see `hash_file`)."""
    digest = digests.several(formats)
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
    return digest.hexdigests()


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


class Abandoned(Exception):
    """The copy being proved stopped before its end; it will not be counted."""


class Copy:
    """One file on its way to every destination. The copier says how far its writes
    have come; the prover follows a segment behind, reading back from the drives
    what is already written, so a copy is proved almost as soon as it is written.

    A copy that cannot be written or read on one destination is given up there
    (`broken`) while the others go on."""

    def __init__(self, fresh, partials, existing):
        self.fresh = fresh
        self.partials = partials
        self.existing = existing
        self.outs = []  # the open partial files
        self.broken = {}  # index of a fresh copy: why it was given up
        self.source_hashes = {}
        self.atime_ns = self.mtime_ns = 0
        self._written = 0
        self._ended = False
        self._abandoned = False
        self._prover_failed = False
        self._changed = threading.Condition()

    def give_up(self, index, reason):
        self.broken.setdefault(index, reason)
        if len(self.broken) == len(self.fresh) and not self.existing:
            self.prover_failed()

    def advance(self, written):
        """Every copy holds the first `written` bytes of the source (not yet flushed)."""
        with self._changed:
            self._written = written
            self._changed.notify_all()

    def end(self, source_hashes, atime_ns, mtime_ns):
        with self._changed:
            self.source_hashes, self.atime_ns, self.mtime_ns = source_hashes, atime_ns, mtime_ns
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
            if out is not None:
                out.close()
        for partial in self.partials:
            try:
                if os.path.lexists(partial):
                    os.unlink(partial)
            except OSError:
                pass  # a drive that went away keeps its partial file; a resume replaces it


def copy_out(src, finals, formats, job, meter, writers, prover, still_there=lambda final: True, expected=None,
             checkers=None, home=lambda final: None):
    """Copies `src` to a partial file beside every final path that does not exist yet,
    hashing the source as it is read (in every format of `formats`, the first being
    the one copies are proved with), while `prover` reads the copies back behind it.
    Reading and hashing the next chunk overlaps the writes of the last one, which run
    on `writers`, one per destination. Returns the copy and its proof to come.

    `still_there(final)` says whether the destination of a copy is still the drive it
    was; a copy is proved and named only while it is, and what was made for it while
    the drive went away is taken back up to `home(final)`, the destination folder.
    `expected` is the hash the source must have, when it is itself a copy (cascading)."""
    existing = [f for f in finals if os.path.lexists(f)]
    fresh = [f for f in finals if f not in existing]
    partials = [partial_path(f) for f in fresh]
    copy = Copy(fresh, partials, existing)
    proof = None
    in_flight = []
    try:
        for index, (final, partial) in enumerate(zip(fresh, partials)):
            try:
                os.makedirs(os.path.dirname(final), exist_ok=True)
                if os.path.lexists(partial):
                    os.unlink(partial)
            except OSError as err:
                copy.give_up(index, f"the copy in {os.path.dirname(final)} could not be made: {err.strerror or err}")
        fd = os.open(src, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        with os.fdopen(fd, "rb", buffering=0) as reader:
            st = os.fstat(reader.fileno())
            os.posix_fadvise(reader.fileno(), 0, 0, os.POSIX_FADV_SEQUENTIAL)
            for index, partial in enumerate(partials):
                out = None
                if index not in copy.broken:
                    try:
                        out = open(partial, "xb", buffering=0)
                    except OSError as err:
                        copy.give_up(index, f"the copy in {os.path.dirname(partial)} could not be made: "
                                            f"{err.strerror or err}")
                copy.outs.append(out)
            for index, out in enumerate(copy.outs):
                if out is not None and not still_there(fresh[index]):
                    # The drive went away while its copy was being made: what was just
                    # made lies in what is left at its mount point, and goes again.
                    out.close()
                    copy.outs[index] = None
                    take_back(partials[index], home(fresh[index]))
                    copy.give_up(index, GONE)
            proof = prover.submit(prove, copy, formats[0], job, still_there, expected, checkers)
            digest = digests.several(formats)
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
                settle(copy, in_flight)
                copy.advance(offset)
                digest.update(chunk)
                in_flight = [(i, writers.submit(write_all, out, chunk, offset)) for i, out in enumerate(copy.outs)
                             if out is not None and i not in copy.broken]
                offset += n
                meter.add(n)
                turn += 1
            settle(copy, in_flight)
        copy.advance(offset)
        copy.end(digest.hexdigests(), st.st_atime_ns, st.st_mtime_ns)
        return copy, proof
    except BaseException:
        for _index, write in in_flight:  # no partial file is closed under a write
            write.exception()
        discard(copy, proof)
        raise


def take_back(path, home):
    """Removes a file made in the wrong place and the folders above it, while they are
    empty, up to (not including) `home`, the destination folder."""
    try:
        os.unlink(path)
    except OSError:
        pass
    folder = os.path.dirname(path)
    while home and folder.startswith(home.rstrip(os.sep) + os.sep):
        try:
            os.rmdir(folder)
        except OSError:
            break
        folder = os.path.dirname(folder)


def settle(copy, in_flight):
    """Waits for the last writes; a destination whose write failed is given up."""
    for index, write in in_flight:
        err = write.exception()
        if err is not None:
            if not isinstance(err, OSError):
                raise err
            copy.give_up(index, f"the copy in {os.path.dirname(copy.fresh[index])} could not be written: "
                                f"{err.strerror or err}")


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


# What `prove` says of a copy whose drive is no longer the one it was.
GONE = "gone"


def prove(copy, hash_format, job, still_there=lambda final: True, expected=None, checkers=None):
    """Reads every copy back from its drive as it is written and compares it with the
    source's hash; a copy that matches gets its final name, on a drive that is still
    the one it was. Returns the source's hashes and, for every final path, None when
    it holds a proved copy, GONE, or the reason it does not count. The partial files
    are removed unless proved; either way only once the copier is done with them."""
    try:
        readers = {}
        hashes = {}
        try:
            for index, partial in enumerate(copy.partials):
                if index in copy.broken:
                    continue
                try:
                    readers[index] = open(partial, "rb", buffering=0)
                except OSError as err:
                    copy.give_up(index, f"the copy in {os.path.dirname(partial)} cannot be read back: "
                                        f"{err.strerror or err}")
                    continue
                # Read-ahead may run past the segment: it brings in only bytes already
                # on the drive (the newer ones are still in memory and are skipped),
                # and the next segment drops and reads them again all the same.
                os.posix_fadvise(readers[index].fileno(), 0, 0, os.POSIX_FADV_SEQUENTIAL)
                hashes[index] = digests.new(hash_format)
            bufs = {index: bytearray(CHUNK) for index in readers}
            proved = 0
            segment = SEGMENT if _sync_file_range is not None else float("inf")

            def check_segment(index, start, end, last):
                """One segment of one copy on its drive, read back; on an error the copy is given up."""
                try:
                    put_on_drive(copy.outs[index], start, end, whole=last)
                    if end > start:
                        read_back(readers[index], start, end, hashes[index], bufs[index], job, copy)
                    if last and os.fstat(readers[index].fileno()).st_size != end:
                        copy.give_up(index, f"the copy in {os.path.dirname(copy.fresh[index])} is longer "
                                            "than the source")
                except OSError as err:
                    copy.give_up(index, f"the copy in {os.path.dirname(copy.fresh[index])} cannot be read "
                                        f"back: {err.strerror or err}")

            while True:
                written, ended = copy.wait(proved, segment)
                last = ended and written - proved <= segment
                end = written if last else proved + segment
                live = [index for index in readers if index not in copy.broken]
                # Each drive puts its segment down and reads it back beside the others.
                if checkers is None or len(live) < 2:
                    for index in live:
                        check_segment(index, proved, end, last)
                else:
                    for done in [checkers.submit(check_segment, index, proved, end, last) for index in live]:
                        done.result()
                proved = end
                if last:
                    break
        finally:
            for reader in readers.values():
                reader.close()
        source_hash = copy.source_hashes[hash_format]
        outcome = {}
        for index, final in enumerate(copy.fresh):
            if expected is not None and source_hash != expected:
                outcome[final] = "the first copy no longer matches the card's hash"
            elif index in copy.broken:
                outcome[final] = copy.broken[index]
            elif hashes[index].hexdigest() != source_hash:
                outcome[final] = f"the copy in {os.path.dirname(final)} does not match the source"
            elif not still_there(final):
                outcome[final] = GONE
            else:
                try:
                    os.utime(copy.partials[index], ns=(copy.atime_ns, copy.mtime_ns))
                    os.replace(copy.partials[index], final)
                    files.fsync_folder(os.path.dirname(final))
                    outcome[final] = None
                except OSError as err:
                    outcome[final] = GONE if not still_there(final) else \
                        f"the copy in {os.path.dirname(final)} could not be named: {err.strerror or err}"
        for final in copy.existing:
            if expected is not None and source_hash != expected:
                outcome[final] = "the first copy no longer matches the card's hash"
                continue
            try:
                same = hash_file(final, hash_format, job) == source_hash
            except OSError as err:
                same, err_text = None, err.strerror or str(err)
            if same is None:
                outcome[final] = f"{final} already exists and cannot be read: {err_text}"
            elif not same:
                outcome[final] = f"{final} already exists with other content and was left as it is"
            else:
                outcome[final] = None if still_there(final) else GONE
        return copy.source_hashes, outcome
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
