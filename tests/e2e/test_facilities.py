"""The dialog and window-state facilities in the real shell: a page opens the native folder
dialog, which xdotool drives, and gets the chosen folder or null; a console window moved and
resized comes back in the same place and size on the next start; a state file that puts the
window off-screen, one filled with garbage, a FIFO, a link to /dev/zero or a 10 MB file still
starts it on screen; a start that only hands over to a running shell writes none; test mode
reads and writes no state file."""

import json
import os
import urllib.request
from pathlib import Path

import harness
from harness import CONSOLE_TITLE, ShellTestCase, wait_until
from test_menu import page_events

STATE_FILE = Path("com.vorlane.shell") / "window-state.json"
# Window managers round placements; content size and position must come back within this.
TOLERANCE = 4


def setUpModule():
    harness.start_session("facilities")


def tearDownModule():
    harness.stop_session()


class FacilitiesTest(ShellTestCase):

    def launch(self, box, **env):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        run = self.start(bundle.exe, box.env(self.display, **env), box.dir)
        window = run.wait_window(self.display, CONSOLE_TITLE)
        self.wait_page_loaded(box)
        return run, window

    def queue_call(self, box, command, args):
        argv = box.service_record()["argv"]
        port = int(argv[argv.index("--port") + 1])
        request = urllib.request.Request(
            f"http://127.0.0.1:{port}/queue", method="POST",
            data=json.dumps({"page": "/", "command": command, "args": args}).encode())
        urllib.request.urlopen(request, timeout=10).read()
        return len(page_events(box, "call"))

    def outcome(self, box, before):
        found = wait_until(lambda: page_events(box, "call")[before:], 30,
                           "the page never reported the dialog's outcome")
        return json.loads(found[0][1])

    def choose_folder(self, run, box, keys):
        before = self.queue_call(box, "dialog.open", {"folders": True, "title": "Choose the card"})
        dialog = run.wait_window(self.display, "Choose the card")
        for key in keys:
            if key.startswith("type:"):
                self.display.type_path(dialog, key[5:])
            else:
                self.display.press(dialog, key)
        return self.outcome(box, before)

    def test_the_folder_dialog_answers_the_chosen_folder_or_null(self):
        box = self.sandbox("dialog")
        card = box.dir / "cards" / "card A"
        card.mkdir(parents=True)
        run, _ = self.launch(box, extra={"QUENMAR_FIXTURE_CALLS": "1"})

        # A misspelt option is refused, naming it and the options there are, and shows nothing.
        before = self.queue_call(box, "dialog.open", {"folder": True, "title": "Choose the card"})
        self.assertEqual(self.outcome(box, before), {"ok": False, "error": (
            'dialog.open: there is no option "folder"; the options are "folders", "multiple", '
            '"title", "start_folder", "filters"')})
        self.assertEqual(self.display.windows("Choose the card", pid=run.pid), [])

        # Typing a path opens the dialog's location field; Return chooses what it names.
        chosen = self.choose_folder(run, box, [f"type:{card}/", "Return"])
        self.assertEqual(chosen, {"ok": True, "value": str(card)})
        wait_until(lambda: not self.display.windows("Choose the card", pid=run.pid), 30,
                   "the dialog stayed open")

        self.assertEqual(self.choose_folder(run, box, ["Escape"]), {"ok": True, "value": None})
        self.end_and_check(run, lambda r: r.signal())

    def test_a_moved_and_resized_window_comes_back_in_place(self):
        box = self.sandbox("restore")
        state = box.dir / "xdg-config" / STATE_FILE
        run, console = self.launch(box, test_root=None)
        self.display.run(["xdotool", "windowsize", "--sync", str(console), "900", "640"])
        self.display.run(["xdotool", "windowmove", "--sync", str(console), "310", "170"])
        wait_until(lambda: self.display.placement(console)[2:] == (900, 640), 30,
                   "the window never took its new size")
        moved = self.display.placement(console)
        self.end_and_check(run, lambda r: r.signal())
        saved = json.loads(state.read_text())
        self.assertIn("console", saved["windows"])

        run, console = self.launch(box, test_root=None)
        again = wait_until(lambda: self.display.placement(console), 10, "no placement")
        for got, wanted, what in zip(again, moved, ("x", "y", "width", "height")):
            self.assertLessEqual(abs(got - wanted), TOLERANCE,
                                 f"{what}: {again} after the restart, {moved} before")
        # Quit through the last window closing saves as well.
        self.display.request_close(console)
        self.assertEqual(run.wait_exit(), 0)
        self.assertIn("console", json.loads(state.read_text())["windows"])

    def test_an_off_screen_or_garbage_state_file_still_starts_on_screen(self):
        width, height = (int(n) for n in self.display.size.split("x"))
        off_screen = {"windows": {"console": {
            "x": 9000, "y": -7000, "width": 5000, "height": 4000, "frame_width": 2,
            "frame_height": 50, "maximized": False, "fullscreen": False, "decorated": True,
            "visible": True}}}
        def text(content):
            return lambda state: state.write_text(content, errors="surrogateescape")

        def ten_megabytes(state):
            with open(state, "w") as out:
                out.write('{"windows": {}}' + " " * (10 * 1024 * 1024))

        # A FIFO would hang a reader that opens it, /dev/zero never ends, a huge file floods
        # memory: each is reported once, the console opens anyway, and the next save replaces it.
        for label, prepare in (("off-screen", text(json.dumps(off_screen))),
                               ("garbage", text("\x00\xff{ not json at all")),
                               ("fifo", os.mkfifo),
                               ("link to /dev/zero", lambda state: state.symlink_to("/dev/zero")),
                               ("10 MB", ten_megabytes)):
            with self.subTest(label):
                box = self.sandbox(label)
                state = box.dir / "xdg-config" / STATE_FILE
                state.parent.mkdir(parents=True)
                prepare(state)
                run, console = self.launch(box, test_root=None)
                # The frame is the one this window manager draws (openbox: 1-pixel borders, a
                # title bar and the menu bar); a file with a wrong frame may leave the window a
                # frame's difference too large.
                def on_screen():
                    x, y, w, h = self.display.placement(console)
                    return 0 <= x and x + w <= width and 0 <= y and y + h <= height
                wait_until(on_screen, 30, f"the window stays at "
                           f"{self.display.placement(console)} on a {width}x{height} screen")
                mentions = [line for line in run.stderr().splitlines() if str(state) in line]
                self.assertEqual(len(mentions), 0 if label == "off-screen" else 1, run.stderr())
                self.end_and_check(run, lambda r: r.signal())
                # The next save replaced the file with a readable one.
                self.assertIn("console", json.loads(state.read_text())["windows"])

    def test_a_start_that_only_hands_over_writes_no_state(self):
        box = self.sandbox("hand-over")
        state = box.dir / "xdg-config" / STATE_FILE
        run, console = self.launch(box, test_root=None)
        state.parent.mkdir(parents=True, exist_ok=True)
        state.write_text("left by someone else")
        bundle = harness.assemble_bundle(self.workdir("second"))
        later = self.start(bundle.exe, box.env(self.display, test_root=None), self.workdir("later"))
        self.assertEqual(later.wait_exit(), 0, later.stderr())
        self.assertEqual(state.read_text(), "left by someone else")
        self.end_and_check(run, lambda r: r.signal())

    def test_test_mode_reads_and_writes_no_state_file(self):
        box = self.sandbox("test-mode")
        state = box.dir / "xdg-config" / STATE_FILE
        state.parent.mkdir(parents=True)
        state.write_text("garbage that a reader would complain about")
        run, console = self.launch(box)
        self.display.run(["xdotool", "windowmove", "--sync", str(console), "200", "150"])
        self.end_and_check(run, lambda r: r.signal())
        self.assertEqual(state.read_text(), "garbage that a reader would complain about")
        self.assertNotIn(str(state), run.stderr())
        self.assertEqual([p.name for p in state.parent.iterdir()], ["window-state.json"])
