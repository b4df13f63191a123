"""Looks: 3D LUTs in .cube files, chosen per card or camera. Each rule names a card
(the offloaded folder's name), a reel or a camera as the console shows it, and the
.cube file for clips that match; the first matching rule wins. A clip's look is
chosen when it is probed, applied to its thumbnail and proxy, to deliveries when asked,
and named in the hand-off.

Settings › Identity keeps the rules as lines of `card or camera = /path/look.cube`.
"""

import json
import os
import re

MAX_RULES = 50
MAX_CUBE_BYTES = 64 * 1024 * 1024


class LookError(ValueError):
    """A rule or a .cube file that cannot be used; the text says which and why."""


def check_cube(path):
    """Proves a .cube file usable: a 3D table whose size its data lines fill."""
    if not isinstance(path, str) or not os.path.isabs(path) or not path.lower().endswith(".cube"):
        raise LookError(f"{path!r} is not the full path of a .cube file.")
    try:
        if os.path.getsize(path) > MAX_CUBE_BYTES:
            raise LookError(f"{path} is larger than a look table can be.")
        size, rows = None, 0
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                if line.upper().startswith("LUT_3D_SIZE"):
                    size = int(line.split()[1])
                elif line[0].isdigit() or line[0] in "-.":
                    rows += 1
    except OSError as err:
        raise LookError(f"{path} cannot be read: {err.strerror or err}.") from None
    except (ValueError, IndexError):
        raise LookError(f"{path} has a LUT_3D_SIZE that is not a number.") from None
    if size is None:
        raise LookError(f"{path} holds no 3D table (no LUT_3D_SIZE line).")
    if not 2 <= size <= 256 or rows != size ** 3:
        raise LookError(f"{path} declares a {size}³ table but holds {rows} entries.")
    return path


def parse_rules(value):
    """Rules from the Settings text (lines of `name = path`) or a list of
    {"match", "cube"}; each .cube file is checked."""
    if isinstance(value, str):
        pairs = []
        for number, line in enumerate(value.splitlines(), start=1):
            if not line.strip():
                continue
            name, sep, path = line.partition("=")
            if not sep:
                raise LookError(f"Line {number} is not `card or camera = /path/look.cube`.")
            pairs.append({"match": name.strip(), "cube": path.strip()})
    elif isinstance(value, list) and all(isinstance(r, dict) for r in value):
        pairs = [{"match": r.get("match"), "cube": r.get("cube")} for r in value]
    else:
        raise LookError("Looks are lines of `card or camera = /path/look.cube`.")
    if len(pairs) > MAX_RULES:
        raise LookError(f"At most {MAX_RULES} looks.")
    for rule in pairs:
        if not isinstance(rule["match"], str) or not rule["match"].strip() or len(rule["match"]) > 200:
            raise LookError("Each look names a card or camera.")
        rule["match"] = rule["match"].strip()
        check_cube(rule["cube"])
    return pairs


def stored_rules(text):
    try:
        rules = json.loads(text or "[]")
    except ValueError:
        return []
    return [r for r in rules if isinstance(r, dict) and r.get("match") and r.get("cube")] \
        if isinstance(rules, list) else []


def as_text(rules):
    return "\n".join(f"{r['match']} = {r['cube']}" for r in rules)


def look_for(rules, card, reel, camera):
    """The .cube path of the first rule naming this clip's card, reel or camera."""
    names = {(n or "").strip().lower() for n in (card, reel, camera)} - {""}
    for rule in rules:
        if rule["match"].lower() in names:
            return rule["cube"]
    return None


def filter_value(text):
    """`text` as a value inside an FFmpeg filter graph: escaped once for the option
    parser and once for the graph parser."""
    once = re.sub(r"([\\':])", r"\\\1", text)
    return re.sub(r"([\\'\[\],;])", r"\\\1", once)


def lut_filter(cube):
    return f"lut3d=file={filter_value(cube)}"
