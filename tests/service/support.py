"""Shared by the service tests: real media made with FFmpeg at test time, the service
package on the import path, and a service process driven over HTTP."""

import atexit
import http.client
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PIPELINE = Path(__file__).resolve().parents[2] / "pipeline"
SERVE = PIPELINE / "serve.py"
REPO = Path(__file__).resolve().parents[2]


def _standard_schemas():
    """The ASC MHL standard's own schemas, kept in the shared folder beside the
    repository (or beside a folder that holds it)."""
    for folder in REPO.parents:
        candidate = folder / "shared" / "standards" / "ascmhl"
        if (candidate / "ASCMHL.xsd").is_file():
            return candidate
    return REPO.parent / "shared" / "standards" / "ascmhl"


ASCMHL_SCHEMAS = _standard_schemas()
MANIFEST_SCHEMA = ASCMHL_SCHEMAS / "ASCMHL.xsd"
# Loads the manifest schema from the same folder, so the chain validates offline.
CHAIN_SCHEMA = ASCMHL_SCHEMAS / "ASCMHLDirectory__combined.xsd"
if str(PIPELINE) not in sys.path:
    sys.path.insert(0, str(PIPELINE))

HANG = 60  # seconds: only a hang takes this long


def wait_for(what, check, timeout=HANG):
    """Asks `check` again until it answers something true, and returns that answer."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.05)


_media_dir = None


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def sample_media():
    """A few seconds of test pattern with tone and timecode in three formats, a sound
    file and a still, made once per test run."""
    global _media_dir
    if _media_dir is None:
        folder = Path(tempfile.mkdtemp(prefix="quenmar-media-"))
        atexit.register(shutil.rmtree, folder, True)
        pattern = ["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                   "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "2"]
        ffmpeg(*pattern, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
               "-ac", "2", "-timecode", "01:00:00:00", "-movflags", "use_metadata_tags", "-metadata", "make=Testcam",
               "-metadata", "model=Q1", str(folder / "A001C001.mov"))
        ffmpeg(*pattern, "-c:v", "mpeg2video", "-q:v", "4", "-c:a", "pcm_s16le", "-timecode", "02:00:00:00",
               str(folder / "A001C002.mxf"))
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001", "-t", "3", "-c:v", "mjpeg",
               "-timecode", "10:00:00:00", str(folder / "B001C003.mov"))
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=600:sample_rate=48000", "-t", "2", "-c:a", "pcm_s16le",
               str(folder / "SOUND01.wav"))
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180", "-frames:v", "1", str(folder / "STILL01.jpg"))
        _media_dir = folder
    return _media_dir


def make_card(parent, name="A001", files=("A001C001.mov", "A001C002.mxf", "B001C003.mov", "SOUND01.wav",
                                          "STILL01.jpg")):
    """A camera card: clips under CLIPS/, sound and stills beside, a sidecar XML."""
    card = Path(parent) / name
    (card / "CLIPS").mkdir(parents=True)
    for f in files:
        target = card / ("CLIPS" if f.endswith((".mov", ".mxf")) else "") / f
        shutil.copy2(sample_media() / f, target)
    (card / "CLIPS" / "A001C001.xml").write_text("<clip name='A001C001'/>\n")
    return card


def snapshot(folder):
    """Every file under `folder` with its size, modification time and content (but SQLite's
    shared-memory index)."""
    out = {}
    for root, _dirs, files in os.walk(folder):
        for f in files:
            p = Path(root) / f
            # Sockets have no content to compare; SQLite's shared-memory index (-shm) is written
            # by readers too.
            if not p.is_file() or f.endswith("-shm"):
                continue
            st = p.stat()
            out[str(p.relative_to(folder))] = (st.st_size, st.st_mtime_ns, p.read_bytes())
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """A serve.py process over a data folder that outlives it, so a test can kill the
    service and start it again on the same records."""

    def __init__(self, root):
        self.root = Path(root)
        self.db = self.root / "vorlane.db"
        self.proc = None
        self.port = None

    def start(self, wait=True):
        self.port = free_port()
        runtime = self.root / "runtime"
        runtime.mkdir(parents=True, exist_ok=True)
        self.token = "t%d" % time.time_ns()
        self.secret = secrets.token_hex(32)
        self.ready_file = runtime / ("service-ready-%s.txt" % self.token)
        # A home of its own: "~" in a request never reaches the home of whoever runs the tests.
        home = self.root / "home"
        home.mkdir(exist_ok=True)
        env = dict(os.environ, VORLANE_READY_FILE=str(self.ready_file), VORLANE_READY_TOKEN=self.token,
                   VORLANE_DATA_DIR=str(self.root), VORLANE_CONSOLE_SECRET=self.secret, HOME=str(home))
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, str(SERVE), "--port", str(self.port), "--db", str(self.db)],
                                     cwd=str(PIPELINE), env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("service exited early: %s" % self.errors())
            if self.ready_file.exists() and self.ready_file.read_bytes() == self.token.encode():
                self.ready_file.unlink()
                return
            time.sleep(0.01)
        raise AssertionError("service not ready in time")

    def threads(self):
        """Every thread's stack in the running service, as it writes them to its log."""
        before = len(self.errors())
        self.proc.send_signal(signal.SIGUSR1)
        wait_for("the service's stacks", lambda: "most recent call first" in self.errors()[before:], timeout=5)
        time.sleep(0.2)
        return self.errors()[before:]

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.stderr.close()
            self.proc = None

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            hdrs = {"Host": "127.0.0.1:%d" % self.port, "Cookie": self.cookie()}
            if method not in ("GET", "HEAD"):
                hdrs["Origin"] = "http://127.0.0.1:%d" % self.port  # as the console's own page sends
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                hdrs["Content-Type"] = "application/json"
            hdrs.update(headers or {})
            hdrs = {k: v for k, v in hdrs.items() if v is not None}  # None: leave the header out
            conn.request(method, path, body=data, headers=hdrs)
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def cookie(self):
        """The cookie the shell's web view sends with every request."""
        return "console_secret=%s" % self.secret

    def api(self, method, path, body=None, expect=200):
        status, _headers, data = self.request(method, path, {} if body is None and method == "POST" else body)
        payload = json.loads(data) if data else None
        if status != expect:
            raise AssertionError("%s %s answered %d: %s" % (method, path, status, payload))
        return payload

    def wait_job(self, job_id, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for job in self.api("GET", "/api/jobs")["jobs"]:
                if job["id"] == job_id and job["finished"]:
                    return job
            time.sleep(0.05)
        raise AssertionError("job %d did not finish" % job_id)

    def wait_idle(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(j["finished"] for j in self.api("GET", "/api/jobs")["jobs"]):
                return
            time.sleep(0.05)
        raise AssertionError("jobs still running")


ROUTE_PART = re.compile(r"\{(\w+):([^{}]+)\}")


def route_requests(body):
    """(method, path, body) for every route of the service: ids as 1, a choice as its first
    value, `body` for changes."""
    from station.server import routes
    out = []
    for route in routes.ROUTES:
        path = ROUTE_PART.sub(lambda m: "1" if m.group(2) == r"\d+" else m.group(2).split("|")[0].replace("\\", ""),
                              route.path)
        out.append((route.method, path, body if route.method == "POST" else None))
    return out


class SlowClients:
    """Holds `idle` connections that never send a byte and `trickling` ones that send a
    request one byte every `interval` seconds, for as long as the block runs."""

    def __init__(self, port, idle=2000, trickling=30, interval=1.0):
        self.port, self.idle, self.trickling, self.interval = port, idle, trickling, interval
        self.sockets, self.sent = [], 0
        self._stop = threading.Event()

    def __enter__(self):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = self.idle + self.trickling + 256
        if soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
        for _ in range(self.idle + self.trickling):
            self.sockets.append(socket.create_connection(("127.0.0.1", self.port), timeout=10))
        self._thread = threading.Thread(target=self._trickle, daemon=True)
        self._thread.start()
        return self

    def _trickle(self):
        request = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % self.port + b"a" * 4000
        position = 0
        while not self._stop.wait(self.interval):
            for s in self.sockets[self.idle:]:
                try:
                    s.sendall(request[position % len(request):][:1])
                    self.sent += 1
                except OSError:
                    pass
            position += 1

    def closed_by_service(self):
        """How many of the held connections the service has closed."""
        closed = 0
        for s in self.sockets:
            s.setblocking(False)
            try:
                if s.recv(1, socket.MSG_PEEK) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        return closed

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        for s in self.sockets:
            s.close()
        return False


def timed_requests(service, paths, rounds):
    """Seconds each console request took to be answered; fails on any answer but 200."""
    times = []
    for _ in range(rounds):
        for path in paths:
            start = time.monotonic()
            status = service.request("GET", path)[0]
            times.append(time.monotonic() - start)
            if status != 200:
                raise AssertionError("%s answered %d" % (path, status))
    return times


def xmllint_validate(schema, document):
    """Validates with xmllint, never reaching the network; returns (ok, output)."""
    if not Path(schema).is_file():
        return False, "the schema %s is missing" % schema
    result = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", str(schema), str(document)],
                            capture_output=True, text=True)
    return result.returncode == 0, result.stderr


def assert_history_valid(test, root):
    """Every manifest and the chain file of the history at `root` validate against
    the standard's schemas; nothing else lies in the history folder."""
    folder = Path(root) / "ascmhl"
    names = sorted(os.listdir(folder))
    test.assertIn("ascmhl_chain.xml", names)
    for name in names:
        test.assertTrue(name == "ascmhl_chain.xml" or name.endswith(".mhl"), "stray file %s in %s" % (name, folder))
        ok, output = xmllint_validate(CHAIN_SCHEMA if name == "ascmhl_chain.xml" else MANIFEST_SCHEMA,
                                      folder / name)
        test.assertTrue(ok, output)


def validate_histories(test, folder):
    """Every hash-list history under `folder` validates (run as a clean-up, so that
    every history a test leaves is checked)."""
    for root, dirs, _files in os.walk(folder):
        if "ascmhl" in dirs and os.path.isfile(os.path.join(root, "ascmhl", "ascmhl_chain.xml")):
            assert_history_valid(test, root)


def database_at(path, version):
    """A station database as a release of schema `version` left it: the migration
    steps up to `version` applied, nothing after. Returns its open connection."""
    import sqlite3
    from station import store
    conn = sqlite3.connect(path, isolation_level=None)
    for step in sorted(s for s in store.MIGRATIONS if s <= version):
        for statement in store.MIGRATIONS[step]:
            conn.execute(statement)
    conn.execute("PRAGMA user_version = %d" % version)
    return conn


def as_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def mount_drive(test, folder, size_mb, kind="ext4"):
    """A drive of `size_mb` MB made for the test and mounted at `folder`: an ext4
    image on a loop device, or a tmpfs with that size limit. Unmounted at clean-up.
    Returns a function that mounts it again (after `unmount_drive`)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    if kind == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % size_mb, "tmpfs", str(folder)], check=True)
        test.addCleanup(subprocess.run, ["umount", "-l", str(folder)], capture_output=True)
        return None
    image = folder.parent / (folder.name + ".img")
    with open(image, "wb") as f:
        f.truncate(size_mb * 1024 * 1024)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", str(image)], check=True, capture_output=True)

    def mount(elsewhere=False):
        """Mounts the drive; `elsewhere`: under another device number than the
        lowest free one, as a drive plugged in again can come back."""
        wait_detached(image)
        if elsewhere:
            holder = folder.parent / (folder.name + "-holder.img")
            with open(holder, "wb") as f:
                f.truncate(1024 * 1024)
            device = subprocess.run(["losetup", "-f", "--show", str(holder)], check=True, capture_output=True,
                                    text=True).stdout.strip()
            test.addCleanup(subprocess.run, ["losetup", "-d", device], capture_output=True)
        subprocess.run(["mount", "-o", "loop", str(image), str(folder)], check=True)

    def unmount():
        if os.path.ismount(folder):
            subprocess.run(["umount", "-l", str(folder)], check=True)
        wait_detached(image)

    mount()
    test.addCleanup(unmount)
    return mount


def card_image(content, image, label, size_mb):
    """An ext4 image of `size_mb` MB at `image`, labelled `label`, holding what the
    folder `content` holds: a card to mount with `mount_image`."""
    with open(image, "wb") as f:
        f.truncate(size_mb * 1024 * 1024)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", label, "-d", str(content), str(image)], check=True,
                   capture_output=True)
    return image


def mount_image(test, image, point):
    """Mounts the file system image `image` at `point` on a loop device, unmounted at clean-up."""
    subprocess.run(["mount", "-o", "loop", str(image), str(point)], check=True)
    test.addCleanup(subprocess.run, ["umount", "-l", str(point)], capture_output=True)


def wait_detached(image, timeout=30):
    """Waits until no loop device holds `image` any more (a lazily unmounted file
    system lets go of it once its last open file is closed)."""
    deadline = time.monotonic() + timeout
    while subprocess.run(["losetup", "-j", str(image)], capture_output=True, text=True).stdout.strip():
        if time.monotonic() > deadline:
            raise AssertionError("%s is still attached to a loop device" % image)
        time.sleep(0.05)
