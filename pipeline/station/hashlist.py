"""ASC MHL 2.0 histories: an `ascmhl/` folder in the root of every copy, holding one
manifest per generation and the chain file that lists them with their C4 ids.

A generation lists the files that one offload wrote or checked, each with its size,
modification time and hash. Directory and root hashes are optional in the standard
and are not written.
"""

import hashlib
import os
import socket
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from datetime import datetime, timezone

from . import files

HISTORY_FOLDER = "ascmhl"
CHAIN_FILE = "ascmhl_chain.xml"
MANIFEST_NS = "urn:ASC:MHL:v2.0"
CHAIN_NS = "urn:ASC:MHL:DIRECTORY:v2.0"
ALL_FORMATS = ("c4", "md5", "sha1", "xxh32", "xxh64", "xxh3", "xxh128")
IGNORE_PATTERNS = (".DS_Store", "ascmhl", "ascmhl/", "._*", ".*.quenmar-partial")
C4_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


@dataclass
class Entry:
    rel_path: str
    size: int
    mtime: float
    hash_format: str
    hash: str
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


def read_manifest(path):
    """[(rel_path, size, {format: (hash, action)})] of one manifest."""
    root = ET.parse(path).getroot()
    entries = []
    for item in root.iter(f"{{{MANIFEST_NS}}}hash"):
        path_el = item.find(f"{{{MANIFEST_NS}}}path")
        hashes = {}
        for fmt in ALL_FORMATS:
            el = item.find(f"{{{MANIFEST_NS}}}{fmt}")
            if el is not None:
                hashes[fmt] = (el.text, el.get("action"))
        entries.append((path_el.text, int(path_el.get("size")), hashes))
    return entries


def known_hashes(root, hash_format):
    """The latest recorded hash of each file in the history at `root`."""
    known = {}
    for _number, name, _c4 in sorted(read_chain(root)):
        for rel, _size, hashes in read_manifest(os.path.join(root, HISTORY_FOLDER, name)):
            if hash_format in hashes and hashes[hash_format][1] != "failed":
                known[rel] = hashes[hash_format][0]
    return known


def write_generation(root, entries, creator, process="transfer", now=None):
    """Adds one generation listing `entries` to the history at `root`; returns the
    manifest's path. Both files are written under temporary names and renamed."""
    now = now or datetime.now(timezone.utc)
    folder = os.path.join(root, HISTORY_FOLDER)
    os.makedirs(folder, exist_ok=True)
    chain = read_chain(root)
    number = max((n for n, _, _ in chain), default=0) + 1
    name = f"{number:04d}_{os.path.basename(os.path.normpath(root))}_{now.strftime('%Y-%m-%d_%H%M%S')}Z.mhl"
    manifest = manifest_xml(entries, creator, process, now)
    write_whole(os.path.join(folder, name), manifest)
    chain.append((number, name, c4_id(manifest)))
    write_whole(os.path.join(folder, CHAIN_FILE), chain_xml(chain))
    return os.path.join(folder, name)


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
        ET.SubElement(item, f"{ns}path", {
            "size": str(entry.size), "lastmodificationdate": iso(entry.mtime),
        }).text = entry.rel_path
        ET.SubElement(item, f"{ns}{entry.hash_format}", {
            "action": entry.action, "hashdate": iso(entry.hashdate),
        }).text = entry.hash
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
