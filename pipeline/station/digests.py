"""Hash functions for copies and hash lists: the formats of ASC MHL that matter on a
set. xxh128 is the default for new offloads: it costs a fraction of md5 or sha1 and
leaves the copy limited by the drives rather than by the processor. md5 and sha1 are
there for deliveries that ask for them.

The xxHash functions come from Debian's binding, which lets go of the interpreter
lock while it hashes, so hashing on one thread runs beside copying on another.
"""

import hashlib

import xxhash

# In the order the standard lists them in a hash entry.
FORMATS = ("md5", "sha1", "xxh128", "xxh3", "xxh64")
DEFAULT = "xxh128"

_XXHASH = {"xxh64": xxhash.xxh64, "xxh3": xxhash.xxh3_64, "xxh128": xxhash.xxh3_128}


def available():
    """The hash formats this station can compute, the default first."""
    return (DEFAULT,) + tuple(f for f in FORMATS if f != DEFAULT)


def new(hash_format, data=b""):
    """A running hash of `hash_format`; `hexdigest()` gives the value as the standard
    writes it (lower-case hex of the big-endian value)."""
    if hash_format in _XXHASH:
        return _XXHASH[hash_format](data)
    if hash_format in ("md5", "sha1"):
        return hashlib.new(hash_format, data)
    raise ValueError(f"unknown hash format {hash_format!r}")


class Several:
    """Several formats of one stream, computed from the same reads."""

    def __init__(self, formats):
        self.hashes = {f: new(f) for f in formats}

    def update(self, data):
        for h in self.hashes.values():
            h.update(data)

    def hexdigests(self):
        return {f: h.hexdigest() for f, h in self.hashes.items()}


def several(formats):
    return Several(formats)


def ordered(hashes):
    """(format, value) pairs of `hashes` in the standard's order."""
    return [(f, hashes[f]) for f in FORMATS if f in hashes]
