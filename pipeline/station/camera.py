"""What cameras and cards record about a clip: tags inside the file (as FFprobe reads
them from QuickTime and MXF) and the sidecar files a card keeps beside its clips
(an XML per clip on many cards). From these come the clip's reel, camera, serial
number, lens, ISO and white balance, where present.

A clip's sidecars are the files in its folder whose names begin with the clip's own
name without its extension (C0001M01.XML beside C0001.MP4, A001C001.xml beside
A001C001.mov, A001C001.sidecar beside A001C001.braw) and which are not media
themselves. XML sidecars and JSON ones (.json, .sidecar) are read.
"""

import json
import os
import re
import xml.etree.ElementTree as ET

FIELDS = ("reel", "camera", "serial", "lens", "iso", "white_balance")
SIDECAR_LIMIT = 4 * 1024 * 1024  # a sidecar larger than this is listed, not read

# Tag and attribute names (lower case, without separators) that carry each field;
# a key matches when it ends with one of them, so "com.example.camera.model" counts.
_KEYS = {
    "reel": ("reelname", "reel", "tapename", "cameraroll", "rollname"),
    "make": ("make", "manufacturer"),
    "model": ("model", "modelname", "cameramodel", "cameratype"),
    "serial": ("serial", "serialno", "serialnumber", "cameraserialnumber"),
    "lens": ("lens", "lensmodel", "lensname", "lenstype"),
    "iso": ("iso", "isosensitivity", "isospeed", "ei", "exposureindex"),
    "white_balance": ("whitebalance", "colortemperature", "whitebalancekelvin", "wb"),
}


def _squash(key):
    return re.sub(r"[^a-z0-9]", "", key.lower())


def _field_of(key, context=""):
    """Which field a tag or attribute name carries, if any. `context` is the name of
    the XML element the attribute sits on ("Lens" makes its modelName the lens)."""
    key, context = _squash(key), _squash(context)
    if context.endswith("lens") and key in ("modelname", "model", "name"):
        return "lens"
    for name in ("reel", "serial", "lens", "white_balance", "iso", "model", "make"):
        if any(key == k or (len(k) > 3 and key.endswith(k)) for k in _KEYS[name]):
            return name
    return None


def from_tags(tags):
    """The fields found among a file's tags (a dict of name to text)."""
    found = {}
    for key, value in sorted(tags.items()):
        if not isinstance(value, str) or not value.strip():
            continue
        name = _field_of(key.rsplit(".", 1)[-1] if key.count(".") > 2 else key)
        if name and name not in found:
            found[name] = value.strip()
    return _finish(found)


def _finish(found):
    parts = []
    for part in (found.pop("make", None), found.pop("model", None)):
        if part and not any(part.lower() in p.lower() for p in parts):
            parts.append(part)
    if parts:
        found["camera"] = " ".join(parts)
    return {k: v for k, v in found.items() if k in FIELDS}


def sidecars(clip_path, is_media):
    """The sidecar files of the clip at `clip_path`, sorted by name."""
    folder, name = os.path.split(clip_path)
    stem = os.path.splitext(name)[0].lower()
    try:
        entries = sorted(os.listdir(folder))
    except OSError:
        return []
    out = []
    for entry in entries:
        if entry == name or entry.startswith(".") or not entry.lower().startswith(stem):
            continue
        path = os.path.join(folder, entry)
        if os.path.isfile(path) and not is_media(entry):
            out.append(path)
    return out


def from_sidecar(path):
    """The fields an XML or JSON sidecar carries (a .sidecar file holds JSON);
    nothing for other files or broken ones."""
    lower = path.lower()
    try:
        if os.path.getsize(path) > SIDECAR_LIMIT:
            return {}
        if lower.endswith((".json", ".sidecar")):
            with open(path, encoding="utf-8") as f:
                return _from_json(json.load(f))
        if not lower.endswith(".xml"):
            return {}
        root = ET.parse(path).getroot()
    except (OSError, ValueError, ET.ParseError):
        return {}
    found = {}
    for element in root.iter():
        tag = element.tag.rsplit("}", 1)[-1]
        # An element that is a name/value pair: <Item name="ISO" value="800"/>.
        label = element.get("name") or element.get("key")
        if label is not None and element.get("value") is not None:
            name = _field_of(label, tag)
            if name and name not in found and element.get("value").strip():
                found[name] = element.get("value").strip()
        for attr, value in element.attrib.items():
            name = _field_of(attr.rsplit("}", 1)[-1], tag)
            if name and name not in found and value.strip():
                found[name] = value.strip()
        text = (element.text or "").strip()
        if text and not len(element):
            name = _field_of(tag)
            if name and name not in found:
                found[name] = text
    return _finish(found)


def _from_json(data):
    """Fields from a JSON sidecar: every key with a plain value, at any depth."""
    flat = {}

    def walk(node):
        if isinstance(node, dict):
            for key, value in node.items():
                if isinstance(value, (dict, list)):
                    walk(value)
                elif isinstance(value, (str, int, float)) and not isinstance(value, bool):
                    flat.setdefault(str(key), str(value))
        elif isinstance(node, list):
            for item in node:
                walk(item)

    walk(data)
    return from_tags(flat)


def describe(clip_path, tags, is_media):
    """The clip's fields: the file's own tags first, its sidecars for the rest; and
    the sidecars' file names."""
    fields = from_tags(tags)
    found = sidecars(clip_path, is_media)
    for path in found:
        for key, value in from_sidecar(path).items():
            fields.setdefault(key, value)
    return fields, [os.path.basename(p) for p in found]


def card_reel(card_name):
    """A reel name derived from a card's name: its letters, digits and underscores,
    in capitals (A001 stays A001; "Card 7" becomes CARD_7)."""
    cleaned = re.sub(r"[^A-Z0-9_]+", "_", card_name.upper()).strip("_")
    return cleaned or "CARD"


def stored(metadata_text):
    """The camera fields and sidecar names kept in a clip's metadata record."""
    try:
        meta = json.loads(metadata_text or "{}")
    except ValueError:
        meta = {}
    if not isinstance(meta, dict):
        meta = {}
    return {"details": dict(meta.get("camera") or {}), "sidecars": list(meta.get("sidecars") or [])}
