"""The console on a large screen. At window scales 1 and 2 the page lays out in logical pixels
(the same CSS size at both, at device pixel ratio 2 on the second), the dimension receipt says
so, and its text is drawn twice as tall in physical pixels; screenshots of both go to
build/artifacts/ (console-scale-1.png, console-scale-2.png). A saved state far off the screen
brings the whole window back inside it, the window manager's frame and title bar included."""

import json
from pathlib import Path

import harness
from harness import CONSOLE_TITLE, RECEIPT_NAME, ShellTestCase, wait_until
from test_launch import PAGE_COLOUR, expected_receipt
from test_menu import page_events

SCREEN = (3840, 2400)


def setUpModule():
    harness.start_session("screens", f"{SCREEN[0]}x{SCREEN[1]}")


def tearDownModule():
    harness.stop_session()


def first_text_line_height(image):
    """The height in pixels of the page's first line of text: light glyphs on the page colour,
    in the rows below the menu bar. The column at the right edge shows where the page starts."""
    edge = image.width - 8
    page_top = next(y for y in range(image.height) if image.pixel(edge, y) == PAGE_COLOUR)

    def has_text(y):
        row = image.rows[y]
        for x in range(0, image.width // 3):
            r, g, b = row[x * image.channels:x * image.channels + 3]
            if r + g + b > 600:
                return True
        return False

    rows = (y for y in range(page_top, image.height) if has_text(y))
    top = next(rows)
    bottom = top
    while bottom + 1 < image.height and has_text(bottom + 1):
        bottom += 1
    return bottom - top + 1


class WindowScaleTest(ShellTestCase):

    def console_at(self, scale):
        """Runs the console at this window scale; returns what the page reported, the receipt and
        the first line's height in a screenshot."""
        bundle = harness.assemble_bundle(self.workdir(f"bundle-{scale}"))
        box = self.sandbox(f"scale-{scale}")
        run = self.start(bundle.exe, box.env(self.display, extra={"GDK_SCALE": str(scale)}),
                         box.dir)
        window = run.wait_window(self.display, CONSOLE_TITLE)
        self.wait_page_loaded(box)
        reported = wait_until(lambda: (page_events(box, "width") and page_events(box, "ratio")
                                       and (page_events(box, "width")[-1][1],
                                            page_events(box, "ratio")[-1][1])),
                              30, "the page never reported its width and pixel ratio")
        name = f"console-scale-{scale}.png"

        def drawn():
            image = self.display.screenshot(window, harness.artifact(name))
            return image.pixel(image.width // 2, image.height // 2) == PAGE_COLOUR and image
        image = wait_until(drawn, 30, f"the console never showed its page (see {name})", 0.3)
        receipt = (box.test_root / RECEIPT_NAME).read_text()
        line = first_text_line_height(image)
        self.assertEqual(run.own_lines(), [])
        self.end_and_check(run, lambda r: r.signal())
        return reported, receipt, line

    def test_the_page_lays_out_in_logical_pixels_at_either_scale(self):
        found = {}
        for scale in (1, 2):
            (width, ratio), receipt, line = self.console_at(scale)
            self.assertEqual((int(width), float(ratio)), (1440, float(scale)), f"scale {scale}")
            self.assertEqual(json.loads(receipt)["observed_physical"], [1440 * scale, 900 * scale])
            self.assertEqual(receipt, expected_receipt(1440 * scale, 900 * scale, scale))
            found[scale] = line
        # Glyph heights round to whole pixels at each scale; a page drawn at half its size would
        # show the same height at both.
        self.assertGreater(found[1], 8)
        self.assertLessEqual(abs(found[2] - 2 * found[1]), 2,
                             f"text {found[1]} px tall at scale 1 and {found[2]} px at scale 2")


class PlacementTest(ShellTestCase):

    def test_a_window_saved_far_off_screen_comes_back_whole(self):
        for x, y in ((20000, 20000), (-5000, -5000)):
            with self.subTest(x=x, y=y):
                box = self.sandbox(f"placed-{x}")
                state = box.dir / "xdg-config" / "com.vorlane.shell" / "window-state.json"
                state.parent.mkdir(parents=True)
                # A file that knows nothing of the frame: only the window manager can tell.
                state.write_text(json.dumps({"windows": {"console": {
                    "x": x, "y": y, "width": 1111, "height": 733, "frame_width": 0,
                    "frame_height": 0, "maximized": False, "fullscreen": False,
                    "decorated": True, "visible": True}}}))
                bundle = harness.assemble_bundle(self.workdir(f"bundle-{x}"))
                run = self.start(bundle.exe, box.env(self.display, test_root=None), box.dir)
                console = run.wait_window(self.display, CONSOLE_TITLE)
                self.wait_page_loaded(box)

                def whole():
                    fx, fy, fw, fh = self.display.frame_placement(console)
                    return (0 <= fx and fx + fw <= SCREEN[0] and 0 <= fy and fy + fh <= SCREEN[1]
                            and (fx, fy, fw, fh))
                outer = wait_until(whole, 30, "the window stays partly off the screen at "
                                   f"{self.display.frame_placement(console)}")
                inner = self.display.placement(console)
                self.assertGreater(outer[3], inner[3], "no frame was measured")
                self.assertEqual(inner[2], 1111)
                self.end_and_check(run, lambda r: r.signal())


if __name__ == "__main__":
    import unittest
    unittest.main()
