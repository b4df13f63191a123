"""The startup-problem page as the user sees it, and the build whose generated context cannot be
created."""

import signal

import harness
from harness import PROBLEM_TITLE, ShellTestCase, startup_error_file_content, wait_until

BACKGROUND = "#101216"
PANEL = "#171a20"
LINE = "#2a2f3a"
BAR = "#c96a6a"
COLUMN = 640  # the content column's width whenever the window is at least 680 px wide


def setUpModule():
    harness.start_session("pages")


def tearDownModule():
    harness.stop_session()


class StartupProblemPageTest(ShellTestCase):

    def setUp(self):
        super().setUp()
        self.bundle = harness.assemble_bundle(self.workdir("bundle"), omit={"python3"})
        self.error = harness.missing_resource_error(self.bundle, "python3")

    def open_problem_window(self, label, **env_options):
        box = self.sandbox(label)
        run = self.start(self.bundle.exe, box.env(self.display, **env_options), box.dir)
        return box, run, run.wait_window(self.display, PROBLEM_TITLE)

    def drawn(self, window, name, width=None):
        """A screenshot once the page has been painted (and the window has the given width)."""
        shots = []

        def painted():
            shots[:] = [self.display.screenshot(window, harness.artifact(name))]
            image = shots[0]
            return ((width is None or image.width == width)
                    and image.pixel(2, image.height - 3) == BACKGROUND
                    and image.runs(PANEL, column=image.width // 2 - COLUMN // 2 + 5))
        wait_until(painted, 30, f"the startup-problem page was never painted (see {name})",
                   interval=0.3)
        return shots[0]

    def assert_column(self, image, side):
        """The card spans the centred 640 px column, `side` px from either edge."""
        self.assertEqual(image.width, COLUMN + 2 * side)
        [(card_top, card_height)] = image.runs(PANEL, column=side + 5)
        self.assertGreater(card_height, 100)
        middle = card_top + card_height // 2
        self.assertEqual(image.pixel(side - 1, middle), BACKGROUND)
        self.assertEqual(image.pixel(side, middle), LINE)
        self.assertEqual(image.pixel(side + COLUMN - 1, middle), LINE)
        self.assertEqual(image.pixel(side + COLUMN, middle), BACKGROUND)
        return card_top

    def test_page_is_drawn_with_its_styles(self):
        _, run, window = self.open_problem_window("styles")
        image = self.drawn(window, "startup-problem.png")
        self.assertEqual((image.width, image.height), (760, 560))
        side = (image.width - COLUMN) // 2
        # The page background fills the margins from top to bottom.
        self.assertEqual(image.runs(BACKGROUND, column=side // 2), [(0, image.height)])
        card_top = self.assert_column(image, side)
        # The red bar: 64 px below the top, 4 px high, 42 px wide, at the column's left edge.
        self.assertEqual(image.runs(BAR, column=side + 20), [(64, 4)])
        [(bar_left, bar_width)] = image.runs(BAR, row=65)
        self.assertTrue(side <= bar_left <= side + 2 and 38 <= bar_width <= 42, (bar_left, bar_width))
        self.assertGreater(card_top, 64 + 4 + 24)
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    def test_column_at_the_minimum_window_size(self):
        _, run, window = self.open_problem_window("minimum")
        self.drawn(window, "startup-problem-default.png")
        # Asking for less than the minimum inner size ends at the minimum of 680 x 500.
        self.display.run(["xdotool", "windowsize", str(window), "600", "400"])
        image = self.drawn(window, "startup-problem-minimum.png", width=680)
        self.assertEqual((image.width, image.height), (680, 500))
        self.assert_column(image, 20)
        self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))

    def test_page_is_the_same_in_release_and_test_mode(self):
        images = {}
        for mode, options in (("test", {}), ("release", {"test_root": None})):
            with self.subTest(mode):
                box, run, window = self.open_problem_window(mode, **options)
                images[mode] = self.drawn(window, f"startup-problem-{mode}-mode.png")
                data_dir = box.test_root if mode == "test" else box.xdg_data / "com.vorlane.shell"
                self.assertEqual((data_dir / "startup-error.txt").read_text(),
                                 startup_error_file_content(self.error))
                self.assertEqual(len(box.files_named("startup-error.txt")), 1)
                self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))
        self.assertEqual(images["test"].rows, images["release"].rows,
                         "the page differs between release and test mode")


class BrokenContextTest(ShellTestCase):

    def test_failed_context_exits_101_with_one_line_and_no_window(self):
        harness.require_build(self, harness.BROKEN_CONTEXT_SHELL)
        bundle = harness.assemble_bundle(self.workdir("bundle"), exe=harness.SESSION.broken_context_shell)
        box = self.sandbox("broken")
        run = self.start(bundle.exe, box.env(self.display), box.dir)
        windows = []
        while run.running():
            windows += self.display.windows(pid=run.pid)
        self.assertEqual(run.wait_exit(), 101)
        lines = run.stderr().splitlines()
        self.assertEqual(len(lines), 1, run.stderr())
        self.assertTrue(lines[0].strip())
        self.assertEqual(windows, [])
        # Nothing of the startup ran: no test root, no service.
        self.assertFalse(box.test_root.exists())
        self.assertIsNone(box.service_record())


if __name__ == "__main__":
    import unittest
    unittest.main()
