"""The report of an offload, as the running service writes it: an offload of a card
with a file and folders left out, to two destinations, one of which fails a file.
Every fact is looked for in the HTML, in the text of the PDF and in the CSV; the
PDF's first page is kept as a picture with the build's artifacts."""

import csv
import io
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import support

ARTIFACTS = Path(os.environ.get("QUENMAR_BUILD_DIR") or support.REPO / "build") / "artifacts"


def pdf_text(data):
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        return subprocess.run(["pdftotext", f.name, "-"], capture_output=True, text=True, check=True).stdout


class OffloadReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="quenmar-report-"))
        cls.card = support.make_card(cls.tmp / "cards", files=("A001C001.mov", "A001C002.mxf", "SOUND01.wav"))
        (cls.card / "CLIPS" / "._A001C001.mov").write_bytes(b"\0\5\26\7resource")
        (cls.card / "THMBNL").mkdir()
        (cls.card / "SUB" / "EMPTY").mkdir(parents=True)
        cls.drives = [cls.tmp / "drive1", cls.tmp / "drive2"]
        for d in cls.drives:
            d.mkdir()
        # On the second drive a folder stands where one clip's copy must go: that
        # copy fails there, and only there.
        (cls.drives[1] / "A001" / "CLIPS" / "A001C002.mxf").mkdir(parents=True)
        cls.service = support.Service(cls.tmp / "data").start()
        cls.service.api("POST", "/api/settings", {"operator_name": "Robin Vale", "project_name": "Glasshouse",
                                                 "shooting_day": "D04"})
        started = cls.service.api("POST", "/api/offloads",
                                  {"source": str(cls.card), "destinations": [str(d) for d in cls.drives]})
        cls.offload = started["offload"]
        cls.job = cls.service.wait_job(started["job"])
        cls.service.wait_idle()
        cls.reports = {}
        for kind in ("html", "pdf", "csv"):
            status, headers, body = cls.service.request("GET", f"/api/offloads/{cls.offload}/report.{kind}")
            assert status == 200, (kind, status, body[:200])
            cls.reports[kind] = (headers, body)

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        shutil.rmtree(cls.tmp, True)

    def facts(self):
        """Every fact the report must hold, as text found in each of its forms."""
        import socket
        card = self.card
        drive1, drive2 = (str(d / "A001") for d in self.drives)
        return [
            "A001", str(card), "Glasshouse", "D04", "Robin Vale", socket.gethostname(), "A001",  # card and who
            "camera card (CLIPS layout)", "Testcam Q1",
            "xxh128", "failed",  # hash format, outcome
            drive1, drive2, "All 4 files verified.", "3 of 4 files verified; 1 failed.",
            "CLIPS/A001C001.mov", "CLIPS/A001C002.mxf", "CLIPS/A001C001.xml", "SOUND01.wav",
            "CLIPS/._A001C001.mov", "THMBNL", "SUB", "empty folder", "written by a desktop system",
            "h264", "mpeg2video", "320×180", "25/1", "01:00:00:00", "01:00:02:00", "02:00:00:00", "02:00:02:00",
            "Not safe to format",
        ]

    def hashes(self):
        rows = csv.reader(io.StringIO(self.reports["csv"][1].decode("utf-8")))
        return [r[3] for r in rows if r[0] == "file"]

    def check_all(self, text, form):
        # Laid out text breaks long paths over lines: a fact may read across a break.
        flowing = (text, text.replace("\n", " "), text.replace("\n", ""))
        for fact in self.facts() + self.hashes():
            self.assertTrue(any(fact in t for t in flowing), f"{fact!r} is not in the {form} report")
        for skipped in ("SUB/EMPTY", "ascmhl"):
            self.assertNotIn(f"{skipped}\n", text)

    def test_the_offload_failed_one_file_on_one_drive(self):
        self.assertEqual(self.job["state"], "failed", self.job["message"])
        self.assertIn("3 of 4 files verified on every destination", self.job["message"])

    def test_the_page_holds_every_fact_and_its_thumbnails(self):
        headers, body = self.reports["html"]
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        page = body.decode("utf-8")
        self.check_all(page, "HTML")
        # The card's own files and sizes, hashes of both copies, the thumbnail inside the page.
        self.assertIn(str((self.card / "SOUND01.wav").stat().st_size), page)
        self.assertEqual(page.count("data:image/jpeg;base64,"), 2)
        for label in ("Start", "End", "Duration", "Speed", "Free after"):
            self.assertIn(f"<th>{label}</th>", page)

    def test_the_pdf_says_the_same_and_its_first_page_is_kept(self):
        headers, body = self.reports["pdf"]
        self.assertEqual(headers["Content-Type"], "application/pdf")
        self.assertTrue(body.startswith(b"%PDF-"))
        text = pdf_text(body)
        self.check_all(text, "PDF")
        self.assertIn("Speed", text)
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
            f.write(body)
            f.flush()
            subprocess.run(["pdftoppm", "-png", "-r", "80", "-f", "1", "-l", "1", "-singlefile", f.name,
                            str(ARTIFACTS / "offload-report-page1")], check=True)
        self.assertGreater((ARTIFACTS / "offload-report-page1.png").stat().st_size, 10000)

    def test_the_csv_has_a_row_per_fact(self):
        headers, body = self.reports["csv"]
        self.assertTrue(headers["Content-Type"].startswith("text/csv"))
        rows = list(csv.reader(io.StringIO(body.decode("utf-8"))))
        self.check_all("\n".join(",".join(r) for r in rows), "CSV")
        files = {r[1]: r[2:] for r in rows if r[0] == "file"}
        size, digest, first, second = files["CLIPS/A001C002.mxf"]
        self.assertEqual(int(size), (self.card / "CLIPS" / "A001C002.mxf").stat().st_size)
        self.assertRegex(digest, "^[0-9a-f]{32}$")
        self.assertEqual(first, "verified")
        self.assertTrue(second.startswith("failed: "), second)
        self.assertEqual({r[1]: r[2] for r in rows if r[0] == "left out"}.keys(),
                         {"CLIPS/._A001C001.mov", "THMBNL", "SUB"})
        offload = {r[1]: r[2] for r in rows if r[0] == "offload"}
        self.assertEqual((offload["Files"], offload["Operator"], offload["Day"]), ("4", "Robin Vale", "D04"))
        self.assertRegex(offload["Speed"], r"^\d+\.\d MB/s$")
        self.assertRegex(offload["Duration"], r"^\d+\.\d\d s copying$")

    def test_each_destination_holds_the_report_beside_its_history_and_it_is_no_footage(self):
        self.service.wait_idle()  # a drive check may be writing it anew
        current = {kind: self.service.request("GET", f"/api/offloads/{self.offload}/report.{kind}")[2]
                   for kind in ("html", "csv")}
        for drive in self.drives:
            folder = drive / "A001" / "offload_reports"
            names = sorted(os.listdir(folder))
            self.assertEqual([n.rsplit(".", 1)[1] for n in names], ["csv", "html", "pdf"])
            self.assertEqual((folder / names[1]).read_bytes(), current["html"])
            self.assertEqual((folder / names[0]).read_bytes(), current["csv"])
            self.assertFalse([n for n in os.listdir(folder) if n.startswith(".")], "a part-written report")
            support.assert_history_valid(self, drive / "A001")
        # Offloading the first copy as a card leaves its history and reports out.
        from station import offload
        left_out = []
        found = [f.rel_path for f in offload.scan(str(self.drives[0] / "A001"), left_out)]
        self.assertNotIn("offload_reports", " ".join(found))
        self.assertIn(("offload_reports", offload.SKIP_REASONS["reports"]), left_out)

    def test_a_report_is_written_again_after_a_drive_check(self):
        before = self.reports["html"][1]
        # A report names the second it was written in: the check starts in a later second
        # than the first report, so the one it writes must differ from it.
        time.sleep(1.01 - time.time() % 1)
        job = self.service.api("POST", f"/api/offloads/{self.offload}/verify", {"position": 0})["job"]
        self.service.wait_job(job)
        self.service.wait_idle()
        status, _headers, after = self.service.request("GET", f"/api/offloads/{self.offload}/report.html")
        self.assertEqual(status, 200)
        self.assertNotEqual(before, after)  # written anew, at a later time
        self.check_all(after.decode("utf-8"), "HTML")


if __name__ == "__main__":
    unittest.main()
