"""The shell as a desktop application: one shell per data directory, a later start bringing the
running console forward, and the web engine's inspector only on request."""

import os
import signal
import subprocess
import time

import harness
from harness import CONSOLE_TITLE, ShellTestCase, wait_until

PAGE_COLOUR = "#2e7d5b"  # the fixture page's background


def setUpModule():
    harness.start_session("desktop")


def tearDownModule():
    harness.stop_session()


class SingleInstanceTest(ShellTestCase):

    def window_state(self, window):
        """(mapped and viewable, WM_STATE, the active window) as the window manager sees them."""
        mapped = "IsViewable" in self.display.run(["xwininfo", "-id", str(window)]).stdout
        state = self.display.run(["xprop", "-id", str(window), "WM_STATE"]).stdout
        active = self.display.run(["xdotool", "getactivewindow"], check=False).stdout.strip()
        return mapped, "Iconic" if "Iconic" in state else "Normal", active

    def leaked_services(self):
        """Services that ended up as our children: started by a shell that is gone."""
        return [pid for pid in harness.children(os.getpid())
                if any(arg.endswith("serve.py") for arg in harness.cmdline(pid))]

    def test_a_later_start_brings_the_console_forward_and_a_killed_holder_is_replaced(self):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        box = self.sandbox("holder")
        first = self.start(bundle.exe, box.env(self.display), box.dir / "first")
        window = first.wait_window(self.display, CONSOLE_TITLE)
        service = self.wait_service(box)["pid"]

        self.display.run(["xdotool", "windowminimize", "--sync", str(window)])
        wait_until(lambda: self.window_state(window)[1] == "Iconic", 30, "the console did not minimise")
        self.assertNotEqual(self.window_state(window)[2], str(window))

        started = time.monotonic()
        second = subprocess.run([str(bundle.exe)], env=box.env(self.display), cwd=box.dir,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=harness.EXIT_TIMEOUT)
        # How long it took is reported, not asserted; the benchmark holds the goal.
        print(f"\na later start ended after {time.monotonic() - started:.2f} s", flush=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual([line for line in second.stderr.splitlines()
                          if line.startswith(harness.DISPLAY_NAME)], [])

        wait_until(lambda: self.window_state(window) == (True, "Normal", str(window)), 30,
                   "the console was not brought forward (shown, un-minimised, focused)")
        self.assertEqual(self.display.windows(CONSOLE_TITLE), [window], "one console window")
        self.assertEqual(harness.service_processes(first.pid), [service], "one service")
        self.assertEqual(box.service_record()["pid"], service, "a second service was started")
        self.assertEqual(self.leaked_services(), [])
        self.assertTrue(first.running())

        # Another data directory is another shell, side by side.
        other_box = self.sandbox("other")
        other = self.start(bundle.exe, other_box.env(self.display), other_box.dir / "other")
        other.wait_window(self.display, CONSOLE_TITLE)
        self.assertEqual(self.wait_service(other_box)["ppid"], other.pid)
        self.end_and_check(other, lambda r: r.signal(signal.SIGTERM))

        # A holder that is killed leaves its lock to the kernel and its socket behind; the next
        # start takes over.
        first.signal(signal.SIGKILL)
        first.wait_exit()
        harness.reap_orphans([service])
        third = self.start(bundle.exe, box.env(self.display), box.dir / "third")
        third.wait_window(self.display, CONSOLE_TITLE)
        record = wait_until(lambda: (box.service_record() or {}).get("pid") not in (None, service)
                            and box.service_record(), harness.WINDOW_TIMEOUT,
                            "the start after the killed holder launched no service")
        self.assertEqual(record["ppid"], third.pid)
        self.assertEqual(third.own_lines(), [])
        self.end_and_check(third, lambda r: r.signal(signal.SIGTERM))


class InspectorTest(ShellTestCase):

    def visible_windows(self):
        argv = ["xdotool", "search", "--all", "--onlyvisible", "--name", "."]
        return set(self.display.run(argv, check=False).stdout.split())

    def bottom_colour(self, window, name):
        image = self.display.screenshot(window, harness.artifact(name))
        return image.pixel(image.width // 2, image.height - 40)

    def test_the_inspector_is_offered_with_the_variable_and_not_without(self):
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        for inspect in (True, False):
            with self.subTest(inspect=inspect):
                box = self.sandbox(f"inspect-{inspect}")
                extra = {"QUENMAR_INSPECT": "1"} if inspect else {"QUENMAR_INSPECT": "0"}
                run = self.start(bundle.exe, box.env(self.display, extra=extra), box.dir)
                window = run.wait_window(self.display, CONSOLE_TITLE)
                self.wait_page_loaded(box)
                suffix = "on" if inspect else "off"
                wait_until(lambda: self.bottom_colour(window, f"inspector-{suffix}-before.png")
                           == PAGE_COLOUR, 30, "the page never drew")

                # A click on the page's background: its only entry is Inspect Element, or, without
                # the inspector, there is nothing to offer and no menu opens.
                before = self.visible_windows()
                self.display.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
                self.display.run(["xdotool", "mousemove", "--window", str(window), "400", "400",
                                  "click", "3"])
                if inspect:
                    wait_until(lambda: self.visible_windows() - before, 30, "no context menu opened")
                    self.display.run(["/usr/bin/import", "-window", "root",
                                      f"png24:{harness.artifact('inspector-on-menu.png')}"])
                    self.display.run(["xdotool", "key", "Down", "Return"])
                    wait_until(lambda: self.bottom_colour(window, "inspector-on-after.png")
                               != PAGE_COLOUR, 30,
                               "Inspect Element did not open the inspector (see inspector-on-after.png)")
                else:
                    # Nothing can prove that a menu never opens; two seconds is far longer than
                    # the menu takes with the inspector.
                    time.sleep(2)
                    self.assertEqual(self.visible_windows() - before, set(), "a context menu opened")
                    self.display.press(window, "ctrl+shift+i")
                    time.sleep(2)
                    self.assertEqual(self.bottom_colour(window, "inspector-off-after.png"),
                                     PAGE_COLOUR, "the inspector opened without the variable")
                self.end_and_check(run, lambda r: r.signal(signal.SIGTERM))


if __name__ == "__main__":
    import unittest
    unittest.main()
