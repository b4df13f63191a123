"""Checks of copies after their offload, recorded where the copies live: "Verify again"
on a clip, "Verify drive" on a destination, and the re-copy of a failed copy from a
good one on another destination.

Each check adds a generation to the destination's hash-list history with the outcome
of every file it looked at: verified (the hash matches), failed (it does not; the
hash found is written), or missing (failed, with neither size nor hash). A re-copy
is proved against the hash the history recorded, never against the copy it came from.
"""

import os
from datetime import datetime, timezone

from . import copier, digests, files, hashlist, offload, volumes
from . import store as records
from .jobs import JobFailed


def check_file(path, hash_format, expected, job):
    """(outcome, hash found): outcome is verified, failed, missing or unreadable."""
    try:
        found = copier.hash_file(path, hash_format, job)
    except FileNotFoundError:
        return "missing", None
    except OSError:
        return "unreadable", None
    return ("verified" if found == expected else "failed"), found


def entry_for(rel_path, path, hash_format, outcome, found, expected):
    """The hash-list entry that records one check."""
    now = datetime.now(timezone.utc)
    if outcome == "verified":
        st = os.stat(path)
        return hashlist.Entry(rel_path, st.st_size, st.st_mtime, {hash_format: expected}, "verified", now)
    if outcome == "failed":
        st = os.stat(path)
        return hashlist.Entry(rel_path, st.st_size, st.st_mtime, {hash_format: found}, "failed", now)
    return hashlist.Entry(rel_path, None, 0, {hash_format: ""}, "failed", now)


COPY_STATES = {"verified": "ok", "failed": "mismatch", "missing": "missing", "unreadable": "unreadable"}


def record(store, offload_row, dest, results, creator):
    """Writes one generation of `results` at `dest` and keeps the records in step with
    it; each result is (rel_path, outcome, hash found, hash expected, their format)."""
    if not volumes.same_volume(dest.folder, dest.volume):
        raise JobFailed(offload.gone_message(dest))
    entries = [entry_for(rel, dest.final(rel), fmt or offload_row["hash_format"], outcome, found, expected)
               for rel, outcome, found, expected, fmt in results if outcome != "unreadable"]
    if entries:
        try:
            hashlist.write_generation(dest.root, entries, creator, process="in-place")
        except (OSError, hashlist.HistoryError) as err:
            raise JobFailed(f"The check could not be recorded in {dest.root}: "
                            f"{getattr(err, 'strerror', None) or err}") from err
    outcomes = []
    for rel, outcome, _found, _expected, _fmt in results:
        state, message = ("verified", "") if outcome == "verified" else \
            ("failed", f"Checked again: the copy in {os.path.dirname(dest.final(rel))} is {outcome}.")
        outcomes.append((rel, dest.final(rel), state, message, COPY_STATES[outcome]))
    records.record_check(store, offload_row["id"], dest.position, outcomes)


def verify_clip(store, job, clip_id, creator):
    """Reads every recorded copy of a clip again; on each destination a generation
    records the outcome."""
    clip = records.clip_check_basics(store, clip_id)
    if clip is None or not clip["hash"]:
        raise JobFailed("This clip has no recorded hash to check against.")
    paths = records.copy_paths(store, clip_id)
    # The copies may come from several offloads of the card; each lies in the root of one.
    by_path = {}
    for offload_id in records.offload_ids_of_card(store, clip["source_name"], clip["hash_format"]):
        offload_row, dests = offload.load(store, offload_id)
        by_path.update({d.final(clip["rel_path"]): (offload_row, d) for d in dests})
    outcomes = []
    for path in paths:
        job.say(f"Checking {path}")
        outcome, found = check_file(path, clip["hash_format"], clip["hash"], job)
        outcomes.append(outcome)
        # A copy on a drive that is not there now is recorded here only: its history
        # is on that drive.
        if path in by_path and volumes.same_volume(by_path[path][1].folder, by_path[path][1].volume):
            offload_row, dest = by_path[path]
            record(store, offload_row, dest, [(clip["rel_path"], outcome, found, clip["hash"], clip["hash_format"])],
                   creator)
        else:
            records.set_copy_state(store, clip_id, path, COPY_STATES[outcome])
    good = outcomes.count("verified")
    return f"{clip['name']}: {good} of {len(outcomes)} copies match their hash."


def destination(store, offload_id, position):
    offload_row, dests = offload.load(store, offload_id)
    if offload_row is None:
        raise JobFailed("There is no such offload.")
    for dest in dests:
        if dest.position == position:
            return offload_row, dest
    raise JobFailed("The offload has no such destination.")


def verify_drive(store, job, offload_id, position, creator):
    """Checks every file the history of one destination records, and records the
    outcome of each in a new generation there."""
    offload_row, dest = destination(store, offload_id, position)
    if not volumes.same_volume(dest.folder, dest.volume):
        raise JobFailed(offload.gone_message(dest))
    fmt = offload_row["hash_format"]
    known = hashlist.recorded(dest.root)
    if not known:
        raise JobFailed(f"{dest.root} has no hash list to check against.")
    results = []
    job.progress.update(files_total=len(known), files_done=0)
    for rel, (_size, hashes, _mtime) in sorted(known.items()):
        # A file an earlier offload recorded in another format is checked in that one.
        use = fmt if fmt in hashes else next(iter(hashes))
        job.say(f"Checking {rel}")
        outcome, found = check_file(dest.final(rel), use, hashes[use], job)
        results.append((rel, outcome, found, hashes[use], use))
        job.progress["files_done"] += 1
    record(store, offload_row, dest, results, creator)
    bad = [f"{rel} {outcome}" for rel, outcome, _, _, _ in results if outcome != "verified"]
    message = f"{len(results) - len(bad)} of {len(results)} files on {dest.root} match their hash list."
    if bad:
        raise JobFailed(message + " Not matching: " + ", ".join(bad[:10]) + ("…" if len(bad) > 10 else "") +
                        ". Re-copy them from another destination.")
    return message


def recopy(store, job, offload_id, position, creator):
    """Replaces every failed or missing copy on one destination with a copy of a good
    one from another destination of the offload, proved against the recorded hash."""
    offload_row, dest = destination(store, offload_id, position)
    _, dests = offload.load(store, offload_id)
    if not volumes.same_volume(dest.folder, dest.volume):
        raise JobFailed(offload.gone_message(dest))
    fmt = offload_row["hash_format"]
    failed = [rel for _, rel in records.copies_in_state(store, offload_id, "failed", position)]
    known = hashlist.recorded(dest.root)
    good = set(records.copies_in_state(store, offload_id, "verified"))
    results, problems = [], []
    for rel in failed:
        expected = (known.get(rel) or (None, {}, None))[1].get(fmt) or records.offload_file_hash(store, offload_id, rel)
        donors = [d for d in dests if d.position != position and (d.position, rel) in good
                  and volumes.same_volume(d.folder, d.volume)]
        if not expected or not donors:
            problems.append(f"{rel}: no good copy on another destination")
            continue
        job.say(f"Copying {rel} again from {donors[0].root}")
        try:
            copy_proved(donors[0].final(rel), dest.final(rel), fmt, expected, job)
        except (OSError, ValueError) as err:
            problems.append(f"{rel}: {getattr(err, 'strerror', None) or err}")
            continue
        results.append((rel, "verified", expected, expected, fmt))
    if results:
        record(store, offload_row, dest, results, creator)
    message = f"{len(results)} of {len(failed)} failed copies on {dest.root} copied again and proved."
    if problems:
        raise JobFailed(message + " " + "; ".join(problems) + ".")
    return message


def copy_proved(src, final, hash_format, expected, job):
    """Copies `src` to `final` through a partial file; the copy takes its place only
    when both the bytes read and the bytes read back from the drive have the hash
    `expected`."""
    partial = copier.partial_path(final)
    os.makedirs(os.path.dirname(final), exist_ok=True)
    if os.path.lexists(partial):
        os.unlink(partial)
    try:
        st = os.stat(src)
        read = digests.new(hash_format)
        with open(src, "rb", buffering=0) as reader, open(partial, "xb", buffering=0) as out:
            buf = bytearray(copier.CHUNK)
            view = memoryview(buf)
            offset = 0
            while n := reader.readinto(buf):
                job.check()
                read.update(view[:n])
                copier.write_all(out, view[:n], offset)
                offset += n
            copier.put_on_drive(out, 0, offset, whole=True)
        read_back = copier.hash_file(partial, hash_format, job)
        if read.hexdigest() != expected:
            raise ValueError(f"the copy in {os.path.dirname(src)} no longer matches its hash list")
        if read_back != expected:
            raise ValueError(f"the new copy in {os.path.dirname(final)} does not match the hash list")
        os.utime(partial, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.replace(partial, final)
        files.fsync_folder(os.path.dirname(final))
    finally:
        if os.path.lexists(partial):
            os.unlink(partial)
