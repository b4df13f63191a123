"""An offload report's three forms: a page that stands on its own (its thumbnails are
inside it), the same page as PDF (laid out and printed by a PDF library, never
written by hand), and CSV with one row per fact, for spreadsheets and databases."""

import base64
import csv
import io
from html import escape

from . import APP_NAME, APP_VERSION

STYLE = """
@page { size: A4 landscape; margin: 12mm; @bottom-right { content: "Page " counter(page) " of " counter(pages);
  font-size: 8pt; color: #555; } }
body { font-family: "DejaVu Sans", sans-serif; font-size: 9pt; color: #111; margin: 0; }
h1 { font-size: 15pt; margin: 0 0 2mm; }
h2 { font-size: 11pt; margin: 5mm 0 1.5mm; border-bottom: 1px solid #999; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: 1mm 1.5mm; border-bottom: 1px solid #ddd; }
th { background: #eee; }
table.facts th { width: 28mm; background: none; }
td.num { text-align: right; white-space: nowrap; }
.hash { font-family: "DejaVu Sans Mono", monospace; font-size: 7pt; white-space: nowrap; }
.safe { font-size: 12pt; font-weight: bold; padding: 2mm; border: 2px solid #2a7a2a; }
.unsafe { font-size: 12pt; font-weight: bold; padding: 2mm; border: 2px solid #b02020; }
.failed { color: #b02020; font-weight: bold; }
img { width: 32mm; }
tr { page-break-inside: avoid; }
"""


def size_text(n):
    if n is None:
        return "unknown"
    for unit, scale in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= scale:
            return f"{n / scale:.2f} {unit}"
    return f"{n} bytes"


def duration_text(seconds):
    if seconds is None:
        return "unknown"
    seconds = float(seconds)
    whole = int(seconds)
    h, m, s = whole // 3600, whole // 60 % 60, whole % 60
    if seconds < 60:
        return f"{seconds:.2f} s"
    return f"{h}:{m:02d}:{s:02d}"


def speed_text(bytes_per_s):
    return "unknown" if bytes_per_s is None else f"{bytes_per_s / 1e6:.1f} MB/s"


def card_facts(r):
    """(label, value) of the card and the offload, in the order the report gives them."""
    return [
        ("Card", r["card"]), ("Source", r["source"]), ("Volume", r["volume"] or "unknown"),
        ("Camera", r["camera"] or "unknown"), ("Reel", r["reel"]), ("Project", r["project"] or "none"),
        ("Day", r["day"] or "none"), ("Station", r["station"] or "unknown"), ("Operator", r["operator"] or "none"),
        ("Outcome", f"{r['state']}: {r['message']}" if r["message"] else r["state"]),
        ("Start", r["started"]), ("End", r["finished"] or "not finished"), ("Duration", duration_text(r["duration"]) + " copying"),
        ("Files", str(r["files"])), ("Size", size_text(r["bytes"])), ("Speed", speed_text(r["speed"])),
        ("Hash formats", ", ".join(r["hash_formats"])),
    ]


def cell(text, cls=""):
    return f"<td class=\"{cls}\">{escape(str(text))}</td>" if cls else f"<td>{escape(str(text))}</td>"


def thumbnail(path):
    if not path:
        return "<td>none</td>"
    try:
        with open(path, "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
    except OSError:
        return "<td>none</td>"
    return f"<td><img alt=\"\" src=\"data:image/jpeg;base64,{data}\"></td>"


def html(r):
    out = [f"<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           f"<title>Offload report: {escape(r['card'])}</title><style>{STYLE}</style></head><body>",
           f"<h1>Offload report: {escape(r['card'])}</h1>",
           f"<p class=\"{'safe' if r['safety'].startswith('Safe') else 'unsafe'}\">{escape(r['safety'])}</p>",
           "<table class=\"facts\">"]
    out += [f"<tr><th>{escape(k)}</th>{cell(v)}</tr>" for k, v in card_facts(r)]
    out.append("</table><h2>Destinations</h2><table><tr><th>#</th><th>Volume</th><th>Path</th>"
               "<th>Free after</th><th>Outcome</th></tr>")
    for d in r["destinations"]:
        free = size_text(d["free_after"]) if d["reachable"] else "drive not there"
        out.append(f"<tr>{cell(d['number'])}{cell(d['volume'])}{cell(d['path'])}{cell(free, 'num')}"
                   f"{cell(d['outcome'])}</tr>")
    numbers = "".join(f"<th>Destination {d['number']}</th>" for d in r["destinations"])
    out.append(f"</table><h2>Files</h2><table><tr><th>Path</th><th>Size</th>"
               f"<th>Hash ({escape(r['hash_formats'][0])})</th>{numbers}</tr>")
    for f in r["file_list"]:
        results = "".join(cell(x, "failed" if x.startswith("failed") else "") for x in f["results"])
        out.append(f"<tr>{cell(f['path'])}{cell(f['size'], 'num')}{cell(f['hash'] or 'none', 'hash')}{results}</tr>")
    out.append("</table><h2>Left out</h2>")
    if r["skipped"]:
        out.append("<table><tr><th>Path</th><th>Reason</th></tr>")
        out += [f"<tr>{cell(path)}{cell(reason)}</tr>" for path, reason in r["skipped"]]
        out.append("</table>")
    else:
        out.append("<p>Nothing on the card was left out.</p>")
    out.append("<h2>Clips</h2>")
    if r["clips"]:
        out.append("<table><tr><th>Picture</th><th>Clip</th><th>Codec</th><th>Resolution</th><th>Rate</th>"
                   "<th>Start</th><th>End</th><th>Duration</th></tr>")
        for c in r["clips"]:
            out.append(f"<tr>{thumbnail(c['thumbnail'])}{cell(c['path'])}{cell(c['codec'])}{cell(c['resolution'])}"
                       f"{cell(c['rate'])}{cell(c['tc_in'])}{cell(c['tc_out'])}{cell(c['duration'])}</tr>")
        out.append("</table>")
    else:
        out.append("<p>No clips.</p>")
    out.append(f"<p>Written {escape(r['written'])} by {escape(APP_NAME)} {escape(APP_VERSION)}.</p></body></html>")
    return "\n".join(out)


def csv_text(r):
    """Rows of (section, item, values...): the card's facts, each destination, each
    file with its result per destination, each item left out, each clip."""
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\r\n")
    w.writerow(["section", "item", "value", "detail 1", "detail 2", "detail 3", "detail 4", "detail 5"])
    for label, value in card_facts(r):
        w.writerow(["offload", label, value])
    w.writerow(["offload", "Safe to format", r["safety"]])
    for d in r["destinations"]:
        w.writerow(["destination", d["number"], d["path"], d["volume"],
                    d["free_after"] if d["reachable"] else "drive not there", d["outcome"]])
    for f in r["file_list"]:
        w.writerow(["file", f["path"], f["size"], f["hash"], *f["results"]])
    for path, reason in r["skipped"]:
        w.writerow(["left out", path, reason])
    for c in r["clips"]:
        w.writerow(["clip", c["path"], c["codec"], c["resolution"], c["rate"], c["tc_in"], c["tc_out"], c["duration"]])
    return buf.getvalue()


def pdf(page):
    """The page laid out for A4 and printed to PDF."""
    import weasyprint  # loaded when the first report is printed, not when the service starts

    return weasyprint.HTML(string=page).write_pdf()
