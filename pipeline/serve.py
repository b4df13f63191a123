#!/usr/bin/env python3
"""Quenmar's local console service.

Serves the operator console ("/"), the Settings ("/setup") and Help ("/help")
pages and a health probe ("/api/health") over HTTP on 127.0.0.1 only, and keeps
the station's footage records in a small SQLite database.

    serve.py --port N --db PATH

When the native shell starts the service it sets VORLANE_READY_FILE and
VORLANE_READY_TOKEN. Once the listening socket is up, the token is written into
that file (nothing before or after it), which tells the shell that the console
can be shown. Run by hand, without those variables, the service simply serves.

Standard library only: the service ships with its own interpreter and nothing
else.
"""

import argparse
import html
import json
import os
import platform
import shutil
import signal
import socket
import socketserver
import sqlite3
import sys
import tempfile
import threading
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

APP_NAME = "Quenmar"
APP_VERSION = "0.1.0"
LISTEN_HOST = "127.0.0.1"

# Host names a loopback visitor may use. Anything else is refused, so that a web
# page which rebinds its own domain to 127.0.0.1 cannot read the console.
ALLOWED_HOSTS = frozenset({"127.0.0.1", "localhost"})

# Console sections: navigation value and label. The delivery section keeps the
# value "publish" because the shell's menu selects it by that value.
VIEWS = (
    ("ingest", "Ingest"),
    ("review", "Review"),
    ("publish", "Deliver"),
    ("handoff", "Handoff"),
    ("library", "Library"),
)

# Where a utility page was opened from ("from"): the console view, with the
# delivery view named "deliver" as the shell passes it on.
RETURN_CONTEXTS = {
    "ingest": "Ingest",
    "review": "Review",
    "deliver": "Deliver",
    "handoff": "Handoff",
    "library": "Library",
}

SETTINGS_SECTIONS = (
    ("identity", "Identity"),
    ("recovery", "Recovery"),
    ("storage", "Storage"),
    ("machine", "Machine"),
)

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

SCHEMA = """
CREATE TABLE IF NOT EXISTS clips (
    id          INTEGER PRIMARY KEY,
    name        TEXT NOT NULL,
    source_path TEXT NOT NULL UNIQUE,
    reel        TEXT,
    timecode_in TEXT,
    status      TEXT NOT NULL DEFAULT 'ingested'
                CHECK (status IN ('ingested', 'reviewed', 'selected', 'delivered')),
    added_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE TABLE IF NOT EXISTS settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
PRAGMA user_version = 1;
"""


# ---------------------------------------------------------------------------
# Database


def init_database(path):
    """Creates the database (and its folder) if needed and brings the schema up."""
    parent = os.path.dirname(os.path.abspath(path))
    os.makedirs(parent, exist_ok=True)
    conn = sqlite3.connect(path)
    try:
        conn.executescript(SCHEMA)
        conn.commit()
    finally:
        conn.close()


class Store:
    """Short read-only queries for the pages; one connection per call, so that
    request threads never share a connection."""

    def __init__(self, path):
        self.path = path

    def _query(self, sql, params=()):
        conn = sqlite3.connect(self.path, timeout=2.0)
        try:
            return conn.execute(sql, params).fetchall()
        finally:
            conn.close()

    def clip_counts(self):
        counts = {"ingested": 0, "reviewed": 0, "selected": 0, "delivered": 0}
        for status, n in self._query("SELECT status, COUNT(*) FROM clips GROUP BY status"):
            counts[status] = n
        return counts

    def recent_clips(self, limit=50):
        return self._query(
            "SELECT name, reel, timecode_in, status, added_at FROM clips "
            "ORDER BY added_at DESC, id DESC LIMIT ?",
            (limit,),
        )

    def setting(self, key):
        rows = self._query("SELECT value FROM settings WHERE key = ?", (key,))
        return rows[0][0] if rows else None


# ---------------------------------------------------------------------------
# Page building blocks

BASE_CSS = """
:root{--bg:#101216;--panel:#171a20;--raise:#1d2129;--line:#2a2f3a;--text:#d6dae2;
--dim:#8b93a1;--accent:#3fb8a9;--accent-ink:#062320;--warn:#d3a75a;color-scheme:dark}
*{box-sizing:border-box}
html,body{height:100%}
body{margin:0;background:var(--bg);color:var(--text);
font:14px/1.5 system-ui,-apple-system,"SF Pro Text","DejaVu Sans",sans-serif}
a{color:var(--accent)}
h1{font-size:20px;margin:0 0 4px}
h2{font-size:15px;margin:0 0 8px}
p{margin:0 0 10px;color:var(--dim)}
code,kbd{font:12.5px/1.4 ui-monospace,"SF Mono","DejaVu Sans Mono",monospace}
code{color:var(--text);background:#090b0e;border:1px solid var(--line);border-radius:4px;
padding:1px 5px;overflow-wrap:anywhere}
kbd{display:inline-block;min-width:1.6em;text-align:center;color:var(--text);background:var(--raise);
border:1px solid var(--line);border-bottom-width:2px;border-radius:4px;padding:0 5px}
.card{background:var(--panel);border:1px solid var(--line);border-radius:10px;padding:16px 18px;margin:0 0 14px}
.btn{display:inline-flex;align-items:center;gap:6px;height:30px;padding:0 12px;border-radius:6px;
border:1px solid var(--line);background:var(--raise);color:var(--text);font:inherit;text-decoration:none;cursor:pointer}
.btn:hover{border-color:#3a4150}
.btn:focus-visible,input:focus-visible,nav button:focus-visible{outline:2px solid var(--accent);outline-offset:1px}
.btn.primary{background:var(--accent);border-color:var(--accent);color:var(--accent-ink);font-weight:600}
.btn[disabled]{opacity:.45;cursor:default}
.empty{padding:18px;border:1px dashed var(--line);border-radius:8px;color:var(--dim);text-align:center}
.status{min-height:20px;color:var(--dim);font-size:12.5px}
.status.error{color:var(--warn)}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:6px 16px;margin:0}
dl.facts dt{color:var(--dim)}
dl.facts dd{margin:0;overflow-wrap:anywhere}
"""

CONSOLE_CSS = """
body{display:flex;flex-direction:column}
header.top{display:flex;align-items:center;gap:18px;height:52px;padding:0 18px;
background:var(--panel);border-bottom:1px solid var(--line)}
.brand{display:flex;align-items:center;gap:9px;font-weight:600;letter-spacing:.02em}
.brand i{width:18px;height:18px;border-radius:5px;background:linear-gradient(135deg,#1f6f78,#2b3f8c)}
nav{display:flex;gap:2px}
nav button{height:32px;padding:0 14px;border:0;border-radius:6px;background:transparent;
color:var(--dim);font:inherit;cursor:pointer}
nav button:hover{color:var(--text);background:var(--raise)}
nav button[aria-pressed="true"]{color:var(--text);background:var(--raise);box-shadow:inset 0 -2px 0 var(--accent)}
.tools{margin-left:auto;display:flex;gap:8px}
main{flex:1;overflow:auto;padding:22px 26px}
.lede{margin-bottom:18px}
.row{display:flex;gap:8px;align-items:center;flex-wrap:wrap}
label.field{display:block;color:var(--dim);font-size:12.5px;margin-bottom:6px}
input[type=text]{flex:1;min-width:240px;height:32px;padding:0 10px;border-radius:6px;border:1px solid var(--line);
background:#0c0e12;color:var(--text);font:inherit}
#i-choose{display:none}
html.in-shell #i-choose{display:inline-flex}
.counts{display:grid;grid-template-columns:repeat(4,minmax(0,1fr));gap:10px;margin:0 0 14px}
.count{background:var(--panel);border:1px solid var(--line);border-radius:8px;padding:10px 12px}
.count b{display:block;font-size:20px;font-weight:600}
.count span{color:var(--dim);font-size:12px}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;padding:7px 8px;border-bottom:1px solid var(--line)}
th{color:var(--dim);font-weight:500;font-size:12px;text-transform:uppercase;letter-spacing:.04em}
footer{padding:6px 18px;border-top:1px solid var(--line);background:var(--panel)}
"""

UTILITY_CSS = """
.bar{position:sticky;top:0;display:flex;align-items:center;gap:10px;padding:12px 22px;
background:var(--panel);border-bottom:1px solid var(--line)}
.bar h1{margin:0;font-size:16px}
.bar .spacer{flex:1}
.wrap{display:flex;gap:22px;padding:20px 22px;max-width:980px}
aside{flex:0 0 190px;position:sticky;top:76px;align-self:flex-start}
aside a{display:block;padding:5px 10px;border-radius:6px;color:var(--dim);text-decoration:none}
aside a:hover{color:var(--text);background:var(--raise)}
aside a[aria-current]{color:var(--text);background:var(--raise);box-shadow:inset 2px 0 0 var(--accent)}
.content{flex:1;min-width:0}
.content .card{scroll-margin-top:76px}
.card.current{border-color:var(--accent);box-shadow:0 0 0 1px var(--accent)}
table.keys{border-collapse:collapse}
table.keys td{padding:5px 14px 5px 0;vertical-align:top}
ul,ol{margin:0 0 10px;padding-left:20px;color:var(--dim)}
li{margin:2px 0}
"""

# Shared by every page: talks to the shell when the page runs inside it.
BRIDGE_JS = """
window.quenmar = (function () {
  const shell = window.__SHELLKIT__ || null;
  function invoke(command, args) {
    if (!shell || !shell.core || typeof shell.core.invoke !== 'function') {
      return Promise.reject('not running inside Quenmar');
    }
    try { return Promise.resolve(shell.core.invoke(command, args)); }
    catch (err) { return Promise.reject(String(err)); }
  }
  function status(text, isError) {
    const el = document.getElementById('status');
    if (!el) return;
    el.textContent = text || '';
    el.classList.toggle('error', !!isError);
  }
  return { shell: shell, inShell: !!shell, invoke: invoke, status: status };
})();
if (window.quenmar.inShell) document.documentElement.classList.add('in-shell');
"""

CONSOLE_JS = """
(function () {
  const q = window.quenmar;
  const LABELS = {ingest: 'Ingest', review: 'Review', publish: 'Deliver', handoff: 'Handoff', library: 'Library'};
  // The utility windows name the delivery view "deliver"; the console keeps "publish".
  const CONTEXT = {ingest: 'ingest', review: 'review', publish: 'deliver', handoff: 'handoff', library: 'library'};
  const HELP_TOPIC = {ingest: 'start', review: 'review', publish: 'deliver-handoff',
                      handoff: 'deliver-handoff', library: 'library'};
  const settingsLink = document.getElementById('open-settings');
  const helpLink = document.getElementById('open-help');
  const dir = document.getElementById('i-dir');
  const choose = document.getElementById('i-choose');
  const start = document.getElementById('i-start');

  function show(view) {
    if (!Object.prototype.hasOwnProperty.call(LABELS, view)) view = 'ingest';
    document.body.dataset.view = view;
    document.querySelectorAll('nav button[data-v]').forEach(function (b) {
      b.setAttribute('aria-pressed', b.dataset.v === view ? 'true' : 'false');
    });
    document.querySelectorAll('main section[data-view]').forEach(function (s) {
      s.hidden = s.dataset.view !== view;
    });
    document.getElementById('view-title').textContent = LABELS[view];
    settingsLink.href = '/setup?' + new URLSearchParams({from: CONTEXT[view]});
    helpLink.href = '/help?' + new URLSearchParams({from: CONTEXT[view], topic: HELP_TOPIC[view]});
    try { sessionStorage.setItem('quenmar.view', view); } catch (err) { /* storage may be off */ }
  }

  document.querySelectorAll('nav button[data-v]').forEach(function (b) {
    b.addEventListener('click', function () { show(b.dataset.v); });
  });

  function openUtility(utility, event) {
    if (!q.inShell) return;  // a plain browser follows the link
    event.preventDefault();
    const view = document.body.dataset.view;
    const args = {utility: utility, returnContext: CONTEXT[view]};
    if (utility === 'help') args.topic = HELP_TOPIC[view];
    q.invoke('open_utility_window', args).catch(function (err) {
      q.status('Could not open ' + utility + ': ' + err, true);
    });
  }
  settingsLink.addEventListener('click', function (e) { openUtility('settings', e); });
  helpLink.addEventListener('click', function (e) { openUtility('help', e); });

  function syncStart() { start.disabled = dir.value.trim() === ''; }
  dir.addEventListener('input', syncStart);
  start.addEventListener('click', function () {
    q.status('Offload of ' + dir.value.trim() + ' starts once the footage pipeline is connected to this console.');
  });

  choose.addEventListener('click', function () {
    const dialog = q.shell && q.shell.dialog;
    if (!dialog || typeof dialog.open !== 'function') { dir.focus(); return; }
    let pending;
    try { pending = Promise.resolve(dialog.open({directory: true})); }
    catch (err) { pending = Promise.reject(err); }
    pending.then(function (picked) {
      const path = Array.isArray(picked) ? picked[0]
        : (picked && typeof picked === 'object' ? picked.path : picked);
      if (typeof path === 'string' && path !== '') {
        dir.value = path;
        syncStart();
        q.status('Source: ' + path);
      } else {
        dir.focus();
      }
    }, function (err) {
      q.status('The folder chooser failed: ' + err, true);
      dir.focus();
    });
  });

  let initial = document.body.dataset.view;
  try { initial = sessionStorage.getItem('quenmar.view') || initial; } catch (err) { /* ignore */ }
  show(initial);
  syncStart();
})();
"""

UTILITY_JS = """
(function () {
  const q = window.quenmar;
  if (!q.inShell) return;  // in a plain browser Done and Back are ordinary links
  document.querySelectorAll('[data-close]').forEach(function (el) {
    el.addEventListener('click', function (event) {
      event.preventDefault();
      q.invoke('close_utility_window', {utility: el.dataset.close}).catch(function (err) {
        q.status(String(err), true);
      });
    });
  });
  const current = document.querySelector('.card.current');
  if (current) current.scrollIntoView({block: 'start'});
})();
"""


def esc(value):
    return html.escape(str(value), quote=True)


def document(title, css, body, body_attrs="", script=""):
    attrs = (" " + body_attrs) if body_attrs else ""
    return (
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
        f"<title>{esc(title)}</title>\n<style>{BASE_CSS}{css}</style>\n"
        f"<script>{BRIDGE_JS}</script>\n</head>\n<body{attrs}>\n{body}\n"
        f"<script>{script}</script>\n</body>\n</html>\n"
    )


# ---------------------------------------------------------------------------
# Console page


def render_console(store):
    counts = store.clip_counts()
    clips = store.recent_clips()
    nav = "".join(
        f'<button type="button" data-v="{v}" aria-pressed="{"true" if v == "ingest" else "false"}">{label}</button>'
        for v, label in VIEWS
    )

    def count(n, label):
        return f'<div class="count"><b>{n}</b><span>{label}</span></div>'

    count_row = (
        '<div class="counts">'
        + count(counts["ingested"], "Ingested")
        + count(counts["reviewed"], "Reviewed")
        + count(counts["selected"], "Selects")
        + count(counts["delivered"], "Delivered")
        + "</div>"
    )

    if clips:
        rows = "".join(
            "<tr>" + "".join(f"<td>{esc(c if c is not None else '')}</td>" for c in clip) + "</tr>"
            for clip in clips
        )
        library = (
            "<table><thead><tr><th>Clip</th><th>Reel</th><th>Timecode in</th>"
            f"<th>Status</th><th>Added</th></tr></thead><tbody>{rows}</tbody></table>"
        )
    else:
        library = '<div class="empty">No clips in the library yet. Ingest a card to add its clips.</div>'

    sections = f"""
<section data-view="ingest">
  <p class="lede">Bring footage in from a camera card or a folder of footage: it is offloaded to this
  station, checked against its checksums and registered clip by clip.</p>
  <div class="card">
    <label class="field" for="i-dir">Card or folder</label>
    <div class="row">
      <input type="text" id="i-dir" name="dir" placeholder="Path of a camera card or footage folder"
        autocomplete="off" spellcheck="false">
      <button type="button" class="btn" id="i-choose">Choose folder…</button>
      <button type="button" class="btn primary" id="i-start" disabled>Start offload</button>
    </div>
  </div>
  {count_row}
</section>
<section data-view="review" hidden>
  <p class="lede">Watch what came in, mark selects and note problems before anything leaves the station.</p>
  {count_row}
  <div class="empty">Nothing is waiting for review.</div>
</section>
<section data-view="publish" hidden>
  <p class="lede">Render deliverables (proxies, dailies and review copies) from reviewed clips.</p>
  <div class="empty">No deliverables yet. Review clips and mark selects first.</div>
</section>
<section data-view="handoff" hidden>
  <p class="lede">Hand footage on to editorial: the clip map lists every clip with its reel,
  timecode and source, ready for conform.</p>
  <div class="empty">No clip map yet. A clip map is built from reviewed clips.</div>
</section>
<section data-view="library" hidden>
  <p class="lede">Every clip this station has ingested, newest first.</p>
  {library}
</section>"""

    body = f"""<header class="top">
  <div class="brand"><i aria-hidden="true"></i>{APP_NAME}</div>
  <nav aria-label="Sections">{nav}</nav>
  <div class="tools">
    <a class="btn" id="open-settings" href="/setup">Settings</a>
    <a class="btn" id="open-help" href="/help">Help</a>
  </div>
</header>
<main>
  <h1 id="view-title">Ingest</h1>
  {sections}
</main>
<footer><div class="status" id="status" role="status"></div></footer>"""
    return document(APP_NAME, CONSOLE_CSS, body, 'data-view="ingest"', CONSOLE_JS)


# ---------------------------------------------------------------------------
# Utility pages


class UtilityQuery:
    """The query keys the shell passes to a utility page. Only known values are
    kept; anything else is ignored, as if the key had not been given."""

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
    parts = [f"<h1>{esc(title)}</h1>", '<span class="spacer"></span>']
    close = f' data-close="{esc(utility)}"' if q.window else ""
    if q.origin:
        parts.append(f'<a class="btn" id="u-back" href="/"{close}>Back to {esc(RETURN_CONTEXTS[q.origin])}</a>')
    elif not q.window:
        parts.append('<a class="btn" id="u-back" href="/">Back to console</a>')
    if q.window:
        parts.append(f'<a class="btn primary" id="u-done" href="/"{close}>Done</a>')
    return '<div class="bar">' + "".join(parts) + "</div>"


def body_attrs(utility, q):
    attrs = [f'data-utility="{esc(utility)}"', f'data-mode="{"window" if q.window else "page"}"']
    if q.origin:
        attrs.append(f'data-from="{esc(q.origin)}"')
    if q.section:
        attrs.append(f'data-section="{esc(q.section)}"')
    if q.topic:
        attrs.append(f'data-topic="{esc(q.topic)}"')
    return " ".join(attrs)


def render_settings(q, store, ctx):
    def facts(pairs):
        return '<dl class="facts">' + "".join(f"<dt>{esc(k)}</dt><dd>{v}</dd>" for k, v in pairs) + "</dl>"

    def code(text):
        return f"<code>{esc(text)}</code>"

    operator = store.setting("operator_name")
    counts = store.clip_counts()
    data_dir = ctx["data_dir"]
    tools = []
    for tool, label in (("ffmpeg", "FFmpeg"), ("ffprobe", "FFprobe")):
        found = shutil.which(tool)
        tools.append((label, code(found) if found else "not found on the search path"))

    bodies = {
        "identity": "<p>Who is working at this station. The name goes into clip maps and delivery notes.</p>"
        + facts([
            ("Operator", esc(operator) if operator else "Not set"),
            ("Station", esc(socket.gethostname())),
            ("Application", f"{APP_NAME} {APP_VERSION}"),
        ]),
        "recovery": "<p>If the console service cannot start, Quenmar opens a startup-problem window and writes "
        "the reason to <code>startup-error.txt</code> in the data folder. Quitting and opening Quenmar again "
        "retries from scratch; nothing on your cards or in the library is changed by a failed start.</p>"
        + facts([("Diagnostic file", code(os.path.join(data_dir, "startup-error.txt")))]),
        "storage": "<p>Where this station keeps its records. Footage itself stays where you offloaded it.</p>"
        + facts([
            ("Database", code(ctx["db_path"])),
            ("Data folder", code(data_dir)),
            ("Configuration", code(ctx["config_dir"])),
            ("Clips recorded", str(sum(counts.values()))),
        ]),
        "machine": "<p>The software that does the footage work on this machine.</p>"
        + facts(tools + [
            ("Python", esc(platform.python_version())),
            ("System", esc(f"{platform.system()} {platform.release()} ({platform.machine()})")),
            ("Console address", code(f"http://{LISTEN_HOST}:{ctx['port']}/")),
        ]),
    }

    side = "".join(
        f'<a href="#s-{key}"' + (' aria-current="true"' if key == q.section else "") + f">{label}</a>"
        for key, label in SETTINGS_SECTIONS
    )
    cards = "".join(
        f'<section class="card{" current" if key == q.section else ""}" id="s-{key}" data-section="{key}">'
        f"<h2>{label}</h2>{bodies[key]}</section>"
        for key, label in SETTINGS_SECTIONS
    )
    return utility_page("Settings", "settings", q, "Settings sections", side, cards)


HELP_BODIES = {
    "start": """
<p>Quenmar takes footage from camera cards to editorial in five steps, one section each:</p>
<ol>
<li><b>Ingest</b>: choose a card or folder; Quenmar offloads it and verifies every copy by checksum.</li>
<li><b>Review</b>: watch the clips, mark selects and flag problems.</li>
<li><b>Deliver</b>: render proxies, dailies and review copies.</li>
<li><b>Handoff</b>: export the clip map for editorial.</li>
<li><b>Library</b>: find any clip this station has handled.</li>
</ol>
<p>Use File › Add Footage… to jump straight to a new ingest.</p>""",
    "keys": """
<p>On macOS use ⌘ where this list says Ctrl.</p>
<table class="keys">
<tr><td><kbd>Ctrl</kbd>+<kbd>1</kbd> … <kbd>Ctrl</kbd>+<kbd>5</kbd></td><td>Ingest, Review, Deliver, Handoff, Library</td></tr>
<tr><td><kbd>Ctrl</kbd>+<kbd>O</kbd></td><td>Add Footage…</td></tr>
<tr><td><kbd>Ctrl</kbd>+<kbd>=</kbd></td><td>Zoom In</td></tr>
<tr><td><kbd>Ctrl</kbd>+<kbd>-</kbd></td><td>Zoom Out</td></tr>
<tr><td><kbd>Ctrl</kbd>+<kbd>0</kbd></td><td>Actual Size</td></tr>
<tr><td><kbd>Ctrl</kbd>+<kbd>,</kbd></td><td>Settings…</td></tr>
<tr><td><kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>/</kbd></td><td>Quenmar Help</td></tr>
</table>""",
    "review": """
<p>Review is where footage is judged before it leaves the station. Play each clip, check focus,
exposure, sound and timecode, then mark it as a select or flag it with a note.</p>
<p>Only reviewed clips go on to Deliver and Handoff, so nothing unchecked reaches editorial.</p>""",
    "library": """
<p>The Library lists every clip this station has ingested, newest first, with its reel,
timecode in and status. Records live in the station's database; the footage stays on the
drives you offloaded to.</p>""",
    "privacy": """
<p>Everything stays on this machine. The console is served on <code>127.0.0.1</code> only and
makes no network requests; Quenmar sends no analytics and no footage anywhere.</p>""",
    "recovery": """
<p>If Quenmar cannot start its local service it shows a startup-problem window and writes the
reason to <code>startup-error.txt</code> in its data folder (Settings › Recovery shows where).</p>
<ol>
<li>Quit Quenmar and open it once more.</li>
<li>If it still stops, reinstall from the original disk image.</li>
<li>Send <code>startup-error.txt</code> with your support request.</li>
</ol>""",
    "compatibility": """
<p>Quenmar runs on macOS 12 or later. Footage is read through the FFmpeg and FFprobe builds
that ship inside the application, so any format they decode can be ingested and reviewed.</p>""",
    "data-recovery": """
<p>Quenmar never alters camera originals: offloads are copies, checked by checksum. The station's
records (clips, reels, statuses) are in one database file, <code>vorlane.db</code>, in the data folder.</p>
<p>To recover, quit Quenmar and restore that file from a backup; re-ingesting a card only
adds clips that are missing.</p>""",
    "deliver-handoff": """
<p><b>Deliver</b> renders deliverables (proxies, dailies, review copies) from reviewed clips.
<b>Handoff</b> packages the result for editorial: File › Export Clip Map… opens Handoff, where the
clip map lists every clip with reel, timecode and source path for conform.</p>""",
}


def render_help(q):
    side = "".join(
        f'<a href="{esc(q.link("/help", topic=key))}"' + (' aria-current="true"' if key == q.topic else "")
        + f">{label}</a>"
        for key, label in HELP_TOPICS
    )
    shown = [(k, t) for k, t in HELP_TOPICS if q.topic in (None, k)]
    articles = "".join(
        f'<section class="card{" current" if key == q.topic else ""}" id="t-{key}" data-topic="{key}">'
        f"<h2>{title}</h2>{HELP_BODIES[key]}</section>"
        for key, title in shown
    )
    return utility_page("Help", "help", q, "Help topics", side, articles)


def utility_page(name, kind, q, side_label, side, cards):
    """A Settings or Help page: the bar, the side list and the cards."""
    title = f"{APP_NAME} {name}"
    body = (
        utility_bar(title, kind, q)
        + f'<div class="wrap"><aside aria-label="{side_label}">{side}</aside>'
        + f'<div class="content">{cards}<div class="status" id="status" role="status"></div></div></div>'
    )
    return document(title, UTILITY_CSS, body, body_attrs(kind, q), UTILITY_JS)


# ---------------------------------------------------------------------------
# HTTP


class ConsoleHandler(BaseHTTPRequestHandler):
    server_version = "QuenmarConsole/" + APP_VERSION
    timeout = 15  # an idle or stalled client must not hold a thread for long

    def do_GET(self):
        self._respond(send_body=True)

    def do_HEAD(self):
        self._respond(send_body=False)

    def _respond(self, send_body):
        if not self._host_allowed():
            self._send(HTTPStatus.FORBIDDEN, "text/plain; charset=utf-8", b"Forbidden host\n", send_body)
            return
        url = urlsplit(self.path)
        server = self.server
        try:
            if url.path == "/":
                page = render_console(server.store)
            elif url.path == "/setup":
                page = render_settings(UtilityQuery(url.query), server.store, server.context)
            elif url.path == "/help":
                page = render_help(UtilityQuery(url.query))
            elif url.path == "/api/health":
                self._send(HTTPStatus.OK, "application/json", json.dumps({"ok": True}).encode(), send_body)
                return
            else:
                self._send(HTTPStatus.NOT_FOUND, "text/plain; charset=utf-8", b"Not found\n", send_body)
                return
        except sqlite3.Error as err:
            sys.stderr.write(f"{APP_NAME} console service: database error: {err}\n")
            self._send(HTTPStatus.SERVICE_UNAVAILABLE, "text/plain; charset=utf-8",
                       b"The station database is unavailable.\n", send_body)
            return
        self._send(HTTPStatus.OK, "text/html; charset=utf-8", page.encode("utf-8"), send_body)

    def _host_allowed(self):
        host = self.headers.get("Host")
        if host is None:
            return True  # HTTP/1.0 clients may omit it; a rebinding browser never does
        name = host.rsplit(":", 1)[0] if not host.endswith("]") else host
        return name.lower() in ALLOWED_HOSTS

    def _send(self, status, content_type, payload, send_body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.end_headers()
        if send_body:
            self.wfile.write(payload)

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s - %s\n" % (self.address_string(), fmt % args))


class ConsoleServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, port, store, context, verbose=False):
        self.store = store
        self.context = context
        self.verbose = verbose
        super().__init__((LISTEN_HOST, port), ConsoleHandler)

    def server_bind(self):
        # HTTPServer.server_bind looks up the host's fully qualified name, which
        # can stall on a machine without working name resolution; the console
        # only ever answers on the loopback address.
        socketserver.TCPServer.server_bind(self)
        self.server_name = LISTEN_HOST
        self.server_port = self.server_address[1]


# ---------------------------------------------------------------------------
# Readiness and lifecycle


def announce_ready():
    """Writes the launch token into the ready file, if the shell asked for one.

    The file is written under a temporary name in the same folder and then
    renamed over the final name, so a reader sees either no file or the whole
    token, never a part of it."""
    path = os.environ.get("VORLANE_READY_FILE")
    token = os.environ.get("VORLANE_READY_TOKEN")
    if path is None or token is None:
        return
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".ready-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(token.encode("utf-8"))
            out.flush()
            os.fsync(out.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def parse_args(argv):
    parser = argparse.ArgumentParser(description=f"{APP_NAME} local console service")
    parser.add_argument("--port", type=int, required=True, help="loopback port to listen on")
    parser.add_argument("--db", required=True, help="path of the station database")
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args(argv)
    if not 0 < args.port < 65536:
        parser.error("--port must be between 1 and 65535")
    return args


def main(argv=None):
    args = parse_args(argv)
    db_path = os.path.abspath(args.db)
    data_dir = os.environ.get("VORLANE_DATA_DIR") or os.path.dirname(db_path)
    context = {
        "port": args.port,
        "db_path": db_path,
        "data_dir": data_dir,
        "config_dir": os.environ.get("VORLANE_CONFIG_DIR") or os.path.join(data_dir, "config"),
    }

    try:
        init_database(db_path)
    except (OSError, sqlite3.Error) as err:
        sys.stderr.write(f"{APP_NAME} console service: cannot open the database {db_path}: {err}\n")
        return 1

    try:
        server = ConsoleServer(args.port, Store(db_path), context, verbose=args.verbose)
    except OSError as err:
        sys.stderr.write(f"{APP_NAME} console service: cannot listen on {LISTEN_HOST}:{args.port}: {err}\n")
        return 1

    # serve_forever runs on this thread; a signal asks it to stop from a helper
    # thread, because shutdown() waits for the loop and would deadlock here. A
    # stop requested before the loop starts takes effect as soon as it does.
    stopper = []

    def request_stop(signum, frame):
        if not stopper:
            stopper.append(threading.Thread(target=server.shutdown, name="console-stop"))
            stopper[0].start()

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)

    # The socket is bound and listening from here on: connections queue in the
    # backlog until serve_forever takes them, so announcing now is truthful.
    try:
        announce_ready()
    except OSError as err:
        sys.stderr.write(f"{APP_NAME} console service: cannot write the ready file: {err}\n")
        server.server_close()
        return 1

    try:
        server.serve_forever(poll_interval=0.5)
    finally:
        for thread in stopper:
            thread.join()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
