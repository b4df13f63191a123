"""Desktop notifications from the real shell, shown by a real notification server (dunst) on a
private session bus under the test's display: an offload's end raises exactly one
notification, with the card's name; activating it brings the console forward from behind
another window; a page of another origin that asks is refused ("denied")."""

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import harness
from harness import CONSOLE_TITLE, ShellTestCase, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "service"))
import support  # noqa: E402  (real media made with FFmpeg)

DUNST_CONFIG = """[global]
    follow = none
    mouse_left_click = do_action, close_current
[urgency_normal]
    timeout = 0
"""

ACCENT = "#3fb8a9"  # the console's accent colour (base.css)


def view_chosen(image):
    """Whether the console's navigation marks a view as chosen (an accent line under its tab,
    drawn once the console's scripts have run)."""
    return any(length >= 30 for y in range(min(140, image.height))
               for _, length in image.runs(ACCENT, row=y))


def called_out(image):
    """Whether a card of the page is called out: a thin accent ring (2 pixels) across most of the
    page's width, above and below the card (a progress bar is a thicker line)."""
    edges = [start for start, length in image.runs(ACCENT, column=image.width // 2) if length <= 3
             and any(across > image.width // 2 for _, across in image.runs(ACCENT, row=start))]
    return len(edges) >= 2


def setUpModule():
    harness.start_session("notifications")


def tearDownModule():
    harness.stop_session()


class NotificationsTest(ShellTestCase):
    def notification_server(self, folder):
        """A session bus of the test's own and dunst on it; returns the bus's environment."""
        if not (shutil.which("dunst") and shutil.which("dunstctl") and shutil.which("dbus-daemon")):
            self.skipTest("dunst and dbus-daemon are needed (scripts/install-deps.sh)")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (bus.terminate(), bus.wait(), bus.stdout.close()))
        address = bus.stdout.readline().strip()
        self.assertTrue(address, "the session bus did not start")
        config = folder / "dunstrc"
        config.write_text(DUNST_CONFIG)
        env = dict(os.environ, DISPLAY=self.display.name, DBUS_SESSION_BUS_ADDRESS=address, HOME=str(folder))
        log = open(folder / "dunst.log", "wb")
        self.addCleanup(log.close)
        dunst = subprocess.Popen(["dunst", "-conf", str(config)], env=env, stdout=log, stderr=log)
        self.addCleanup(lambda: (dunst.terminate(), dunst.wait()))
        self.dunst_env = env
        # Asked only once dunst owns the name: a call before would start another one by activation.
        owner = ["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"]
        wait_until(lambda: "true" in subprocess.run(owner, env=env, capture_output=True, text=True).stdout, 20,
                   "dunst did not take the bus")
        return {"DBUS_SESSION_BUS_ADDRESS": address}

    def dunstctl(self, *args):
        result = subprocess.run(["dunstctl", *args], env=self.dunst_env, capture_output=True, text=True)
        return result.stdout if result.returncode == 0 else ""

    def shown(self):
        """Every notification dunst has shown: those on screen, then those in its history."""
        count = sum(int(self.dunstctl("count", kind).strip() or 0) for kind in ("displayed", "history"))
        return count

    def summaries(self):
        history = json.loads(self.dunstctl("history") or '{"data": [[]]}')
        return [n["summary"]["data"] + " | " + n["body"]["data"] for n in history["data"][0]]

    def active_window(self):
        result = self.display.run(["xdotool", "getactivewindow"], check=False)
        return result.stdout.strip()

    def console_image(self, window, name):
        return self.display.screenshot(window, harness.artifact(name))

    def test_an_offload_end_raises_one_notification_that_brings_the_console_forward(self):
        work = self.workdir("work")
        bus = self.notification_server(work)
        card = support.make_card(work / "cards", "B007", files=("A001C001.mov",))
        drive = work / "drive"
        drive.mkdir()
        bundle = harness.real_bundle(self.workdir("bundle"))
        run, window, console = self.start_console(bundle, "notify", extra=bus)
        console.wait_answering()
        # The console's scripts have run once Ingest shows as the chosen view. Nobody clicks in
        # the console: the shell grants its own origin by itself.
        wait_until(lambda: view_chosen(self.display.screenshot(window, harness.artifact("notification-console.png"))),
                   harness.WINDOW_TIMEOUT, "the console never showed Ingest")
        time.sleep(1)

        # Another window in front of the console while the offload runs.
        other = subprocess.Popen(["xmessage", "-title", "Another application", "-geometry", "600x300+100+100",
                                  "Another application"], env=self.dunst_env)
        self.addCleanup(lambda: (other.terminate(), other.wait()))
        find = ["xdotool", "search", "--onlyvisible", "--name", "^Another application$"]
        in_front = wait_until(lambda: self.display.run(find, check=False).stdout.split()[:1], 20,
                              "no window in front")[0]
        self.display.run(["xdotool", "windowactivate", "--sync", in_front], check=False)
        wait_until(lambda: self.active_window() == in_front, 20, "the other window did not come forward")

        started = console.api("POST", "/api/offloads", {"source": str(card), "destinations": [str(drive)]})
        wait_until(lambda: self.shown() >= 1, 60, "the offload's end raised no notification")
        ended = [j for j in console.api("GET", "/api/jobs")["jobs"] if j["id"] == started["job"]]
        self.assertEqual(ended[0]["state"], "done", ended[0]["message"])
        time.sleep(4)  # the page looks at the jobs every 1.5 s: a second notification would be here by now
        self.assertEqual(self.shown(), 1, self.summaries())
        self.assertEqual(int(self.dunstctl("count", "displayed").strip() or 0), 1)
        subprocess.run(["import", "-window", "root", str(harness.artifact("notification-desktop.png"))],
                       env=self.dunst_env, check=False)
        self.assertEqual(self.active_window(), in_front)
        self.assertFalse(called_out(self.console_image(window, "notification-shown.png")))

        # Activating it (its default action, as a click on it does) brings the console forward,
        # at the card's offload; the page's own handler closes the notification.
        self.dunstctl("action", "0")
        wait_until(lambda: self.active_window() == str(window), 20,
                   "activating the notification did not bring the console forward")
        wait_until(lambda: called_out(self.console_image(window, "notification-activated.png")),
                   harness.WINDOW_TIMEOUT, "the console did not call out the card's offload")
        wait_until(lambda: self.dunstctl("count", "displayed").strip() == "0", 20,
                   "the page did not close its notification")
        summaries = self.summaries()
        self.assertEqual(len(summaries), 1, summaries)
        self.assertIn("B007", summaries[0])
        self.assertIn("1 destination", summaries[0])
        self.end_and_check(run, lambda r: r.signal())

    def test_only_the_consoles_own_origin_may_notify(self):
        work = self.workdir("work")
        bus = self.notification_server(work)
        bundle = harness.assemble_bundle(self.workdir("bundle"))
        box = self.sandbox("origins")
        run = self.start(bundle.exe, box.env(self.display, mode="notify-page", extra=bus), box.dir)
        window = run.wait_window(self.display, CONSOLE_TITLE)
        self.display.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
        # On each page a click asks again: from a user gesture the engine asks the shell.
        for stage in ("own-origin", "other-origin"):
            wait_until(lambda: stage in ((box.service_record() or {}).get("reports", {})),
                       harness.WINDOW_TIMEOUT, f"the page never reported {stage}")
            self.display.run(["xdotool", "mousemove", "--window", str(window), "200", "200", "click", "1"])
        stages = ("own-origin", "own-origin-click", "other-origin", "other-origin-click")
        reports = wait_until(
            lambda: (lambda r: r if all(s in r for s in stages) else None)(
                (box.service_record() or {}).get("reports", {})),
            harness.WINDOW_TIMEOUT, "the pages never reported both stages")
        # The console's own origin is granted as its page loads, before any click.
        self.assertEqual(reports["own-origin"]["results"]["after"], "granted")
        self.assertEqual(reports["own-origin-click"]["results"]["answer"], "granted")
        self.assertEqual(reports["own-origin-click"]["results"]["after"], "granted")
        self.assertEqual(reports["other-origin"]["results"]["answer"], "denied")
        self.assertEqual(reports["other-origin-click"]["results"]["answer"], "denied")
        self.assertEqual(reports["other-origin-click"]["results"]["after"], "denied")
        self.assertTrue(reports["other-origin"]["url"].startswith("http://localhost:"))
        self.end_and_check(run, lambda r: r.signal())
