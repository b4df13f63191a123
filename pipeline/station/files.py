"""Files the service writes are written whole: under a hidden temporary name in the
same folder, flushed to the drive, renamed over the final name, and the folder
flushed too, so that after a crash or a power cut a reader finds either the old file
or the whole new one, never a part."""

import contextlib
import os
import tempfile


def fsync_folder(folder):
    fd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def safe_name(name, fallback):
    """`name` as a file name of letters, digits, "-", "_" and "." (anything else
    becomes "_"), never hidden; `fallback` when nothing is left."""
    return "".join(ch if ch.isalnum() or ch in "-_." else "_" for ch in name).lstrip(".") or fallback


def partial_name(path):
    folder, name = os.path.split(os.path.abspath(path))
    return os.path.join(folder, f".{name}.partial")


@contextlib.contextmanager
def replacing(path, partial=None):
    """Yields a temporary path beside `path` for the caller (or a tool) to write;
    when the block succeeds the file is flushed and renamed over `path`, otherwise
    it is removed. `partial` fixes the temporary name (one that a restart can find
    and clean up); by default it is a fresh unique name."""
    folder = os.path.dirname(os.path.abspath(path))
    if partial is None:
        fd, partial = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".partial", dir=folder)
        os.close(fd)
    try:
        yield partial
        fd = os.open(partial, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(partial)
        raise
    fsync_folder(folder)


def write_whole(path, data, mode=0o644):
    """Writes `data` (bytes, or text as UTF-8) as the whole content of `path`."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    with replacing(path) as partial:
        with open(partial, "wb") as out:
            out.write(data)
        os.chmod(partial, mode & ~UMASK)


def _read_umask():
    # Read once while the service starts, before any thread could create a file.
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


UMASK = _read_umask()
