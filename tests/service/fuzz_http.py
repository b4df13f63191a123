"""The console's HTTP API under generated requests: every route driven with generated paths,
queries, headers and bodies (mostly carrying the console's cookie and origin, so that they
reach the handlers). Each request gets a well-formed answer below 500, the service stays up and
logs no traceback, and nothing changes outside its data folder and the destinations offered.

Runs for QUENMAR_FUZZ_SECONDS (120 by default) in batches of generated requests; the test
suite runs it for the default, `make fuzz` for longer (HTTP_FUZZ_SECONDS). With
QUENMAR_FUZZ_SEED (as the test suite runs it) batch n generates from seed SEED + n, so that
a run's requests are the same on every machine and a failure can be run again; without it
each run explores afresh.

    /usr/bin/python3 -m unittest fuzz_http      (from tests/service)
"""

import http.client
import json
import os
import shutil
import string
import tempfile
import time
import unittest
from pathlib import Path
from urllib.parse import quote

from hypothesis import HealthCheck, configuration, given, seed, settings, strategies as st

import support
from station.server import routes

SECONDS = float(os.environ.get("QUENMAR_FUZZ_SECONDS", "120"))
SEED = int(os.environ["QUENMAR_FUZZ_SEED"]) if os.environ.get("QUENMAR_FUZZ_SEED") else None
BATCH = 150
TIMEOUT = support.HANG  # seconds a request may take before the service counts as hung

QUERY_KEYS = ["text", "from", "to", "source", "camera", "codec", "kind", "pick", "rating", "format", "clips",
              "mode", "section", "topic"]
BODY_KEYS = ["source", "destinations", "format", "clip_ids", "path", "preset", "out_dir", "name", "operator_name",
             "project_name", "default_destinations", "copy_rate_limit", "mark_in", "mark_out", "rating", "pick",
             "note", "folder_template", "shooting_day"]
WORDS = ["json", "csv", "edl", "h264", "prores", "select", "reject", "none", "video", "window", "storage", "keys",
         "2026-12-13", "0", "5", "-1", "1e308", "NaN", "99999999999999999999", "9" * 5000, "\0", "\ud800", "%00",
         "..", "../..", "a,b", "1,2,3", "{day}/{card}", "../{card}", "/{card}", "{card}/../../outside"]


def numbers():
    return st.one_of(st.integers(min_value=-2**70, max_value=2**70), st.floats(allow_nan=True), st.booleans(),
                     st.none(), st.sampled_from([0, 1, 2, 5, 6, 2**63, -1]))


def texts():
    return st.one_of(st.sampled_from(WORDS), st.text(max_size=40))


class Places:
    """The folders a generated request may name: a small card to read, destinations it may write
    into, and places outside, which it may name to read but never to write."""

    def __init__(self, root):
        self.card = support.make_card(root / "cards", files=("SOUND01.wav",))
        self.dests = [root / "dest-a", root / "dest-b"]
        for d in self.dests:
            d.mkdir()
        self.outside = root / "outside"
        self.outside.mkdir()
        (self.outside / "keep.txt").write_text("kept\n")
        (self.outside / "private").mkdir(mode=0o700)

    def readable(self):
        return st.sampled_from([str(self.card), str(self.outside), str(self.outside / "keep.txt"),
                                str(self.outside / "missing"), "relative/card", "", "~"])

    def writable(self):
        folders = [str(d) for d in self.dests]
        files = [str(d / name) for d in self.dests for name in ("map.edl", "map.csv", ".hidden", "x" * 200)]
        return st.sampled_from(folders + files + ["relative.edl", str(self.outside / "missing" / "map.edl")])


def requests(places):
    ids = st.one_of(st.integers(min_value=0, max_value=12).map(str), st.sampled_from(
        ["99999999999999999999", "9" * 5000, "-1", "0x1", "1.5", "", "%31"]), st.text(alphabet=string.digits, max_size=25))
    def segment(pattern):
        if pattern == r"\d+":
            return ids
        return st.one_of(st.sampled_from([v.replace("\\", "") for v in pattern.split("|")]),
                         st.text(max_size=10).map(lambda t: quote(t, safe="", errors="surrogatepass")))

    def route_path(path):
        # Every route of the table, each of its parameters generated.
        parts, last = [], 0
        for match in support.ROUTE_PART.finditer(path):
            parts += [st.just(path[last:match.start()]), segment(match.group(2))]
            last = match.end()
        parts.append(st.just(path[last:]))
        return st.tuples(*parts).map("".join)

    route = st.one_of(*[route_path(r.path) for r in routes.ROUTES],
                      st.text(max_size=30).map(lambda t: "/" + quote(t, safe="/%?&=", errors="surrogatepass")))
    query = st.dictionaries(st.one_of(st.sampled_from(QUERY_KEYS), st.text(max_size=8)), texts(), max_size=4)
    leaf = st.one_of(numbers(), texts(), places.readable(), places.writable())
    values = st.recursive(leaf, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                        st.dictionaries(st.text(max_size=6), inner, max_size=3)),
                          max_leaves=10)
    clip_ids = st.one_of(st.lists(st.one_of(st.integers(min_value=-5, max_value=2**64), texts()), max_size=5), texts())
    body_dict = st.fixed_dictionaries({}, optional={
        **{k: values for k in BODY_KEYS},
        "source": places.readable(), "destinations": st.lists(places.writable(), max_size=3),
        "path": places.writable(), "out_dir": places.writable(), "clip_ids": clip_ids,
        "default_destinations": st.lists(places.writable(), max_size=3)})
    body = st.one_of(body_dict.map(lambda b: json.dumps(b).encode()), st.binary(max_size=200),
                     st.sampled_from([b"", b"[]", b"null", b"{", b"[" * 5000, b'{"a":"\\ud800"}']))
    headers = st.fixed_dictionaries({}, optional={
        "Range": st.one_of(st.sampled_from(["bytes=0-", "bytes=-5", "bytes=5-1", "bytes=0-1,3-4", "bytes=" + "9" * 30 + "-"]),
                           st.text(alphabet=string.printable.strip(), max_size=20)),
        "If-Range": st.sampled_from(["Wed, 21 Oct 2015 07:28:00 GMT", "garbage", '"etag"']),
        "If-None-Match": st.sampled_from(['"x"', "*", "garbage"]),
        "If-Modified-Since": st.sampled_from(["Wed, 21 Oct 2035 07:28:00 GMT", "garbage"]),
        "Sec-Fetch-Site": st.sampled_from(["same-origin"] * 4 + ["cross-site", "none"]),
        "Transfer-Encoding": st.just("chunked"),
        "X-Anything": st.text(alphabet=string.printable.strip(), max_size=50)})
    return st.fixed_dictionaries({
        "method": st.sampled_from(["GET"] * 4 + ["POST"] * 4 + ["HEAD", "PUT", "DELETE", "OPTIONS"]),
        "path": route, "query": query, "headers": headers, "body": body,
        "cookie": st.sampled_from(["right"] * 10 + ["none", "wrong"]),
        "origin": st.sampled_from(["right"] * 10 + ["none", "other"]),
        "content_type": st.sampled_from(["application/json"] * 10 + ["text/plain", None])})


class FuzzHttpTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-fuzz-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # What the library keeps between runs stays out of the source tree.
        configuration.set_hypothesis_home_dir(str(self.tmp / "generator"))
        self.places = Places(self.tmp)
        self.svc = support.Service(self.tmp / "data").start()
        self.addCleanup(self.svc.kill)

    def outside(self):
        """What must not change: everything in the test's folder but the data folder, the
        destinations and the generator's cache, and the files of the service's own code."""
        kept = {}
        for name in os.listdir(self.tmp):
            if name not in ("data", "dest-a", "dest-b", "generator"):
                kept[name] = support.snapshot(self.tmp / name)
        # The service's code is compared by its file names: a developer may edit it meanwhile.
        kept["pipeline"] = sorted(k for k in support.snapshot(support.PIPELINE) if "__pycache__" not in k)
        return kept

    def send(self, r):
        port = self.svc.port
        headers = {"Host": "127.0.0.1:%d" % port}
        if r["cookie"] != "none":
            headers["Cookie"] = self.svc.cookie() if r["cookie"] == "right" else "console_secret=nope"
        if r["origin"] != "none":
            headers["Origin"] = "http://127.0.0.1:%d" % (port if r["origin"] == "right" else port + 1)
        if r["content_type"]:
            headers["Content-Type"] = r["content_type"]
        headers.update(r["headers"])
        query = "&".join(quote(k, safe="", errors="surrogatepass") + "=" + quote(v, safe="", errors="surrogatepass") for k, v in r["query"].items()
                         if k)
        target = r["path"] + ("?" + query if query else "")
        body = r["body"] if r["method"] not in ("GET", "HEAD") else None
        if body is not None and headers.get("Transfer-Encoding") == "chunked":
            body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body) if body else b"0\r\n\r\n"
        elif body is not None:
            headers.pop("Transfer-Encoding", None)
            headers["Content-Length"] = str(len(body))
        else:
            headers.pop("Transfer-Encoding", None)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
        try:
            connection.putrequest(r["method"], target, skip_host=True, skip_accept_encoding=True)
            for key, value in headers.items():
                connection.putheader(key, value.encode("utf-8", "surrogateescape"))
            connection.endheaders(body)
            answer = connection.getresponse()
            data = answer.read()
            return answer.status, answer.getheader("Content-Type") or "", data
        finally:
            connection.close()

    def test_generated_requests_are_all_answered_and_change_nothing_outside(self):
        before = self.outside()
        seen = {}
        hang = []

        @settings(max_examples=BATCH, deadline=None, database=None, derandomize=False,
                  suppress_health_check=list(HealthCheck))
        @given(requests(self.places))
        def one(r):
            if hang:
                # A service that stopped answering stays so: its stacks, taken at the first
                # request it left unanswered, say why; no shrinking can.
                raise TimeoutError("the service stopped answering")
            try:
                status, content_type, data = self.send(r)
            except TimeoutError:
                hang.append((r, self.svc.threads()))
                raise
            seen[status] = seen.get(status, 0) + 1
            self.assertTrue(100 <= status < 500 or status == 507, (status, r, data[:300]))
            if content_type.startswith("application/json") and r["method"] != "HEAD":
                json.loads(data)
            self.assertIsNone(self.svc.proc.poll(), "the service ended")

        end = time.monotonic() + SECONDS
        batches = 0
        while batches == 0 or time.monotonic() < end:
            batch = one if SEED is None else seed(SEED + batches)(one)
            try:
                batch()
            except Exception:  # also the generator's own complaint about a run it cannot repeat
                where = "" if SEED is None else " (batch %d of seed %d)" % (batches, SEED)
                if hang:
                    self.fail("the service did not answer %r within %d s%s; its threads then:\n%s" % (
                        hang[0][0], TIMEOUT, where, hang[0][1]))
                print("\nfailed%s" % where)
                raise
            batches += 1
        self.assertEqual(self.svc.request("GET", "/api/health")[0], 200)
        self.svc.wait_idle(timeout=300)
        self.assertEqual(self.outside(), before)
        self.assertNotIn("Traceback", self.svc.errors())
        print("\nfuzzed %d batches of %d requests; answers: %s" % (batches, BATCH, dict(sorted(seen.items()))))


if __name__ == "__main__":
    unittest.main()
