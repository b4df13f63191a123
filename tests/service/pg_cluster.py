"""A PostgreSQL server of the test's own: a cluster made in a temporary folder, run by
the unprivileged `postgres` account (the server refuses to run as root), listening on
a Unix socket in that folder only, with trust for local connections. Stopped and
removed after."""

import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path

BIN = Path("/usr/lib/postgresql")
OWNER = "postgres"
USER = "quenmar"


def binaries():
    versions = sorted((p for p in BIN.glob("*/bin") if (p / "initdb").exists()), key=lambda p: p.parent.name)
    return versions[-1] if versions else None


def available():
    try:
        import psycopg  # noqa: F401
    except ImportError:
        return False
    try:
        pwd.getpwnam(OWNER)
    except KeyError:
        return False
    return binaries() is not None


class Cluster:
    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="qpg-"))
        self.data = self.root / "data"
        self.socket_dir = self.root
        owner = pwd.getpwnam(OWNER)
        os.chown(self.root, owner.pw_uid, owner.pw_gid)
        self.bin = binaries()
        self.run_as("initdb", "-D", str(self.data), "-A", "trust", "-U", USER, "--no-sync", "-E", "UTF8",
                    "--locale", "C.UTF-8")
        self.start()
        self.run_as("createdb", "-h", str(self.socket_dir), "-U", USER, "library")

    @property
    def address(self):
        return f"host={self.socket_dir} user={USER} dbname=library"

    def run_as(self, tool, *args):
        return subprocess.run(["runuser", "-u", OWNER, "--", str(self.bin / tool), *args], check=True,
                              capture_output=True, text=True, cwd=str(self.root))

    def start(self):
        self.run_as("pg_ctl", "-D", str(self.data), "-l", str(self.root / "server.log"), "-w", "-t", "60", "-o",
                    f"-k {self.socket_dir} -c listen_addresses='' -c fsync=off -c full_page_writes=off", "start")

    def stop(self):
        self.run_as("pg_ctl", "-D", str(self.data), "-m", "fast", "-w", "stop")

    def connect(self):
        import psycopg
        return psycopg.connect(self.address, autocommit=True)

    def close(self):
        try:
            self.stop()
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.root, True)
