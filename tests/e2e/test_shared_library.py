"""Two shells, each with its own data folders, on one shared library on a PostgreSQL
server the test runs: a card offloaded on one appears in the other's Library while
that Library is open, without anything pressed there (pictures kept)."""

import signal
import sys
import time
import unittest
from pathlib import Path

import harness
from harness import ShellTestCase, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "service"))
import pg_cluster  # noqa: E402
import support  # noqa: E402


def setUpModule():
    harness.start_session("shared-library")


def tearDownModule():
    harness.stop_session()


@unittest.skipUnless(pg_cluster.available(), "PostgreSQL and its Python client are not installed")
class SharedLibraryTest(ShellTestCase):

    def test_a_clip_offloaded_on_one_station_appears_in_the_others_library(self):
        cluster = pg_cluster.Cluster()
        self.addCleanup(cluster.close)
        work = self.workdir("work")
        card = support.make_card(work / "cards", "C007", files=("A001C001.mov",))
        drive = work / "Réserve_Nord"
        drive.mkdir()
        bundle = harness.real_bundle(self.workdir("bundle"))
        stations = []
        for label in ("one", "two"):
            run, window, console = self.start_console(bundle, label)
            console.wait_answering()
            console.api("POST", "/api/settings", {"shared_library": cluster.address})
            wait_until(lambda console=console: console.api("GET", "/api/state")["shared"]["state"] == "connected",
                       30, "the station never reached the shared library")
            stations.append((run, window, console))
        (_run_one, _window_one, console_one), (run_two, window_two, console_two) = stations

        # The second station shows its (empty) Library.
        time.sleep(1)
        self.display.press(window_two, "ctrl+5")
        time.sleep(1.5)
        before = harness.artifact("shared-library-before.png")
        self.display.screenshot(window_two, before)

        job = console_one.api("POST", "/api/offloads", {"source": str(card), "destinations": [str(drive)]})["job"]
        started = time.monotonic()
        arrived = wait_until(lambda: console_two.api("GET", "/api/clips?text=c007")["clips"], 60,
                             "the clip never reached the other station", interval=0.02)
        reached = time.monotonic() - started
        self.assertEqual([c["name"] for c in arrived], ["A001C001.mov"])
        # The other station's page redraws its Library when the records arrive: the
        # picture is taken 2 s after the records are there.
        time.sleep(max(0.0, reached + 2 - (time.monotonic() - started)))
        after = harness.artifact("shared-library-after.png")
        self.display.screenshot(window_two, after)
        self.assertGreater(harness.changed_pixels(before, after), 500)
        print(f"\n  the clip reached the other station {reached:.2f} s after the offload started on the first",
              end=" ")
        wait_until(lambda: any(j["id"] == job and j["finished"] for j in console_one.api("GET", "/api/jobs")["jobs"]),
                   120, "the offload never finished")

        # The other station lists the offload with the station that made it, and its report.
        def listed():
            return [o for o in console_two.api("GET", "/api/shared/offloads")["offloads"]
                    if o["card"] == "C007" and o["report_written_at"]]
        offload = wait_until(listed, 60, "the offload and its report never reached the other station")[0]
        self.assertEqual(offload["station"], console_one.api("GET", "/api/state")["station_id"])
        self.display.press(window_two, "ctrl+5")
        time.sleep(1.5)
        listing = harness.artifact("shared-library-offloads.png")
        self.display.screenshot(window_two, listing)
        self.assertGreater(harness.changed_pixels(after, listing), 500)
        for run, _window, _console in stations:
            self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))


if __name__ == "__main__":
    unittest.main()
