"""Drives as drives in the real shell: a camera card (an ext4 image with a CLIPS
folder, on a loop device) mounted while the console shows Ingest appears there as the
card to offload; Enter in the path field offloads it, and its report lands beside the
hash lists of the copy."""

import os
import sys
import time
from pathlib import Path

import harness
from harness import ShellTestCase, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "service"))
import support  # noqa: E402  (real media made with FFmpeg, card images)


def setUpModule():
    harness.start_session("drives")


def tearDownModule():
    harness.stop_session()


class DrivesTest(ShellTestCase):
    def test_a_card_mounted_while_ingest_is_shown_is_offered_and_offloaded(self):
        if os.geteuid() != 0:
            self.skipTest("mounting the test card needs root")
        work = self.workdir("work")
        content = support.make_card(work / "content", "A002", files=("A001C001.mov",))
        image = support.card_image(content, work / "A002.img", "A002", 32)
        point = work / "A002"
        point.mkdir()
        drive = work / "drive"
        drive.mkdir()
        bundle = harness.real_bundle(self.workdir("bundle"))
        run, window, console = self.start_console(bundle, "drives")
        console.api("POST", "/api/settings", {"default_destinations": [str(drive)]})
        console.wait_answering()
        self.display.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
        self.keys("Tab", "Return")  # Ingest, with its default destination
        time.sleep(2)
        before = harness.artifact("drives-before-mount.png")
        self.display.screenshot(window, before)

        support.mount_image(self, image, point)
        mounted = time.monotonic()
        shown = harness.artifact("drives-card-mounted.png")

        taken = []

        def appeared():
            taken.append(time.monotonic())  # the picture shows the page as it was by then
            self.display.screenshot(window, shown)
            return harness.changed_pixels(before, shown) > 1500
        # Only a hang fails here; how long it took is written beside the picture.
        wait_until(appeared, 30, "the mounted card never appeared in Ingest (see drives-card-mounted.png)",
                   interval=0.05)
        took = taken[-1] - mounted
        Path(harness.artifact("drives-card-mounted.txt")).write_text(
            f"The card appeared in Ingest {took:.2f} s after its mount (screenshot included).\n")

        # The page offered the new card as the card to offload: it is in the path field,
        # where Enter starts the offload to the default destination. The keys wait until the
        # page has finished drawing what the card brought, as keys pressed meanwhile may land
        # elsewhere.
        self.display.wait_still(window)
        self.keys(*["Tab"] * 7)
        self.keys("Return")

        seen = []

        def done():
            seen[:] = console.api("GET", "/api/state")["offloads"]
            return seen if [o["state"] for o in seen] == ["done"] else None
        try:
            offloads = wait_until(done, 120, "the mounted card was never offloaded", interval=0.5)
        except AssertionError as err:
            raise AssertionError(f"{err}; offloads: {[(o['state'], o['message']) for o in seen]}") from None
        self.assertEqual(offloads[0]["source_path"], str(point))
        self.assertEqual(offloads[0]["source_name"], "A002")
        reports = wait_until(lambda: sorted(p.suffix for p in (drive / "A002" / "offload_reports").glob("*.*"))
                             == [".csv", ".html", ".pdf"], 60, "no report beside the copy's hash lists")
        self.assertTrue(reports)
        page = next((drive / "A002" / "offload_reports").glob("*.html")).read_text()
        self.assertIn("A002 (" + str(point) + ", ext4)", page)  # the card's volume by its label
        self.assertIn("camera card (CLIPS layout)", page)
        time.sleep(1)
        self.display.screenshot(window, harness.artifact("drives-card-offloaded.png"))
        self.end_and_check(run, lambda r: r.signal())
