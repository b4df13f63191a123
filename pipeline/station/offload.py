"""Offloads: every file of a card or folder copied to one to four destinations at
once (see `copier`), each destination checked to be the volume it was before anything
is written there. A copy counts on a destination once every hash agrees and the
destination's own hash-list history records it; a drive that goes away or a history
that cannot be written stops that destination alone.

An offload that stops half-way (crash, quit, pulled card or drive) leaves partial
files under a hidden name and its record in the state "interrupted" or "failed";
resuming checks again what was copied but not yet recorded and copies the rest.
Offloading a card again copies only what its destinations' histories do not hold.
"""

import json
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from datetime import datetime, timezone

from . import APP_NAME, APP_VERSION, digests, hashlist, offload_options, volumes
from . import store as records
from .copier import GONE, PARTIAL_SUFFIX, Meter, copy_out, discard, hashes_of_file, take_back
from .jobs import Cancelled, JobFailed

MAX_DESTINATIONS = 4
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


SKIP_REASONS = {
    "metadata": "metadata companion file (\"._\" name) written by a desktop system; not footage",
    "housekeeping": "housekeeping file of a desktop system; not footage",
    "partial": "unfinished copy left by a stopped offload",
    "history": "hash-list history of an earlier copy; a new one is written",
    "reports": "offload reports of an earlier copy; new ones are written",
    "link": "symbolic link; not followed, it could lead off the card",
    "special": "not a regular file",
    "empty": "empty folder; nothing in it to copy",
}


def scan(source, skipped=None):
    """Every regular file under `source`, sorted. Symbolic links are not followed (a
    link could lead off the card), and an existing hash-list history and its reports
    are left out. What is left out is added to `skipped` as (path, reason), each
    empty folder too (the highest one of an empty branch)."""
    found = []
    pending = [""]
    holding = set()  # folders with a file to copy somewhere below them
    folders = []
    while pending:
        rel_dir = pending.pop()
        with os.scandir(os.path.join(source, rel_dir)) as entries:
            for entry in entries:
                name = entry.name
                rel = f"{rel_dir}/{name}" if rel_dir else name
                reason = "housekeeping" if name in JUNK_NAMES else "metadata" if name.startswith("._") else \
                    "partial" if name.endswith(PARTIAL_SUFFIX) else None
                if reason is None and rel_dir == "" and name in (hashlist.HISTORY_FOLDER, hashlist.REPORT_FOLDER):
                    reason = "history" if name == hashlist.HISTORY_FOLDER else "reports"
                if reason is None and entry.is_symlink():
                    reason = "link"
                if reason is not None:
                    if skipped is not None:
                        skipped.append((rel, SKIP_REASONS[reason]))
                elif entry.is_dir(follow_symlinks=False):
                    pending.append(rel)
                    folders.append(rel)
                elif entry.is_file(follow_symlinks=False):
                    st = entry.stat(follow_symlinks=False)
                    found.append(SourceFile(rel, st.st_size, st.st_mtime_ns))
                    parent = rel_dir
                    while parent and parent not in holding:
                        holding.add(parent)
                        parent = parent.rpartition("/")[0]
                elif skipped is not None:
                    skipped.append((rel, SKIP_REASONS["special"]))
    if skipped is not None:
        for folder in folders:
            parent = folder.rpartition("/")[0]
            if folder not in holding and (not parent or parent in holding):
                skipped.append((folder, SKIP_REASONS["empty"]))
        skipped.sort()
    return sorted(found, key=lambda f: f.rel_path)


def inside(path, folder):
    """Whether `path` is `folder` or lies below it (both already resolved)."""
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


class Root(str):
    """The root folder of one copy, which knows the destination folder it lies in
    (the folder name template may put it a few folders below)."""

    def __new__(cls, path, folder):
        root = super().__new__(cls, path)
        root.folder = folder
        return root


def plan(source, destinations, naming=None):
    """Resolves and checks a source and its destinations; returns the source and the
    root folder of each copy: the destination plus the folder name `naming` (a
    template and the values of its fields) gives the card, by default its own name.
    A name already taken by other content is followed by the next free one."""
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
    card = os.path.basename(source) or "source"
    template, project, day = naming or ("{card}", "", "")
    try:
        name = offload_options.folder_name(template, offload_options.card_fields(card, project, day))
    except (offload_options.OptionError, KeyError, ValueError) as err:
        raise OffloadError(str(err)) from None
    files = None
    roots = []
    for dest in destinations:
        dest = os.path.realpath(os.path.expanduser(dest))
        if not os.path.isdir(dest):
            raise OffloadError(f"The destination {dest} is not a folder.")
        if not os.access(dest, os.W_OK | os.X_OK):
            raise OffloadError(f"The destination {dest} cannot be written to.")
        if inside(dest, source):
            raise OffloadError(f"The destination {dest} overlaps the source.")
        root = os.path.join(dest, name)
        number = 1
        while os.path.lexists(root) and not inside(source, root):
            files = files if files is not None else {f.rel_path: f.size for f in scan(source)}
            if holds_only(root, files):
                break
            number += 1
            root = os.path.join(dest, f"{name}_{number}")
        if inside(source, root):
            raise OffloadError(f"The destination {dest} overlaps the source.")
        if root in roots:
            raise OffloadError("Two destinations are the same folder.")
        roots.append(Root(root, dest))
    return source, roots


def holds_only(root, files):
    """Whether the folder `root` holds nothing but files of the card listed in `files`
    ({relative path: size}), as an earlier offload of the same card leaves it."""
    if not os.path.isdir(root) or os.path.islink(root):
        return False
    try:
        found = scan(root)
    except OSError:
        return False
    return all(files.get(f.rel_path) == f.size for f in found)


def naming(store):
    """The folder name template and its fields' values, from Settings."""
    options = offload_options.read(store)
    return (options[offload_options.FOLDER_TEMPLATE], store.setting("project_name", ""),
            options[offload_options.SHOOTING_DAY])


def create(store, source, roots, hash_format=None, extra_formats=None, cascade=None):
    """Records a new offload and its destinations, each with the volume it is on;
    returns its id. The hash formats are those of Settings unless given."""
    if hash_format is None:
        hash_format, chosen = offload_options.hash_formats(store)
        extra_formats = chosen if extra_formats is None else extra_formats
    extra_formats = extra_formats or ()
    busy = records.busy_roots(store)
    for root in roots:
        if root in busy:
            raise OffloadError(f"Another offload is writing to {root} right now.")
    folders = [getattr(root, "folder", None) or os.path.dirname(root) for root in roots]
    found = []
    for folder in folders:
        try:
            found.append(volumes.identify(folder))
        except OSError as err:
            raise OffloadError(f"The destination {folder} cannot be reached: {err.strerror or err}") from err
    offload_id = records.create_offload(
        store, source, os.path.basename(source), hash_format,
        json.dumps([f for f in extra_formats if f != hash_format]),
        offload_options.cascading(store) if cascade is None else cascade,
        [(str(root), folder, v.device, v.mount_point, v.fs_id) for root, folder, v in zip(roots, folders, found)])
    return offload_id


def shared_devices(folders):
    """A warning for every two destination folders on one physical device: they
    halve the speed and are no backup of each other."""
    seen = {}
    warnings = []
    for folder in folders:
        try:
            device = volumes.physical_device(folder)
        except OSError:
            continue
        if device in seen:
            warnings.append(f"{seen[device]} and {folder} are on one device: the copies take twice as long "
                            "and are no backup of each other.")
        else:
            seen[device] = folder
    return warnings


def destination_notes(folders):
    """What the operator should know of chosen destination folders before an offload
    starts: two on one device, and the room on each."""
    folders = [os.path.realpath(os.path.expanduser(f.strip())) for f in folders if isinstance(f, str) and f.strip()]
    folders = [f for f in dict.fromkeys(folders) if os.path.isdir(f)]
    free = {}
    for folder in folders:
        try:
            free[folder] = volumes.free_bytes(folder)
        except OSError:
            continue
    return {"warnings": shared_devices(folders), "free": free}


def reopen(store, offload_id):
    """Marks an interrupted or failed offload as running again, for a resume."""
    resumable = ("interrupted", "failed", "cancelled")
    state = records.reopen_offload(store, offload_id, resumable)
    if state is None:
        raise OffloadError("There is no such offload.")
    if state not in resumable:
        raise OffloadError(f"This offload is {state}; only a stopped offload can be resumed.")


def mark_interrupted(store):
    """At start: an offload still marked running was stopped by the end of the
    previous service; say so, so that it can be resumed."""
    records.interrupt_running_offloads(store, INTERRUPTED_MESSAGE)


@dataclass
class Destination:
    """One destination of an offload: the folder the operator chose, the root of the
    copy inside it, the volume it was on when the offload started, and how it fares."""
    position: int
    folder: str
    root: str
    volume: volumes.Volume | None
    state: str = "ok"  # ok, gone, no_history
    message: str = ""

    @property
    def gone(self):
        return self.state == "gone"

    def final(self, rel_path):
        return os.path.join(self.root, *rel_path.split("/"))


def gone_message(dest):
    drive = dest.volume.mount_point if dest.volume else dest.folder
    where = dest.folder if drive == dest.folder else f"{dest.folder} on {drive}"
    return f"The drive of {where} went away; reconnect it and resume."


def load(store, offload_id):
    offload = records.offload_row(store, offload_id)
    dests = []
    for r in records.offload_destination_rows(store, offload_id):
        volume = volumes.Volume(r["device"], r["mount_point"], r["fs_id"]) if r["device"] is not None else None
        dests.append(Destination(r["position"], r["folder"] or os.path.dirname(r["root"]), r["root"], volume,
                                 r["state"], r["message"]))
    return offload, dests


def save_destination(store, offload_id, dest):
    volume = dest.volume
    records.save_destination(store, offload_id, dest.position, dest.state, dest.message,
                             volume.device if volume else None, volume.mount_point if volume else "",
                             volume.fs_id if volume else "")


def run(store, job, offload_id, creator, on_clip=None, limit_bytes_per_s=0):
    """The body of an offload job (new or resumed). `on_clip(clip_id)` is called for
    every clip once a hash list records a verified copy of it."""
    offload, _dests = load(store, offload_id)
    source = offload["source_path"]
    try:
        return _run(store, job, offload, creator, on_clip, limit_bytes_per_s)
    except Cancelled:
        finish(store, offload_id, "cancelled", "Cancelled; files copied so far are verified and kept.")
        raise
    except JobFailed as err:
        finish(store, offload_id, "interrupted" if not os.path.isdir(source) else "failed", str(err))
        raise
    except Exception as err:
        finish(store, offload_id, "failed", f"Stopped by an internal error: {err}")
        raise


def _run(store, job, offload, creator, on_clip, limit):
    offload_id, source, fmt = offload["id"], offload["source_path"], offload["hash_format"]
    formats = [fmt] + [f for f in json_list(offload["extra_formats"]) if f != fmt]
    _, dests = load(store, offload_id)
    job.say(f"Reading {source}")
    try:
        skipped = []
        files = scan(source, skipped)
    except OSError as err:
        raise JobFailed(f"The source {source} cannot be read: {err.strerror or err}") from err
    records.record_scan(store, offload_id, [(f.rel_path, f.size, f.mtime_ns) for f in files])
    records.record_skipped(store, offload_id, skipped)

    # Every destination is checked to be the volume it was when the offload began
    # (a resume checks again), and to have room, before the first byte is written.
    for dest in dests:
        if dest.volume is None:
            dest.volume = volumes.identify(dest.folder) if os.path.isdir(dest.folder) else None
        if dest.volume is None or not volumes.same_volume(dest.folder, dest.volume):
            dest.state, dest.message = "gone", gone_message(dest)
        else:
            # The same drive may be back under another device number: it is known by
            # that from now on.
            dest.volume = volumes.identify(dest.folder)
            if dest.state == "gone":
                dest.state, dest.message = "ok", ""
        save_destination(store, offload_id, dest)
    made = records.offload_copies(store, offload_id)
    check_room(store, offload_id, files, dests, made)

    meter = Meter(job, len(files), sum(f.size for f in files), limit)
    lock = threading.Lock()
    known = {d.position: hashlist.recorded(d.root) if os.path.isdir(d.root) else {} for d in dests}
    history = {position: {rel: hashes[fmt] for rel, (_size, hashes, _mtime) in files_known.items() if fmt in hashes}
               for position, files_known in known.items()}
    entries = {d.position: [] for d in dests}
    by_final = {}

    def still_there(final):
        dest = by_final[final]
        with lock:
            if dest.gone:
                return False
            if volumes.same_volume(dest.folder, dest.volume):
                return True
            dest.state, dest.message = "gone", gone_message(dest)
        save_destination(store, offload_id, dest)
        job.say(dest.message)
        return False

    proved_hash = {}  # (position, rel_path): the hash a copy was proved with in this run

    def copied(f, dest, hashes, action=None):
        """A proved copy on `dest`; it counts once the hash list there records it."""
        digest = hashes[fmt]
        action = action or ("verified" if history[dest.position].get(f.rel_path) == digest else "original")
        entries[dest.position].append(hashlist.Entry(f.rel_path, f.size, f.mtime_ns / 1e9, hashes, action,
                                                     datetime.now(timezone.utc)))
        records.record_copy(store, offload_id, dest.position, f.rel_path, "copied", digest)
        proved_hash[(dest.position, f.rel_path)] = digest

    def not_counted(f, targets, message):
        for dest in targets:
            records.record_copy(store, offload_id, dest.position, f.rel_path, "failed", None, message)
        job.progress["files_failed"] += 1

    def conclude(proving, last_pass):
        f, targets, future = proving
        try:
            hashes, outcome = future.result()
        except OSError as err:
            not_counted(f, targets, f"Not verified: {err.strerror or err}.")
            return
        whole = True
        for dest in targets:
            problem = outcome[dest.final(f.rel_path)]
            if problem is None:
                copied(f, dest, hashes)
                continue
            whole = False
            if problem != GONE:
                records.record_copy(store, offload_id, dest.position, f.rel_path, "failed", None,
                                    f"Not counted: {problem}.")
                job.progress["files_failed"] += 1
        if whole and last_pass:
            meter.proved(f.size)

    def from_card(f):
        return os.path.join(source, *f.rel_path.split("/")), None

    def copy_pass(pass_dests, source_of, last_pass):
        """Copies every file to the destinations of `pass_dests` that still need it,
        from where `source_of(file)` says, with the hash it must have (or None)."""
        proving = None
        try:
            for f in files:
                job.check()
                job.progress["current"] = f.rel_path
                targets, handled = [], 0
                for dest in pass_dests:
                    if dest.gone:
                        continue
                    before = made.get((dest.position, f.rel_path))
                    if before is not None and before["state"] == "verified":
                        handled += 1  # a hash list there records it already
                        continue
                    again = recheck(dest, f, before, formats, job) if before and before["state"] == "copied" else None
                    if again is not None:
                        copied(f, dest, again)  # proved before the stop and still whole
                        handled += 1
                        continue
                    if before is None and proved_before(dest, f, known[dest.position].get(f.rel_path), fmt):
                        digest = known[dest.position][f.rel_path][1][fmt]
                        records.record_copy(store, offload_id, dest.position, f.rel_path, "verified", digest,
                                            ALREADY_THERE)
                        made[(dest.position, f.rel_path)] = {"state": "verified", "hash": digest}
                        proved_hash[(dest.position, f.rel_path)] = digest
                        job.say(f"{f.rel_path}: {ALREADY_THERE}")
                        handled += 1
                        continue
                    final = dest.final(f.rel_path)
                    by_final[final] = dest
                    if still_there(final):  # checked before any file is created there
                        targets.append(dest)
                if not targets:
                    meter.skip(f.size, proved=last_pass and handled == len(pass_dests))
                    continue
                src, expected = source_of(f)
                try:
                    job.say(f"Copying {f.rel_path}")
                    # A cascaded copy is proved against the card's hash, not against the
                    # copy it is made from.
                    copy, proof = copy_out(src, [d.final(f.rel_path) for d in targets], formats, job, meter,
                                           writers, prover, still_there, expected, checkers,
                                           lambda final: by_final[final].folder)
                except OSError as err:
                    if not os.path.isdir(source) and expected is None:
                        raise JobFailed(f"The source {source} went away during the copy of {f.rel_path}. "
                                        "Reconnect it and resume the offload.") from err
                    not_counted(f, targets, f"Not copied: {err.strerror or err}.")
                    continue
                if proving is not None:
                    try:
                        conclude(proving, last_pass)
                    except BaseException:
                        discard(copy, proof)
                        raise
                proving = (f, targets, proof)
            if proving is not None:
                current, proving = proving, None
                conclude(current, last_pass)
        finally:
            if proving is not None:
                # Stopping: a file whose copies are proved whole still counts.
                try:
                    conclude(proving, last_pass)
                except Exception:
                    pass

    # Cascading: the card is read once, to the first destination; once that copy is
    # proved the others are made from it, each proved against the card's hash.
    first = dests[0]

    def from_first_copy(f):
        before = made.get((first.position, f.rel_path))
        digest = proved_hash.get((first.position, f.rel_path)) or \
            (before["hash"] if before is not None and before["state"] == "verified" else None)
        if digest is None or first.gone:
            return from_card(f)
        return first.final(f.rel_path), digest

    if offload["cascade"] and len(dests) > 1:
        passes = [([first], from_card, False), (dests[1:], from_first_copy, True)]
    else:
        passes = [(dests, from_card, True)]
    # The copies of a file are read back and proved as they are written, and while
    # the next file is copied.
    with ThreadPoolExecutor(len(dests), "offload-write") as writers, \
            ThreadPoolExecutor(1, "offload-prove") as prover, \
            ThreadPoolExecutor(len(dests), "offload-check") as checkers:
        try:
            for pass_dests, source_of, last_pass in passes:
                if not last_pass:
                    job.say(f"Copying {source} to {first.root} first")
                copy_pass(pass_dests, source_of, last_pass)
                if not last_pass:
                    job.say(f"Everything is read from {source}; the other copies are made from {first.root}")
        finally:
            write_histories(store, offload, dests, entries, creator, on_clip)

    return conclude_offload(store, offload_id, files, dests)


ALREADY_THERE = "already on this destination and in its hash list, with the same size and time; not copied again."


def proved_before(dest, f, known, fmt):
    """Whether the history of `dest` records this file of the card (same size and
    modification time) with a hash of the offload's format, and the copy is there."""
    if known is None or fmt not in known[1]:
        return False
    size, _hashes, mtime = known
    final = dest.final(f.rel_path)
    try:
        st = os.stat(final, follow_symlinks=False)
    except OSError:
        return False
    return size == f.size == st.st_size and mtime == hashlist.iso(f.mtime_ns / 1e9)


def recheck(dest, f, before, formats, job):
    """The hashes of a copy proved in an earlier run, read again from its drive, when
    it is still whole there; else None."""
    try:
        hashes = hashes_of_file(dest.final(f.rel_path), formats, job)
    except OSError:
        return None
    return hashes if hashes[formats[0]] == before["hash"] else None


def check_room(store, offload_id, files, dests, made):
    """Refuses the offload when a destination has too little room for what it will
    get; names two destinations that share a physical device."""
    for dest in dests:
        if dest.gone:
            continue
        sizes = [f.size for f in files
                 if made.get((dest.position, f.rel_path), {"state": "failed"})["state"] == "failed"
                 and not os.path.lexists(dest.final(f.rel_path))]
        needed = volumes.room_needed(sizes)
        free = volumes.free_bytes(dest.folder)
        if sizes and needed > free:
            raise JobFailed(f"The destination {dest.folder} needs {volumes.size_text(needed)} for this offload "
                            f"but has {volumes.size_text(free)} free. Nothing was copied.")


def write_histories(store, offload, dests, entries, creator, on_clip):
    """Writes each destination's new generation on its own: a failure on one drive is
    that drive's alone. The copies a generation records count as verified there."""
    clips = set()
    for dest in dests:
        listed = entries[dest.position]
        if not listed or dest.gone:
            continue
        if not volumes.same_volume(dest.folder, dest.volume):
            dest.state, dest.message = "gone", gone_message(dest)
            save_destination(store, offload["id"], dest)
            continue
        folder = os.path.join(dest.root, hashlist.HISTORY_FOLDER)
        try:
            manifest = hashlist.write_generation(dest.root, listed, creator)
        except (OSError, hashlist.HistoryError) as err:
            dest.state = "no_history"
            dest.message = (f"Copied, no hash list: the hash list in {dest.root} could not be written "
                            f"({getattr(err, 'strerror', None) or err}). Resume to write it.")
            save_destination(store, offload["id"], dest)
            continue
        if not volumes.same_volume(dest.folder, dest.volume):
            # Gone while its history was written: what landed in the empty mount point
            # goes again, and nothing counts there until a resume writes it anew.
            take_back(os.path.join(folder, hashlist.CHAIN_FILE), None)
            take_back(manifest, dest.folder)
            dest.state, dest.message = "gone", gone_message(dest)
            save_destination(store, offload["id"], dest)
            continue
        if dest.state == "no_history":
            dest.state, dest.message = "ok", ""
            save_destination(store, offload["id"], dest)
        clips |= record_verified(store, offload, dest, listed)
    if on_clip is not None:
        for clip_id in sorted(clips):
            on_clip(clip_id)


def conclude_offload(store, offload_id, files, dests):
    made = records.offload_copies(store, offload_id)
    states = {}
    for f in files:
        found = [made.get((d.position, f.rel_path), {"state": None})["state"] for d in dests]
        states[f.rel_path] = "verified" if all(s == "verified" for s in found) else \
            "failed" if "failed" in found else "pending"
    records.record_file_states(store, offload_id, states)
    done = sum(1 for f in files if all(made.get((d.position, f.rel_path), {"state": None})["state"] == "verified"
                                       for d in dests))
    failed = len({rel for (_, rel), r in made.items() if r["state"] == "failed"})
    troubles = [d.message for d in dests if d.state != "ok"]
    if done < len(files) or troubles:
        parts = [f"{done} of {len(files)} files verified on every destination"]
        if failed:
            parts.append(f"{failed} not counted (see the list)")
        message = "; ".join(parts) + "." + "".join(" " + t for t in troubles)
        finish(store, offload_id, "failed", message)
        raise JobFailed(message)
    message = f"{done} files verified on {len(dests)} destination{'s' if len(dests) > 1 else ''}."
    finish(store, offload_id, "done", message)
    return message


def record_verified(store, offload, dest, listed):
    """The copies a written generation records become verified on `dest`; a media
    file becomes (or stays) a clip with its copy there. Returns the ids of the clips
    whose previews are still to be made."""
    fmt = offload["hash_format"]
    return records.record_history_written(store, offload, dest.position, [
        (e.rel_path, e.size, e.hashes[fmt], dest.final(e.rel_path), media_kind(e.rel_path),
         e.rel_path.rsplit("/", 1)[-1], reel_name(e.rel_path.rsplit("/", 1)[-1])) for e in listed])


def finish(store, offload_id, state, message):
    records.finish_offload(store, offload_id, state, message)


def reel_name(file_name):
    """A reel name for editorial lists: the file's stem, letters and digits only,
    upper case, at most 8 characters (the EDL's reel field)."""
    stem = os.path.splitext(file_name)[0]
    cleaned = "".join(ch for ch in stem.upper() if ch.isascii() and ch.isalnum())
    return cleaned[:8] or "AX"


def card_safety(store, offload_id, needed=None):
    """Whether the card of an offload is safe to format: every file the offload found
    on it is proved, with its hash list written, on at least `needed` destinations
    (Settings by default) on different volumes, counting every offload of the card."""
    needed = needed or offload_options.copies_to_format(store)
    row = records.offload_row(store, offload_id)
    counts = records.proved_volume_counts(store, offload_id)
    proved = min(counts, default=0)
    safe = bool(counts) and len(counts) == row["files_total"] and proved >= needed
    if safe:
        text = f"Safe to format: every file is proved on {proved} destination{'s' * (proved != 1)}."
    else:
        short = sum(1 for n in counts if n < needed)
        text = (f"Not safe to format: {short} of {len(counts)} files are proved on fewer than {needed} "
                f"destination{'s' * (needed != 1)}.")
    return {"safe": safe, "needed": needed, "proved": proved, "text": text}


def known_card_safety(store, offload_id):
    """`card_safety` with the Settings' number of copies, worked out again only when the
    records it depends on or that number have changed since it was last."""
    needed = offload_options.copies_to_format(store)
    version = records.card_version(store, offload_id)  # read first: a result is never older than its key
    memo = store.memo.setdefault("card_safety", {})
    kept = memo.get(offload_id)
    if kept is None or kept[0] != (version, needed):
        kept = ((version, needed), card_safety(store, offload_id, needed))
        memo[offload_id] = kept
    return kept[1]


def summary(store, offload_id):
    offload, dests = load(store, offload_id)
    if offload is None:
        return None
    failures = records.offload_failures(store, offload_id)
    counts = records.copy_state_counts(store, offload_id, ALREADY_THERE)
    data = dict(offload)
    data["extra_formats"] = json_list(offload["extra_formats"])
    data["safety"] = known_card_safety(store, offload_id)
    data.update(failures=failures, destinations=[{
        "folder": d.folder, "root": d.root, "state": d.state, "message": d.message,
        "mount_point": d.volume.mount_point if d.volume else "",
        "device": d.volume.device if d.volume else None, "fs_id": d.volume.fs_id if d.volume else "",
        "verified": counts.get((d.position, "verified"), 0), "copied": counts.get((d.position, "copied"), 0),
        "failed": counts.get((d.position, "failed"), 0), "skipped": counts.get((d.position, "skipped"), 0)}
        for d in dests])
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


def annotate_safety(store, clips):
    """Adds to each clip record whether its card is safe to format, judged by the
    latest offload of that card."""
    latest = {}
    for clip in clips:
        name = clip.get("source_name")
        if name not in latest:
            offload_id = records.latest_offload_id(store, name)
            latest[name] = known_card_safety(store, offload_id) if offload_id else None
        clip["card_safety"] = latest[name]
    return clips


def json_list(text):
    return json_destinations(text)
