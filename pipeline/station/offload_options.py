"""What the operator chooses for offloads in Settings: the hash format (and a second
one computed from the same reads), how many proved copies make a card safe to
format, the name of the folder each card gets on a destination, and cascading.

Each choice is one station setting, read with its default when it was never set.
"""

import os
import re
import string
from datetime import date

from . import digests

HASH_FORMAT = "hash_format"
SECOND_HASH_FORMAT = "second_hash_format"
COPIES_TO_FORMAT = "copies_to_format"
FOLDER_TEMPLATE = "folder_template"
SHOOTING_DAY = "shooting_day"
CASCADE = "cascade"

DEFAULTS = {
    HASH_FORMAT: digests.DEFAULT,
    SECOND_HASH_FORMAT: "",
    COPIES_TO_FORMAT: "2",
    FOLDER_TEMPLATE: "{card}",
    SHOOTING_DAY: "",
    CASCADE: "0",
}
MAX_DESTINATIONS = 4
TEMPLATE_FIELDS = ("project", "day", "date", "camera", "roll", "card")


class OptionError(ValueError):
    """A choice that cannot be saved; the text says why."""


def read(store):
    return {key: store.setting(key, default) for key, default in DEFAULTS.items()}


def hash_formats(store):
    """The format new offloads are proved with, then the second one (if any)."""
    options = read(store)
    first = options[HASH_FORMAT] if options[HASH_FORMAT] in digests.FORMATS else digests.DEFAULT
    second = options[SECOND_HASH_FORMAT]
    return first, ([second] if second in digests.FORMATS and second != first else [])


def copies_to_format(store):
    try:
        return min(MAX_DESTINATIONS, max(1, int(read(store)[COPIES_TO_FORMAT])))
    except ValueError:
        return int(DEFAULTS[COPIES_TO_FORMAT])


def cascading(store):
    return read(store)[CASCADE] == "1"


def validated(values):
    """The offload choices among `values` (from the Settings form), checked; raises
    OptionError with the reason."""
    out = {}
    if HASH_FORMAT in values:
        if values[HASH_FORMAT] not in digests.FORMATS:
            raise OptionError(f"The hash format is one of {', '.join(digests.FORMATS)}.")
        out[HASH_FORMAT] = values[HASH_FORMAT]
    if SECOND_HASH_FORMAT in values:
        if values[SECOND_HASH_FORMAT] not in ("",) + digests.FORMATS:
            raise OptionError(f"The second hash format is none or one of {', '.join(digests.FORMATS)}.")
        out[SECOND_HASH_FORMAT] = values[SECOND_HASH_FORMAT]
    if COPIES_TO_FORMAT in values:
        try:
            n = int(values[COPIES_TO_FORMAT])
        except (TypeError, ValueError):
            n = 0
        if not 1 <= n <= MAX_DESTINATIONS:
            raise OptionError(f"The copies a card needs before it is safe to format are 1 to {MAX_DESTINATIONS}.")
        out[COPIES_TO_FORMAT] = str(n)
    if FOLDER_TEMPLATE in values:
        out[FOLDER_TEMPLATE] = check_template(values[FOLDER_TEMPLATE])
    if SHOOTING_DAY in values:
        if not isinstance(values[SHOOTING_DAY], str) or len(values[SHOOTING_DAY]) > 100:
            raise OptionError("The shooting day is a text of at most 100 characters.")
        out[SHOOTING_DAY] = values[SHOOTING_DAY].strip()
    if CASCADE in values:
        out[CASCADE] = "1" if values[CASCADE] in (True, "1", "on", "true") else "0"
    return out


def check_template(template):
    if not isinstance(template, str) or not template.strip() or len(template) > 200:
        raise OptionError("The folder name template is a text of at most 200 characters, such as {card}.")
    template = template.strip().strip("/")
    try:
        names = [name for _, name, _, _ in string.Formatter().parse(template) if name is not None]
    except ValueError as err:
        raise OptionError(f"The folder name template cannot be read: {err}.") from None
    unknown = [n for n in names if n not in TEMPLATE_FIELDS]
    if unknown:
        raise OptionError(f"The folder name template knows {', '.join('{' + f + '}' for f in TEMPLATE_FIELDS)}; "
                          f"not {{{unknown[0]}}}.")
    if "card" not in names and "roll" not in names:
        raise OptionError("The folder name template needs {card} or {roll}, so that cards do not share a folder.")
    if any(part in ("", ".", "..") for part in template.split("/")):
        raise OptionError("The folder name template makes folders inside the destination only.")
    return template


def safe_name(text):
    """A folder name made of `text`: no separators, nothing hidden."""
    cleaned = re.sub(r"[/\\\0:]+", "_", text).strip().lstrip(".")
    return cleaned or "_"


def card_fields(card_name, project="", day="", today=None):
    """The values of the template's fields for a card."""
    roll = re.match(r"[A-Za-z]*\d*", card_name).group(0) or card_name
    camera = re.match(r"[A-Za-z]*", card_name).group(0) or card_name[:1]
    return {"project": project or "Project", "day": day or "Day", "date": (today or date.today()).isoformat(),
            "camera": camera, "roll": roll, "card": card_name}


def folder_name(template, fields):
    """The relative folder a card gets on a destination under `template`."""
    parts = [safe_name(part.format(**fields)) for part in check_template(template).split("/")]
    return os.path.join(*parts)
