"""The console does footage work in the real shell: a card folder typed into the path field
ends with its clips verified in the library, a proxy plays in Review inside the shell's web
engine, and every section is captured under build/artifacts/."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import harness
from harness import ShellTestCase, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "service"))
import support  # noqa: E402  (real media made with FFmpeg)

SECTIONS = ("ingest", "review", "publish", "handoff", "library")


def setUpModule():
    harness.start_session("console-work")


def tearDownModule():
    harness.stop_session()


class ConsoleWorkTest(ShellTestCase):

    def test_card_chosen_through_the_folder_dialog_is_offloaded(self):
        work = self.workdir("work")
        card = support.make_card(work / "cards", files=("A001C001.mov",))
        drive = work / "drive"
        drive.mkdir()
        bundle = harness.real_bundle(self.workdir("bundle"))
        run, window, console = self.start_console(bundle, "chosen")
        console.api("POST", "/api/settings", {"default_destinations": [str(drive)]})
        console.wait_answering()
        time.sleep(1)  # let the page settle its first layout before keys arrive

        # File › Add Footage… opens Ingest and its folder chooser; the path typed into the dialog
        # comes back into the path field, where Enter starts the offload.
        self.display.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
        self.keys("ctrl+o")
        dialog = run.wait_window(self.display, "Choose the card to offload")
        self.display.type_path(dialog, str(card))
        # The field then completes the card's name with "/", selected, once it has listed the
        # folder: Delete drops the completion, so Return chooses the card itself.
        time.sleep(1)
        self.display.press(dialog, "Delete")
        self.display.screenshot(dialog, harness.artifact("console-work-folder-dialog.png"))
        self.display.press(dialog, "Return")
        wait_until(lambda: not self.display.windows("Choose the card to offload", pid=run.pid), 30,
                   "the folder dialog stayed open")
        time.sleep(0.5)
        self.keys("Return")

        def done():
            offloads = console.api("GET", "/api/state")["offloads"]
            return offloads if [o["state"] for o in offloads] == ["done"] else None
        offloads = wait_until(done, 120, "the chosen card was never offloaded", interval=0.5)
        self.assertEqual(offloads[0]["source_path"], os.path.realpath(card))
        self.assertEqual([p.name for p in (drive / "A001").rglob("*.mov")], ["A001C001.mov"])
        self.end_and_check(run, lambda r: r.signal())

    def test_card_typed_into_the_path_field_is_offloaded_and_its_proxy_plays(self):
        work = self.workdir("work")
        card = support.make_card(work / "cards", files=("A001C001.mov", "A001C002.mxf"))
        drive = work / "drive"
        drive.mkdir()
        bundle = harness.real_bundle(self.workdir("bundle"))
        run, window, console = self.start_console(bundle, "console")
        # The operator's usual destination, as Settings › Storage keeps it.
        console.api("POST", "/api/settings", {"default_destinations": [str(drive)]})

        # Keyboard only, from the top of the page: Ingest (which reloads the view and its
        # default destination), then past the other four sections, Settings and Help, to the
        # path field.
        self.display.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
        console.wait_answering()
        time.sleep(1)  # let the page settle its first layout before keys arrive
        self.keys("Tab", "Return")
        time.sleep(0.5)
        self.keys(*["Tab"] * 7)
        self.display.run(["xdotool", "type", "--delay", "15", str(card)])
        self.display.screenshot(window, harness.artifact("console-work-typed.png"))
        self.keys("Return")

        def verified():
            clips = console.api("GET", "/api/clips")["clips"]
            ready = [c for c in clips if c["media_state"] == "ready" and c["has_proxy"]
                     and [cp["state"] for cp in c["copies"]] == ["ok"]]
            return clips if len(ready) == 2 else None
        clips = wait_until(verified, 120, "the typed card never ended verified in the library "
                                          "(see console-work-typed.png)", interval=0.5)
        self.assertEqual(sorted(c["name"] for c in clips), ["A001C001.mov", "A001C002.mxf"])
        for c in clips:
            self.assertTrue(Path(c["copies"][0]["path"]).is_relative_to(drive / "A001"))
        self.assertEqual(len(list((drive / "A001" / "ascmhl").glob("*.mhl"))), 1)
        state = console.api("GET", "/api/state")
        self.assertEqual([(o["source_path"], o["state"]) for o in state["offloads"]],
                         [(os.path.realpath(card), "done")])

        # Back to the navigation bar, then each section in turn.
        self.keys(*["shift+Tab"] * 7)
        for index, section in enumerate(SECTIONS):
            self.keys(*(["Return"] if index == 0 else ["Tab", "Return"]))
            time.sleep(1.5)
            if section == "review":
                self.keys("Right", "space")
                first = harness.artifact("console-work-review-a.png")
                second = harness.artifact("console-work-review-b.png")

                def playing():
                    self.display.screenshot(window, first)
                    time.sleep(0.7)
                    self.display.screenshot(window, second)
                    return harness.changed_pixels(first, second) > 2000
                wait_until(playing, 30, "the proxy does not play in Review (see console-work-review-*.png)",
                           interval=0.5)
                # K stops on a frame (the short clip may have played to its end); O marks it; ← steps
                # exactly one frame back, I marks that one. The page redraws the mark and the tile's
                # range at once, without leaving the view.
                self.keys("k")
                time.sleep(1)
                before = harness.artifact("console-work-review-stopped.png")
                self.display.screenshot(window, before)
                self.keys("o")

                def clip_marked(key):
                    def check():
                        found = [c for c in console.api("GET", "/api/clips")["clips"] if c[key] is not None]
                        return found[0] if found else None
                    return check
                opened = wait_until(clip_marked("mark_out"), 30, "O did not mark the frame on screen")
                time.sleep(1)
                after = harness.artifact("console-work-review-marked.png")
                self.display.screenshot(window, after)
                self.assertGreater(harness.changed_pixels(before, after), 50,
                                   "the mark did not show at once (see console-work-review-marked.png)")
                self.keys("Left")
                time.sleep(0.5)
                self.keys("i")
                marked_clip = wait_until(clip_marked("mark_in"), 30, "I did not mark the stepped frame")
                self.assertEqual(marked_clip["id"], opened["id"])
                self.assertEqual(marked_clip["mark_out"], marked_clip["mark_in"] + 1)
                self.assertRegex(marked_clip["mark_in_tc"], r"^0[12]:00:0\d:\d\d$")  # 25 fps, 2 s clips
                time.sleep(1)
                self.display.screenshot(window, harness.artifact("console-work-review-stepped.png"))
                # The shortcuts mark the open clip: select, four stars.
                self.keys("s", "4")

                def marked():
                    found = console.api("GET", "/api/clips?pick=select")["clips"]
                    return found if [c["rating"] for c in found] == [4] else None
                wait_until(marked, 30, "the Review shortcuts did not mark the open clip")
            self.display.screenshot(window, harness.artifact(f"console-work-{section}.png"))
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    def mount_tmpfs(self, folder, megabytes):
        folder.mkdir(parents=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % megabytes, "tmpfs", str(folder)], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", str(folder)], check=False)

    def test_card_offloaded_to_three_drives_with_a_folder_template_is_safe_to_format(self):
        if os.geteuid() != 0:
            self.skipTest("mounting the test drives needs root")
        work = self.workdir("work")
        card = support.make_card(work / "cards", files=("A001C001.mov", "SOUND01.wav"))
        # A long clip keeps the offload in flight for the picture taken during it.
        with open(card / "CLIPS" / "A001C009.mov", "wb") as f:
            f.write(os.urandom(24 * 1024 * 1024))
        drives = [work / "shuttle1", work / "shuttle2", work / "raid"]
        self.mount_tmpfs(drives[0], 64)
        self.mount_tmpfs(drives[1], 64)
        drives[2].mkdir()
        bundle = harness.real_bundle(self.workdir("bundle"))
        run, window, console = self.start_console(bundle, "three")
        console.api("POST", "/api/settings", {
            "default_destinations": [str(d) for d in drives], "folder_template": "{day}/{card}",
            "shooting_day": "Day 04", "project_name": "Night Shoot", "copy_rate_limit": 12})

        self.display.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
        console.wait_answering()
        time.sleep(1)
        self.keys("Tab", "Return")
        time.sleep(0.5)
        self.keys(*["Tab"] * 7)
        self.display.run(["xdotool", "type", "--delay", "15", str(card)])
        self.keys("Return")

        def in_flight():
            jobs = [j for j in console.api("GET", "/api/jobs")["jobs"] if j["kind"] == "offload"]
            return jobs and not jobs[0]["finished"] and jobs[0]["progress"].get("bytes_proved", 0) > 0
        wait_until(in_flight, 60, "the offload never got under way")
        time.sleep(1)  # the page polls the job table
        self.display.screenshot(window, harness.artifact("console-offload-three-during.png"))

        def done():
            offloads = console.api("GET", "/api/state")["offloads"]
            return offloads if offloads and offloads[0]["state"] not in ("running",) else None
        [record] = wait_until(done, 120, "the offload never finished (see console-offload-three-during.png)",
                              interval=0.5)
        self.assertEqual(record["state"], "done", record["message"])
        self.assertTrue(record["safety"]["safe"], record["safety"])
        self.assertEqual(record["safety"]["text"], "Safe to format: every file is proved on 3 destinations.")
        for drive in drives:
            root = drive / "Day 04" / "A001"
            self.assertEqual(sorted(p.name for p in root.rglob("*.mov")), ["A001C001.mov", "A001C009.mov"])
            self.assertEqual(len(list((root / "ascmhl").glob("*.mhl"))), 1)
        self.assertEqual([d["root"] for d in record["destinations"]],
                         [str(d / "Day 04" / "A001") for d in drives])
        wait_until(lambda: all(j["finished"] for j in console.api("GET", "/api/jobs")["jobs"]), 120,
                   "the previews were never made")
        time.sleep(1.5)  # the page's last refresh after the jobs ended
        after = harness.artifact("console-offload-three-after.png")
        self.display.screenshot(window, after)
        library = [c for c in console.api("GET", "/api/clips")["clips"] if c["name"] == "A001C009.mov"]
        self.assertTrue(library[0]["card_safety"]["safe"])
        # From the path field back past Help and Settings to Library.
        self.keys(*["shift+Tab"] * 3, "Return")
        time.sleep(1.5)
        self.display.screenshot(window, harness.artifact("console-offload-three-library.png"))
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))


if __name__ == "__main__":
    import unittest
    unittest.main()
