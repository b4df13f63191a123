"""The console, Settings and Help pages, built from the files in `static/`.

All HTML that carries a value goes through `fill`, which escapes every value that is
not already `Markup`; nothing else in the service builds HTML from data.
"""

import html
import os
import platform
import socket
import string
from functools import lru_cache
from urllib.parse import parse_qs, urlencode

from . import APP_NAME, APP_VERSION, digests, looks, media, offload_options, store as store_mod

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")

# Where a utility page was opened from ("from"): the console view, with the delivery
# view named "deliver" as the shell passes it on.
RETURN_CONTEXTS = {"ingest": "Ingest", "review": "Review", "deliver": "Deliver", "handoff": "Handoff",
                   "library": "Library"}
SETTINGS_SECTIONS = (("identity", "Identity"), ("recovery", "Recovery"), ("storage", "Storage"),
                     ("machine", "Machine"))
HELP_TOPICS = (
    ("start", "Getting started"),
    ("keys", "Keyboard shortcuts"),
    ("review", "Reviewing footage"),
    ("library", "The library"),
    ("privacy", "Privacy"),
    ("recovery", "When Quenmar will not start"),
    ("compatibility", "Compatibility"),
    ("data-recovery", "Recovering data"),
    ("deliver-handoff", "Deliver and Handoff"),
)


class Markup(str):
    """Text that is already HTML and is inserted as it is."""


def esc(value):
    if isinstance(value, Markup):
        return value
    return html.escape("" if value is None else str(value), quote=True)


def fill(template, **values):
    """`template` with its $names replaced by escaped values."""
    return Markup(string.Template(template).substitute({k: esc(v) for k, v in values.items()}))


def join(parts):
    return Markup("".join(esc(p) for p in parts))


@lru_cache(maxsize=None)
def static_text(name):
    """A file of the bundle's static folder, read once."""
    if "/" in name.replace("help/", "", 1) or name.startswith(".") or ".." in name:
        raise ValueError(f"not a static file name: {name}")
    with open(os.path.join(STATIC, name), encoding="utf-8") as f:
        return f.read()


def document(title, styles, body, body_attrs, scripts):
    """A whole page: styles and scripts come from the static folder and are inlined,
    so every page is one self-contained response."""
    return fill(
        static_text("page.html"),
        title=title,
        styles=Markup("".join(static_text(s) for s in ("base.css", *styles))),
        bridge=Markup(static_text("bridge.js")),
        body_attrs=body_attrs,
        body=body,
        scripts=Markup("".join(static_text(s) for s in scripts)),
    )


def attrs(pairs):
    return Markup(" ".join(f'{k}="{esc(v)}"' for k, v in pairs if v is not None))


def render_console():
    return document(APP_NAME, ["console.css"], Markup(static_text("console.html")),
                    attrs([("data-view", "ingest")]), ["ingest.js", "console.js", "drives.js", "attention.js"])


class UtilityQuery:
    """The query keys the shell passes to a utility page. Only known values are kept;
    anything else is ignored, as if the key had not been given."""

    def __init__(self, query):
        params = parse_qs(query, keep_blank_values=True)

        def first(key):
            values = params.get(key)
            return values[0] if values else None

        self.window = first("mode") == "window"
        origin = first("from")
        self.origin = origin if origin in RETURN_CONTEXTS else None
        section = first("section")
        self.section = section if section in dict(SETTINGS_SECTIONS) else None
        topic = first("topic")
        self.topic = topic if topic in dict(HELP_TOPICS) else None

    def link(self, path, **extra):
        pairs = []
        if self.window:
            pairs.append(("mode", "window"))
        if self.origin:
            pairs.append(("from", self.origin))
        pairs.extend((k, v) for k, v in extra.items() if v)
        return path + ("?" + urlencode(pairs) if pairs else "")


def utility_bar(title, utility, q):
    """Title bar of a utility page: Back to the console view and Done."""
    close = Markup(f' data-close="{esc(utility)}"') if q.window else Markup("")
    parts = [fill("<h1>$t</h1>", t=title), Markup('<span class="spacer"></span>')]
    if q.origin:
        parts.append(fill('<a class="btn" id="u-back" href="/"$close>Back to $to</a>', close=close,
                          to=RETURN_CONTEXTS[q.origin]))
    elif not q.window:
        parts.append(Markup('<a class="btn" id="u-back" href="/">Back to console</a>'))
    if q.window:
        parts.append(fill('<a class="btn primary" id="u-done" href="/"$close>Done</a>', close=close))
    return fill('<div class="bar">$parts</div>', parts=join(parts))


def utility_page(name, kind, q, side_label, side, cards, scripts):
    title = f"{APP_NAME} {name}"
    body = fill(
        '$bar<div class="wrap"><aside aria-label="$side_label">$side</aside><div class="content">$cards'
        '<div class="status" id="status" role="status"></div></div></div>',
        bar=utility_bar(title, kind, q), side_label=side_label, side=side, cards=cards)
    body_attrs = attrs([("data-utility", kind), ("data-mode", "window" if q.window else "page"),
                        ("data-from", q.origin), ("data-section", q.section), ("data-topic", q.topic)])
    return document(title, ["utility.css"], body, body_attrs, ["utility.js", *scripts])


def facts(pairs):
    return fill('<dl class="facts">$rows</dl>',
                rows=join(fill("<dt>$k</dt><dd>$v</dd>", k=k, v=v) for k, v in pairs))


def code(text):
    return fill("<code>$t</code>", t=text)


def hash_options(chosen, with_none):
    choices = ([("", "None")] if with_none else []) + [(f, f) for f in digests.available()]
    return join(fill('<option value="$v"$sel>$label</option>', v=v, label=label,
                     sel=Markup(" selected") if v == chosen else Markup("")) for v, label in choices)


def render_settings(q, station):
    store = station.store
    operator = store.setting("operator_name", "")
    project = store.setting("project_name", "")
    destinations = "\n".join(station.default_destinations())
    limit = store.setting("copy_rate_limit", "0")
    options = offload_options.read(store)
    tools = []
    for name, label in (("ffmpeg", "FFmpeg"), ("ffprobe", "FFprobe")):
        path, version = media.tool_version(name)
        tools.append((label, join([code(path), Markup("<br>"), version or ""]) if path
                      else "not found on the search path"))
    backups = station.backups()
    backup_rows = join(
        fill('<li><code>$name</code> <button type="button" class="btn" data-restore="$name">Restore</button></li>',
             name=b) for b in backups) or Markup("<li>No backups yet.</li>")
    clip_count = store_mod.clip_count(station.store)
    bodies = {
        "identity": fill(static_text("settings-identity.html"), operator=operator, project=project,
                         looks=looks.as_text(looks.stored_rules(store.setting("looks", "[]"))),
                         station=socket.gethostname(), application=f"{APP_NAME} {APP_VERSION}"),
        "recovery": fill(static_text("settings-recovery.html"),
                         diagnostic=code(os.path.join(station.data_dir, "startup-error.txt")),
                         backup_dir=code(station.backup_dir), backups=backup_rows),
        "storage": fill(static_text("settings-storage.html"), destinations=destinations, limit=limit,
                        hash_options=hash_options(options["hash_format"], with_none=False),
                        second_hash_options=hash_options(options["second_hash_format"], with_none=True),
                        folder_template=options["folder_template"], day=options["shooting_day"],
                        copies=options["copies_to_format"],
                        shared_address=store.setting("shared_library", ""),
                        shared_passfile=store.setting("shared_library_passfile", ""),
                        shared_state=station.sharing.status()["text"] or "Not joined.",
                        cascade_options=join(fill('<option value="$v"$sel>$label</option>', v=v, label=label,
                                                  sel=Markup(" selected") if v == options["cascade"] else Markup(""))
                                             for v, label in (("0", "Off"), ("1", "On"))),
                        facts=facts([("Database", code(station.db_path)), ("Data folder", code(station.data_dir)),
                                     ("Thumbnails and proxies", code(station.media_dir)),
                                     ("Configuration", code(station.config_dir)),
                                     ("Clips recorded", str(clip_count))])),
        "machine": join([Markup("<p>The software that does the footage work on this machine.</p>"), facts(tools + [
            ("Hash for new offloads", offload_options.hash_formats(store)[0]),
            ("Python", platform.python_version()),
            ("System", f"{platform.system()} {platform.release()} ({platform.machine()})"),
            ("Console address", code(f"http://127.0.0.1:{station.port}/")),
        ])]),
    }
    side = join(
        fill('<a href="#s-$key"$current>$label</a>', key=key, label=label,
             current=Markup(' aria-current="true"') if key == q.section else Markup(""))
        for key, label in SETTINGS_SECTIONS)
    cards = join(
        fill('<section class="card$current" id="s-$key" data-section="$key"><h2>$label</h2>$body</section>',
             key=key, label=label, body=bodies[key],
             current=Markup(" current") if key == q.section else Markup(""))
        for key, label in SETTINGS_SECTIONS)
    return utility_page("Settings", "settings", q, "Settings sections", side, cards, ["settings.js"])


def render_help(q):
    side = join(
        fill('<a href="$href"$current>$label</a>', href=q.link("/help", topic=key), label=label,
             current=Markup(' aria-current="true"') if key == q.topic else Markup(""))
        for key, label in HELP_TOPICS)
    shown = [(k, t) for k, t in HELP_TOPICS if q.topic in (None, k)]
    cards = join(
        fill('<section class="card$current" id="t-$key" data-topic="$key"><h2>$title</h2>$body</section>',
             key=key, title=title, body=Markup(static_text(f"help/{key}.html")),
             current=Markup(" current") if key == q.topic else Markup(""))
        for key, title in shown)
    return utility_page("Help", "help", q, "Help topics", side, cards, [])
