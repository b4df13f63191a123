"""ASC MHL 2.0 histories: an `ascmhl/` folder in the root of every copy, holding one
manifest per generation and the chain file that lists them with their C4 ids.

A generation lists the files that one offload wrote or checked, each with its size,
modification time and hashes (one or two formats, in the standard's order), and
what happened to it: original (hashed for the first time), verified (matched the
hash recorded before) or failed (did not; a file found missing has no size and an
empty hash). Directory and root hashes are optional in the standard and are not
written. A generation is written whole or not at all, under a number no manifest
in the folder has used.
"""

import hashlib
import os
import socket
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from datetime import datetime, timezone

from . import digests, files

HISTORY_FOLDER = "ascmhl"
CHAIN_FILE = "ascmhl_chain.xml"
MANIFEST_NS = "urn:ASC:MHL:v2.0"
CHAIN_NS = "urn:ASC:MHL:DIRECTORY:v2.0"
ALL_FORMATS = ("c4", "md5", "sha1", "xxh128", "xxh3", "xxh64")
# The offload reports are kept beside the history in the root of every copy; neither
# is footage.
REPORT_FOLDER = "offload_reports"
IGNORE_PATTERNS = (".DS_Store", "ascmhl", "ascmhl/", REPORT_FOLDER, REPORT_FOLDER + "/", "._*", ".*.quenmar-partial")
C4_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


@dataclass
class Entry:
    rel_path: str
    size: int
    mtime: float
    hashes: dict  # format: value; the first is what the copy was proved with
    action: str  # original, verified or failed
    hashdate: datetime


@dataclass
class Creator:
    tool: str
    version: str
    author: str = ""
    comment: str = ""


class HistoryError(Exception):
    pass


def iso(moment):
    if isinstance(moment, (int, float)):
        moment = datetime.fromtimestamp(moment, timezone.utc)
    return moment.astimezone(timezone.utc).replace(microsecond=0).isoformat()


def c4_id(data):
    """The C4 id of a byte string: SHA-512 in base 58, padded to 88 digits, "c4" first."""
    number = int.from_bytes(hashlib.sha512(data).digest(), "big")
    digits = []
    while number:
        number, rest = divmod(number, 58)
        digits.append(C4_ALPHABET[rest])
    return "c4" + "".join(reversed(digits)).rjust(88, "1")


def read_chain(root):
    """[(sequence number, manifest file name, c4 id)] of the history at `root`, or []."""
    path = os.path.join(root, HISTORY_FOLDER, CHAIN_FILE)
    try:
        tree = ET.parse(path)
    except FileNotFoundError:
        return []
    except ET.ParseError as err:
        raise HistoryError(f"the hash-list chain {path} cannot be read: {err}") from err
    chain = []
    for item in tree.getroot().findall(f"{{{CHAIN_NS}}}hashlist"):
        chain.append((
            int(item.get("sequencenr")),
            item.findtext(f"{{{CHAIN_NS}}}path"),
            item.findtext(f"{{{CHAIN_NS}}}c4"),
        ))
    return chain


def verify_chain(root):
    """Problems found in the history at `root` (a missing or altered manifest): []."""
    problems = []
    for number, name, c4 in read_chain(root):
        path = os.path.join(root, HISTORY_FOLDER, name)
        try:
            with open(path, "rb") as f:
                actual = c4_id(f.read())
        except OSError as err:
            problems.append(f"generation {number} ({name}) cannot be read: {err.strerror}")
            continue
        if actual != c4:
            problems.append(f"generation {number} ({name}) was changed after it was written")
    return problems


def read_manifest(path, with_times=False):
    """[(rel_path, size, {format: (hash, action)})] of one manifest, each with the
    file's modification time as written when `with_times`."""
    root = ET.parse(path).getroot()
    entries = []
    for item in root.iter(f"{{{MANIFEST_NS}}}hash"):
        path_el = item.find(f"{{{MANIFEST_NS}}}path")
        hashes = {}
        for fmt in ALL_FORMATS:
            el = item.find(f"{{{MANIFEST_NS}}}{fmt}")
            if el is not None:
                hashes[fmt] = (el.text, el.get("action"))
        size = path_el.get("size")
        entry = (path_el.text, int(size) if size is not None else None, hashes)
        entries.append(entry + (path_el.get("lastmodificationdate"),) if with_times else entry)
    return entries


def known_hashes(root, hash_format):
    """The latest recorded hash of each file in the history at `root`."""
    return {rel: hashes[hash_format] for rel, (_size, hashes, _mtime) in recorded(root).items()
            if hash_format in hashes}


def recorded(root):
    """{rel_path: (size, {format: hash}, modification time)}: what the history at
    `root` last recorded of each file as original or verified. A failed check does not
    replace that record: the file is still meant to have the hash it was copied with."""
    known = {}
    try:
        chain = sorted(read_chain(root))
    except (HistoryError, OSError):
        return known
    for _number, name, _c4 in chain:
        try:
            listed = read_manifest(os.path.join(root, HISTORY_FOLDER, name), with_times=True)
        except (OSError, ET.ParseError):
            continue
        for rel, size, hashes, mtime in listed:
            good = {f: value for f, (value, action) in hashes.items() if action != "failed" and value}
            if good:
                known[rel] = (size, good, mtime)
    return known


def next_number(root):
    """The number of the next generation: one past every generation the chain lists
    and every manifest present, so that no number is ever used twice."""
    numbers = [n for n, _, _ in read_chain(root)]
    try:
        names = os.listdir(os.path.join(root, HISTORY_FOLDER))
    except FileNotFoundError:
        names = []
    numbers += [int(n[:4]) for n in names if n.endswith(".mhl") and n[:4].isdigit() and n[4:5] == "_"]
    return max(numbers, default=0) + 1


def write_generation(root, entries, creator, process="transfer", now=None):
    """Adds one generation listing `entries` to the history at `root`; returns the
    manifest's path. Both files are written under temporary names and renamed; when
    either cannot be written, neither is left behind and the chain stays as it was."""
    now = now or datetime.now(timezone.utc)
    folder = os.path.join(root, HISTORY_FOLDER)
    os.makedirs(folder, exist_ok=True)
    chain = read_chain(root)
    number = next_number(root)
    name = f"{number:04d}_{os.path.basename(os.path.normpath(root))}_{now.strftime('%Y-%m-%d_%H%M%S')}Z.mhl"
    manifest = manifest_xml(entries, creator, process, now)
    path = os.path.join(folder, name)
    write_whole(path, manifest)
    chain.append((number, name, c4_id(manifest)))
    try:
        write_whole(os.path.join(folder, CHAIN_FILE), chain_xml(chain))
    except BaseException:
        try:
            os.unlink(path)
        except OSError:
            pass
        raise
    return path


def manifest_xml(entries, creator, process, now):
    # Elements are built without a prefix and the root carries the default
    # namespace declaration, which is how the standard's files look.
    ns = ""
    top = ET.Element("hashlist", {"version": "2.0", "xmlns": MANIFEST_NS})
    info = ET.SubElement(top, f"{ns}creatorinfo")
    ET.SubElement(info, f"{ns}creationdate").text = iso(now)
    ET.SubElement(info, f"{ns}hostname").text = socket.gethostname()
    ET.SubElement(info, f"{ns}tool", {"version": creator.version}).text = creator.tool
    if creator.author:
        ET.SubElement(info, f"{ns}author").text = creator.author
    if creator.comment:
        ET.SubElement(info, f"{ns}comment").text = creator.comment
    proc = ET.SubElement(top, f"{ns}processinfo")
    ET.SubElement(proc, f"{ns}process").text = process
    ignore = ET.SubElement(proc, f"{ns}ignore")
    for pattern in IGNORE_PATTERNS:
        ET.SubElement(ignore, f"{ns}pattern").text = pattern
    hashes = ET.SubElement(top, f"{ns}hashes")
    for entry in sorted(entries, key=lambda e: e.rel_path):
        item = ET.SubElement(hashes, f"{ns}hash")
        # A file found missing has neither size nor time; its hash is left empty.
        ET.SubElement(item, f"{ns}path", {} if entry.size is None else {
            "size": str(entry.size), "lastmodificationdate": iso(entry.mtime),
        }).text = entry.rel_path
        for hash_format, value in digests.ordered(entry.hashes):
            ET.SubElement(item, f"{ns}{hash_format}", {
                "action": entry.action, "hashdate": iso(entry.hashdate),
            }).text = value
    return serialize(top)


def chain_xml(chain):
    ns = ""
    top = ET.Element("ascmhldirectory", {"xmlns": CHAIN_NS})
    for number, name, c4 in sorted(chain):
        item = ET.SubElement(top, f"{ns}hashlist", {"sequencenr": str(number)})
        ET.SubElement(item, f"{ns}path").text = name
        ET.SubElement(item, f"{ns}c4").text = c4
    return serialize(top)


def serialize(element):
    ET.indent(element, space="  ")
    return ET.tostring(element, encoding="UTF-8", xml_declaration=True) + b"\n"


def write_whole(path, data):
    files.write_whole(path, data)
