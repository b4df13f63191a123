"""Hash functions for copies and hash lists: md5 and sha1 from the standard library,
and xxh64 from the system's xxHash library where one is installed. xxh64 is what
offload tools on a set use by default: it costs a fraction of sha1 and leaves the
copy limited by the drives rather than by the processor.

The xxHash library is reached through ctypes, which lets go of the interpreter lock
for the length of each call, so hashing on one thread runs beside copying on another.
"""

import ctypes
import ctypes.util
import hashlib
import threading

XXH64_LIBRARIES = ("libxxhash.so.0", "libxxhash.0.dylib", "libxxhash.dylib")


def _load_xxhash():
    names = list(XXH64_LIBRARIES)
    found = ctypes.util.find_library("xxhash")
    if found:
        names.append(found)
    for name in names:
        try:
            lib = ctypes.CDLL(name)
            lib.XXH64_createState.restype = ctypes.c_void_p
            lib.XXH64_createState.argtypes = []
        except (OSError, AttributeError):
            continue
        lib.XXH64_freeState.argtypes = [ctypes.c_void_p]
        lib.XXH64_freeState.restype = ctypes.c_int
        lib.XXH64_reset.argtypes = [ctypes.c_void_p, ctypes.c_ulonglong]
        lib.XXH64_reset.restype = ctypes.c_int
        lib.XXH64_update.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        lib.XXH64_update.restype = ctypes.c_int
        lib.XXH64_digest.argtypes = [ctypes.c_void_p]
        lib.XXH64_digest.restype = ctypes.c_ulonglong
        return lib
    return None


_xxhash = _load_xxhash()


class Xxh64:
    """A running xxh64 (seed 0), written as the standard's 16 lower-case hex digits
    of the big-endian value."""

    name = "xxh64"

    def __init__(self, data=b""):
        state = _xxhash.XXH64_createState()
        if not state:
            raise MemoryError("no memory for an xxh64 state")
        self._state = ctypes.c_void_p(state)
        self._lock = threading.Lock()
        _xxhash.XXH64_reset(self._state, 0)
        if data:
            self.update(data)

    def update(self, data):
        view = memoryview(data).cast("B")
        if not view.nbytes:
            return
        if view.readonly:
            # ctypes can point at writable buffers only; a read-only one is copied.
            view = memoryview(bytearray(view))
        pointer = (ctypes.c_char * view.nbytes).from_buffer(view)
        with self._lock:
            if self._state is None:
                raise ValueError("the hash is finished")
            _xxhash.XXH64_update(self._state, pointer, view.nbytes)

    def hexdigest(self):
        with self._lock:
            if self._state is None:
                raise ValueError("the hash is finished")
            return f"{_xxhash.XXH64_digest(self._state):016x}"

    def __del__(self):
        state, self._state = getattr(self, "_state", None), None
        if state is not None and _xxhash is not None:
            _xxhash.XXH64_freeState(state)


def available():
    """The hash formats this machine can compute, the preferred one first."""
    return ("xxh64", "sha1", "md5") if _xxhash is not None else ("sha1", "md5")


DEFAULT = available()[0]


def new(hash_format, data=b""):
    """A running hash of `hash_format` ("xxh64", "sha1" or "md5")."""
    if hash_format == "xxh64":
        if _xxhash is None:
            raise ValueError("xxh64 needs the xxHash library, which is not installed on this machine")
        return Xxh64(data)
    if hash_format in ("sha1", "md5"):
        return hashlib.new(hash_format, data)
    raise ValueError(f"unknown hash format {hash_format!r}")
