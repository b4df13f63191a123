"""What the end-to-end tests need to run the real shell: a virtual display with a window
manager, application bundles laid out on demand, a shell run with its own temporary
directories, windows found by title, screenshots read back as pixels, and the shell's
process tree.

Standard library only. Timeouts here only keep a broken build from hanging the suite; no
test asserts how fast anything happens. Set QUENMAR_KEEP_E2E=1 to keep each module's temporary
directory (bundles, test roots, the shell's standard streams, the service's record) for a look
after a failure; screenshots always go to build/artifacts/.
"""

import ctypes
import ctypes.util
import filecmp
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("QUENMAR_SOURCE_DIR") or HERE.parents[1]).resolve()
BUILD_DIR = Path(os.environ.get("QUENMAR_BUILD_DIR") or SOURCE_DIR / "build").resolve()
ARTIFACTS = BUILD_DIR / "artifacts"
SHELL = BUILD_DIR / "src" / "vorlane_shell"
BROKEN_CONTEXT_SHELL = BUILD_DIR / "src" / "vorlane_shell_broken_context"
REAL_APP = BUILD_DIR / "Quenmar.app"
FIXTURE_PIPELINE = HERE / "fixtures" / "pipeline"
REAL_PIPELINE = SOURCE_DIR / "pipeline"
TERMINOLOGY = SOURCE_DIR / "docs" / "terminology.md"

DISPLAY_NAME = "Quenmar"
CONSOLE_TITLE = "Quenmar"
PROBLEM_TITLE = "Quenmar \u2014 startup problem"
TEST_ROOT_VARIABLE = "VORLANE_NATIVE_TEST_ROOT"
TEST_ROOT_PREFIX = "vorlane-native-test-"
RECEIPT_NAME = "native-window-dimensions.json"

# Generous upper bounds that only stop a hang; the slowest expected case (a service that
# never proves readiness) takes about 20 seconds.
WINDOW_TIMEOUT = 90.0
EXIT_TIMEOUT = 30.0

# The bundle's resources: key -> (path under Contents/Resources, is a directory, label).
RESOURCES = {
    "python3": ("vendor/python-runtime/bin/python3", False, "Python runtime executable"),
    "pipeline": ("pipeline", True, "pipeline"),
    "ffmpeg": ("vendor/ffmpeg-bin/ffmpeg", False, "FFmpeg executable"),
    "ffprobe": ("vendor/ffmpeg-bin/ffprobe", False, "FFprobe executable"),
    "terminology": ("docs/terminology.md", False, "operator terminology"),
}


def missing_resource_error(bundle, key):
    relative, is_dir, label = RESOURCES[key]
    kind = "directory" if is_dir else "file"
    return f"bundled {label} {kind} is missing at {bundle.resources / relative}"


def startup_failed_line(error):
    return f"{DISPLAY_NAME} startup failed: {error}"


def startup_error_file_content(error):
    return f"{DISPLAY_NAME} startup failed\n\n{error}\n"


def require_build(testcase, *paths):
    """Skips when the executable under test has not been built at all."""
    for path in paths or (SHELL,):
        if not Path(path).is_file():
            testcase.skipTest(f"{path} is not built")


def system_tool(name):
    for candidate in (f"/usr/bin/{name}", shutil.which(name)):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise RuntimeError(f"{name} is not installed")


# ---------------------------------------------------------------------------------------------
# Virtual display


class Display:
    """An Xvfb server on a display number of its own, with openbox managing its windows."""

    def __init__(self, workdir, size="1920x1200"):
        self.workdir = Path(workdir)
        self.size = size
        self.name = None
        self._xvfb = None
        self._wm = None

    def start(self):
        self.workdir.mkdir(parents=True, exist_ok=True)
        read_end, write_end = os.pipe()
        log = open(self.workdir / "xvfb.log", "wb")
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.size}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        os.close(write_end)
        log.close()
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    self.stop()
                    raise RuntimeError(f"Xvfb did not start; see {self.workdir / 'xvfb.log'}")
                number += chunk
        self.name = f":{number.decode().strip()}"
        home = self.workdir / "wm-home"
        home.mkdir(exist_ok=True)
        wm_log = open(self.workdir / "openbox.log", "wb")
        self._wm = subprocess.Popen(
            ["openbox", "--sm-disable"], env={**os.environ, "DISPLAY": self.name, "HOME": str(home)},
            stdin=subprocess.DEVNULL, stdout=wm_log, stderr=wm_log)
        wm_log.close()
        wait_until(self._window_manager_running, 20, "openbox did not take over the display")
        return self

    def _window_manager_running(self):
        result = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id" in result.stdout

    def env(self):
        return {"DISPLAY": self.name}

    def run(self, argv, check=True):
        return subprocess.run(argv, env={**os.environ, "DISPLAY": self.name}, capture_output=True,
                              text=True, check=check, timeout=60)

    def stop(self):
        for process in (self._wm, self._xvfb):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self._wm = self._xvfb = None

    # Windows ---------------------------------------------------------------------------------

    def windows(self, title=None, pid=None):
        """Visible top-level client windows, optionally only those with exactly this title
        (and of this process)."""
        argv = ["xdotool", "search", "--all", "--onlyvisible"]
        argv += ["--pid", str(pid)] if pid else []
        argv += ["--name", "."]
        found = self.run(argv, check=False).stdout.split()
        return [int(w) for w in found if title is None or self.title(int(w)) == title]

    def title(self, window):
        out = self.run(["xprop", "-id", str(window), "_NET_WM_NAME"], check=False).stdout.strip()
        # _NET_WM_NAME(UTF8_STRING) = "Quenmar \u2014 startup problem"
        if "=" not in out:
            return None
        value = out.split("=", 1)[1].strip()
        return json.loads(value) if value.startswith('"') else None

    def placement(self, window):
        """(x, y, width, height) of the window's content on the screen."""
        out = self.run(["xwininfo", "-id", str(window)]).stdout
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]))

    def frame_placement(self, window):
        """(x, y, width, height) of the whole window on the screen: the window manager's frame
        (title bar and borders, as it announces them in _NET_FRAME_EXTENTS) included."""
        x, y, width, height = self.placement(window)
        out = self.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"], check=False).stdout
        # _NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 1   (left, right, top, bottom)
        left, right, top, bottom = ([int(n) for n in out.split("=", 1)[1].split(",")]
                                    if "=" in out else (0, 0, 0, 0))
        return x - left, y - top, width + left + right, height + top + bottom

    def screenshot(self, window, path):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        self.run(["/usr/bin/import", "-window", str(window), f"png24:{path}"])
        return Image.read(path)

    def request_close(self, window):
        """Asks the window to close the way a window manager does: a WM_DELETE_WINDOW message."""
        send_delete_window(self.name, window)

    def press(self, window, keys):
        self.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
        self.run(["xdotool", "key", "--clearmodifiers", keys])

    def type_path(self, dialog, path):
        """Types an absolute path into a file dialog. Its first "/" opens the dialog's
        location field, and keys typed before that field has the keyboard are lost: so the
        rest waits until the dialog, settled before, shows the field."""
        self.run(["xdotool", "windowactivate", "--sync", str(dialog)], check=False)
        settled = self.wait_still(dialog)
        self.run(["xdotool", "type", path[0]])
        wait_until(lambda: self.look(dialog) != settled, 30, "the dialog showed no location field")
        self.run(["xdotool", "type", "--delay", "30", path[1:]])

    def look(self, window):
        """The window's pixels, row by row."""
        with tempfile.TemporaryDirectory(prefix="quenmar-e2e-look-") as scratch:
            return self.screenshot(window, Path(scratch) / "window.png").rows

    def wait_still(self, window):
        """Waits until the window shows the same twice running (nothing in it is still being
        drawn) and returns what it shows."""
        last = [self.look(window)]

        def same_again():
            now = self.look(window)
            same, last[0] = now == last[0], now
            return same
        wait_until(same_again, 30, "the window kept changing")
        return last[0]


def send_delete_window(display_name, window):
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 12)]  # XEvent is a 24-long union

    display = xlib.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = window
        event.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


# ---------------------------------------------------------------------------------------------
# Screenshots


class Image:
    """An 8-bit RGB or RGBA PNG decoded into rows of bytes."""

    def __init__(self, width, height, channels, rows):
        self.width, self.height, self.channels, self.rows = width, height, channels, rows

    @classmethod
    def read(cls, path):
        data = Path(path).read_bytes()
        if data[:8] != b"\x89PNG\r\n\x1a\n":
            raise ValueError(f"{path} is not a PNG")
        offset, idat, header = 8, b"", None
        while offset < len(data):
            length, kind = struct.unpack(">I4s", data[offset:offset + 8])
            body = data[offset + 8:offset + 8 + length]
            offset += 12 + length
            if kind == b"IHDR":
                header = struct.unpack(">IIBBBBB", body)
            elif kind == b"IDAT":
                idat += body
            elif kind == b"IEND":
                break
        width, height, depth, colour, _, _, interlace = header
        if depth != 8 or colour not in (2, 6) or interlace:
            raise ValueError(f"{path}: unsupported PNG (depth {depth}, colour type {colour})")
        channels = 3 if colour == 2 else 4
        raw = zlib.decompress(idat)
        stride = width * channels
        rows, previous = [], bytearray(stride)
        for y in range(height):
            start = y * (stride + 1)
            kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
            for x in range(stride):
                left = line[x - channels] if x >= channels else 0
                up = previous[x]
                corner = previous[x - channels] if x >= channels else 0
                if kind == 1:
                    line[x] = (line[x] + left) & 0xFF
                elif kind == 2:
                    line[x] = (line[x] + up) & 0xFF
                elif kind == 3:
                    line[x] = (line[x] + ((left + up) >> 1)) & 0xFF
                elif kind == 4:
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                    line[x] = (line[x] + predictor) & 0xFF
            rows.append(bytes(line))
            previous = line
        return cls(width, height, channels, rows)

    def pixel(self, x, y):
        """The colour at (x, y) as "#rrggbb"."""
        row = self.rows[y]
        r, g, b = row[x * self.channels:x * self.channels + 3]
        return f"#{r:02x}{g:02x}{b:02x}"

    def colours(self):
        seen = set()
        for y in range(0, self.height, 4):
            for x in range(0, self.width, 4):
                seen.add(self.pixel(x, y))
        return seen

    def runs(self, colour, *, column=None, row=None):
        """Lengths and starts of the runs of `colour` along one column or one row."""
        points = ([(column, y) for y in range(self.height)] if column is not None
                  else [(x, row) for x in range(self.width)])
        runs, start = [], None
        for index, (x, y) in enumerate(points):
            if self.pixel(x, y) == colour:
                start = index if start is None else start
            elif start is not None:
                runs.append((start, index - start))
                start = None
        if start is not None:
            runs.append((start, len(points) - start))
        return runs


def artifact(name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    return ARTIFACTS / name


# ---------------------------------------------------------------------------------------------
# Bundles


class Bundle:
    def __init__(self, app):
        self.app = Path(app)
        self.exe = self.app / "Contents" / "MacOS" / "vorlane_shell"
        # The shell finds its resources from the executable's path as the kernel reports it,
        # with every link resolved.
        self.resources = Path(os.path.realpath(self.app)) / "Contents" / "Resources"

    def path(self, key):
        return self.resources / RESOURCES[key][0]


def assemble_bundle(parent, *, name="Variant.app", exe=None, pipeline=FIXTURE_PIPELINE,
                    omit=(), wrong_kind=(), linked=()):
    """Lays out <parent>/<name> the way the build's bundle is laid out, with a copy of `exe`.

    omit: resource keys left out. wrong_kind: resources given the other kind (a directory where
    a file belongs, a file where the directory belongs). linked: the pipeline and terminology
    document as symbolic links to copies outside the bundle (the tools are always links to the
    system's, as in the real bundle). `exe` defaults to the session's copy of the shell."""
    exe = exe or (SESSION.shell if SESSION else SHELL)
    app = Path(parent) / name
    macos = app / "Contents" / "MacOS"
    resources = app / "Contents" / "Resources"
    macos.mkdir(parents=True)
    resources.mkdir(parents=True)
    shutil.copy2(exe, macos / "vorlane_shell")
    outside = Path(parent) / f"{name}.linked-resources"
    sources = {"python3": system_tool("python3"), "ffmpeg": system_tool("ffmpeg"),
               "ffprobe": system_tool("ffprobe")}
    for key, (relative, is_dir, _) in RESOURCES.items():
        target = resources / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        if key in omit:
            continue
        if key in wrong_kind:
            if is_dir:
                target.write_text("not a directory\n")
            else:
                target.mkdir()
            continue
        if key in sources:
            target.symlink_to(sources[key])
            continue
        place = outside / relative if key in linked else target
        place.parent.mkdir(parents=True, exist_ok=True)
        if key == "pipeline":
            shutil.copytree(pipeline, place, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(TERMINOLOGY, place)
        if key in linked:
            target.symlink_to(place, target_is_directory=is_dir)
    return Bundle(app)


def real_bundle(parent):
    """The bundle that the build assembled when it holds the shell under test; otherwise one
    assembled the same way, by the project's own script."""
    exe = SESSION.shell if SESSION else SHELL
    built = REAL_APP / "Contents" / "MacOS" / "vorlane_shell"
    if built.is_file() and filecmp.cmp(built, exe, shallow=False):
        return Bundle(REAL_APP)
    app = Path(parent) / "Quenmar.app"
    subprocess.run([str(SOURCE_DIR / "scripts" / "assemble-bundle.sh"), str(exe), str(app)],
                   check=True, capture_output=True)
    return Bundle(app)


# ---------------------------------------------------------------------------------------------
# Running the shell

DEFAULT = object()


class Sandbox:
    """Per-run directories: a temporary directory for TMPDIR, a home, XDG directories, and the
    test root beneath the temporary directory."""

    def __init__(self, parent, name):
        self.dir = Path(parent) / name
        self.tmp = self.dir / "tmp"
        self.home = self.dir / "home"
        self.xdg_data = self.dir / "xdg-data"
        for path in (self.tmp, self.home, self.xdg_data, self.dir / "xdg-config",
                     self.dir / "xdg-cache", self.dir / "xdg-runtime"):
            path.mkdir(parents=True, exist_ok=True)
        os.chmod(self.dir / "xdg-runtime", 0o700)
        self.test_root = self.tmp / f"{TEST_ROOT_PREFIX}{name}"
        self.record = self.dir / "service-record.json"

    def env(self, display, *, test_root=DEFAULT, mode=None, extra=None, unset=()):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VORLANE_") and k not in ("WAYLAND_DISPLAY", "QUENMAR_FIXTURE_MODE")}
        env.update({
            "DISPLAY": display.name,
            "HOME": str(self.home),
            "TMPDIR": str(self.tmp),
            "XDG_DATA_HOME": str(self.xdg_data),
            "XDG_CONFIG_HOME": str(self.dir / "xdg-config"),
            "XDG_CACHE_HOME": str(self.dir / "xdg-cache"),
            "XDG_RUNTIME_DIR": str(self.dir / "xdg-runtime"),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "QUENMAR_FIXTURE_RECORD": str(self.record),
        })
        if test_root is DEFAULT:
            env[TEST_ROOT_VARIABLE] = str(self.test_root)
        elif test_root is not None:
            env[TEST_ROOT_VARIABLE] = str(test_root)
        if mode:
            env["QUENMAR_FIXTURE_MODE"] = mode
        env.update(extra or {})
        for name in unset:
            env.pop(name, None)
        return env

    def service_record(self):
        """What the fixture service recorded, or None if it never ran."""
        try:
            return json.loads(self.record.read_text())
        except FileNotFoundError:
            return None

    def files_named(self, name):
        return sorted(p for p in self.dir.rglob(name))


class ShellRun:
    """One run of a shell executable with its standard streams in files."""

    def __init__(self, exe, env, workdir, cwd=None):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self._stdout = open(self.workdir / "shell-stdout.txt", "wb")
        self._stderr = open(self.workdir / "shell-stderr.txt", "wb")
        self.process = subprocess.Popen([str(exe)], env=env, cwd=cwd or self.workdir,
                                        stdin=subprocess.DEVNULL, stdout=self._stdout,
                                        stderr=self._stderr)
        self.pid = self.process.pid
        self.display = None

    def running(self):
        return self.process.poll() is None

    def stderr(self):
        if not self._stderr.closed:
            self._stderr.flush()
        return (self.workdir / "shell-stderr.txt").read_text(errors="replace")

    def own_lines(self):
        """The lines on standard error that the shell itself wrote (they begin with its name);
        toolkit warnings are left out."""
        return [line for line in self.stderr().splitlines() if line.startswith(DISPLAY_NAME)]

    def wait_window(self, display, title, timeout=WINDOW_TIMEOUT):
        """The id of this shell's visible window with exactly this title."""
        found = []

        def present():
            if not self.running():
                raise AssertionError(
                    f"the shell exited with {self.process.returncode} before a window titled "
                    f"{title!r} appeared; stderr:\n{self.stderr()}")
            found[:] = display.windows(title, pid=self.pid)
            return bool(found)

        wait_until(present, timeout, f"no window titled {title!r}; stderr:\n{self.stderr()}")
        return found[0]

    def signal(self, number=signal.SIGTERM):
        if self.running():
            os.kill(self.pid, number)

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """The exit status; a shell that does not end is killed and reported."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the shell did not exit within {timeout} s; stderr:\n{self.stderr()}")
        finally:
            self._stdout.close()
            self._stderr.close()

    def stop(self):
        """Ends a shell that a test left running (SIGTERM, then SIGKILL), and everything it
        started."""
        tree = descendants(self.pid) if self.running() else []
        if self.running():
            self.signal(signal.SIGTERM)
            try:
                self.process.wait(EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._stdout.close()
        self._stderr.close()
        for pid in tree:
            end_orphan(pid)


def wait_until(predicate, timeout, message, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"{message} (waited {timeout} s)")
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Processes


def become_subreaper():
    """Makes this process the reaper of orphaned descendants, so that a service which the shell
    left behind (running, or as a zombie it never reaped) turns up as our child instead of
    vanishing into init."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_stat(pid):
    """(state, ppid, starttime in clock ticks) of a process, or None when there is no such
    process."""
    try:
        raw = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = raw[raw.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[19])


def cmdline(pid):
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except (FileNotFoundError, ProcessLookupError):
        return []
    return [part.decode(errors="replace") for part in raw.split(b"\0")[:-1]]


def children(pid):
    result = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = process_stat(int(entry))
            if stat and stat[1] == pid:
                result.append(int(entry))
    return sorted(result)


def descendants(pid):
    found, queue = [], [pid]
    while queue:
        for child in children(queue.pop()):
            found.append(child)
            queue.append(child)
    return found


def service_secret(pid):
    """The console's secret as the shell handed it to the service: only the service's own user
    (or root) can read a process's environment."""
    raw = Path(f"/proc/{pid}/environ").read_bytes()
    for entry in raw.split(b"\0"):
        if entry.startswith(b"VORLANE_CONSOLE_SECRET="):
            return entry.split(b"=", 1)[1].decode()
    return None


def service_processes(shell_pid):
    """The shell's children that run a serve.py (living or zombie)."""
    return [pid for pid in children(shell_pid)
            if any(arg.endswith("serve.py") for arg in cmdline(pid))
            or (process_stat(pid) or ("",))[0] == "Z"]


class ConsoleService:
    """The real console service of one shell run, spoken to as the console's window speaks to it:
    with the window's cookie on every request and the console's own origin on every change."""

    def __init__(self, run):
        [service] = service_processes(run.pid)
        self.port = int(cmdline(service)[3])
        self.secret = service_secret(service)

    def api(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{self.port}"} if data else {}
        headers["Cookie"] = "console_secret=" + self.secret
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers=headers)
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())

    def wait_answering(self):
        return wait_until(lambda: self.api("GET", "/api/state"), 30, "the console service does not answer")


def changed_pixels(first, second):
    """How many pixels differ between two screenshots, beyond a small tolerance (ImageMagick)."""
    result = subprocess.run(["compare", "-metric", "AE", "-fuzz", "8%", str(first), str(second), "null:"],
                            capture_output=True, text=True)
    try:
        return int(float(result.stderr.split()[0]))
    except (ValueError, IndexError):
        return 0


def process_fate(pid):
    """"gone" when the process no longer exists, else its state letter ("Z" for a zombie)."""
    stat = process_stat(pid)
    return "gone" if stat is None else stat[0]


def end_orphan(pid):
    """Kills and reaps a process that was left behind (it is our child, as the subreaper)."""
    if process_stat(pid) is None:
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def reap_orphans(pids, timeout=10.0):
    """Waits until each of these former descendants of the shell has ended, reaping those that
    became our children; returns those still running afterwards (they are then killed)."""
    deadline = time.monotonic() + timeout
    left = list(pids)
    while left and time.monotonic() < deadline:
        still = []
        for pid in left:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done = 0 if process_stat(pid) else pid
            if not done and process_stat(pid) is not None:
                still.append(pid)
        left = still
        if left:
            time.sleep(0.05)
    for pid in left:
        end_orphan(pid)
    return left


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")


class TempDir:
    """A temporary directory kept when QUENMAR_KEEP_E2E is set, to look at after a failure."""

    def __init__(self, prefix):
        self.path = Path(tempfile.mkdtemp(prefix=prefix))

    def cleanup(self):
        if not os.environ.get("QUENMAR_KEEP_E2E"):
            shutil.rmtree(self.path, ignore_errors=True)
        else:
            print(f"kept {self.path}", file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# Test cases

SESSION = None


class Session:
    """What one test module shares: a temporary directory and one virtual display."""

    def __init__(self, name, screen="1920x1200"):
        become_subreaper()
        self.temp = TempDir(f"quenmar-e2e-{name}-")
        # Every run of the module uses the same build, even while the build directory is being
        # rebuilt underneath it.
        self.shell = self.snapshot(SHELL)
        self.broken_context_shell = self.snapshot(BROKEN_CONTEXT_SHELL)
        self.display = Display(self.temp.path / "display", screen).start()
        self.counter = 0

    def snapshot(self, exe):
        if not exe.is_file():
            return exe
        copy = self.temp.path / "executables" / exe.name
        copy.parent.mkdir(exist_ok=True)
        shutil.copy2(exe, copy)
        return copy

    def close(self):
        self.display.stop()
        self.temp.cleanup()


def start_session(name, screen="1920x1200"):
    global SESSION
    SESSION = Session(name, screen)


def stop_session():
    global SESSION
    if SESSION:
        SESSION.close()
    SESSION = None


class ShellTestCase(unittest.TestCase):
    """Runs the shell on the module's display; every run is stopped when its test ends."""

    maxDiff = None

    def setUp(self):
        require_build(self)
        if SESSION is None:
            self.skipTest("no display session (setUpModule did not run)")
        self.display = SESSION.display

    def workdir(self, label):
        SESSION.counter += 1
        safe = "".join(c if c.isalnum() else "-" for c in label)[:40]
        path = SESSION.temp.path / f"{SESSION.counter:02d}-{safe}"
        path.mkdir(parents=True)
        return path

    def sandbox(self, label):
        directory = self.workdir(label)
        return Sandbox(directory, "case")

    def start(self, exe, env, workdir, cwd=None):
        run = ShellRun(exe, env, workdir, cwd=cwd)
        self.addCleanup(run.stop)
        return run

    def start_console(self, bundle, label, extra=None):
        """Runs `bundle` in a sandbox of its own until its console window shows; returns the run,
        the window and the console service it started."""
        box = self.sandbox(label)
        run = self.start(bundle.exe, box.env(self.display, extra=extra), box.dir)
        window = run.wait_window(self.display, CONSOLE_TITLE)
        return run, window, ConsoleService(run)

    def keys(self, *keys):
        """Keys pressed in whichever window has the focus."""
        for key in keys:
            self.display.run(["xdotool", "key", "--clearmodifiers", key])

    def wait_service(self, sandbox, event="token_written"):
        """The fixture service's record once it has noted `event`."""
        return wait_until(lambda: (sandbox.service_record() or {}).get("events", {}).get(event)
                          and sandbox.service_record(), WINDOW_TIMEOUT,
                          f"the fixture service never noted {event!r}")

    def wait_page_loaded(self, sandbox):
        def loaded():
            record = sandbox.service_record() or {}
            return [r for r in record.get("requests", []) if r["path"].startswith("/loaded")]
        wait_until(loaded, WINDOW_TIMEOUT, "the console page never reported its load event")
        return sandbox.service_record()

    def end_and_check(self, run, end):
        """Ends a running shell with `end(run)` and checks that it exits normally and leaves
        nothing behind: the service killed and reaped by the shell, every other process of its
        tree ended."""
        tree = descendants(run.pid)
        services = [pid for pid in tree if any(a.endswith("serve.py") for a in cmdline(pid))]
        end(run)
        status = run.wait_exit()
        self.assertEqual(status, 0, f"the shell did not exit normally; stderr:\n{run.stderr()}")
        for pid in services:
            fate = process_fate(pid)
            if fate != "gone":
                end_orphan(pid)
            self.assertEqual(fate, "gone", f"service {pid} outlived the shell "
                                           f"({'unreaped zombie' if fate == 'Z' else 'running'})")
        others = [pid for pid in tree if pid not in services]
        self.assertEqual(reap_orphans(others), [], "processes of the shell kept running")
        return status

    def assert_no_service_left(self, run, record):
        """While the shell is still running after a failed start: the service it launched (if
        any) is gone, not even a zombie."""
        if record is not None:
            self.assertEqual(process_fate(record["pid"]), "gone",
                             "the failed service was not reaped by the shell")
        self.assertEqual(service_processes(run.pid), [], "the shell still has a service child")
