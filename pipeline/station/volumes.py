"""The volumes destinations live on: which one a folder is on, whether it is still
that one, how much room it has, and which physical device carries it.

A drive that is pulled or unmounted leaves its mount point behind as an empty folder
of the system disk; writing there would fill the system disk with copies nobody
asked for. A volume is therefore known by its device number and its file-system id
together, and a destination is checked against both before anything is written to it.
"""

import os
import subprocess
from dataclasses import dataclass

# Kept free on a destination beyond what an offload will write: the hash lists, the
# folders, and room for the file system's own bookkeeping.
MARGIN_BYTES = 8 * 1024 * 1024
MARGIN_FRACTION = 0.01
BLOCK = 4096


@dataclass(frozen=True)
class Volume:
    device: int
    mount_point: str
    fs_id: str  # the file system's id, and "/" and its UUID where the system says


def uuid_of(fs_id):
    return fs_id.partition("/")[2]


def mount_point(path):
    path = os.path.realpath(path)
    while not os.path.ismount(path):
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return path


def identify(folder, with_uuid=True):
    """The volume `folder` is on; raises OSError when the folder cannot be reached."""
    st = os.stat(folder)
    fs = os.statvfs(folder)
    uuid = fs_uuid(st.st_dev) if with_uuid else ""
    return Volume(device=st.st_dev, mount_point=mount_point(folder),
                  fs_id=f"{fs.f_fsid:x}" + (f"/{uuid}" if uuid else ""))


def same_volume(folder, volume):
    """Whether `folder` is still a folder on `volume`. A drive plugged in again may
    come back under another device number; its file system's UUID then says that it
    is the same one."""
    try:
        found = identify(folder, with_uuid=False)
        if not os.path.isdir(folder):
            return False
        if found.device == volume.device and found.fs_id == volume.fs_id.partition("/")[0]:
            return True
        uuid = uuid_of(volume.fs_id)
        return bool(uuid) and fs_uuid(found.device) == uuid
    except OSError:
        return False


def fs_uuid(device):
    """The UUID of the file system on block device `device` (a device number), or ""
    where the system does not say (memory file systems, no block device). The device
    itself is read, not a cache that a device number used before could leave stale."""
    major, minor = os.major(device), os.minor(device)
    try:
        with open(f"/sys/dev/block/{major}:{minor}/uevent") as f:
            names = [line.split("=", 1)[1].strip() for line in f if line.startswith("DEVNAME=")]
    except OSError:
        return ""
    if not names:
        return ""
    return probe_tag(f"/dev/{names[0]}", "UUID", timeout=10)


def probe_tag(device_path, tag, timeout):
    """One tag (UUID, LABEL) of the file system on the block device at `device_path`,
    read from the device itself, or "" where it cannot be read."""
    try:
        found = subprocess.run(["blkid", "-p", "-o", "value", "-s", tag, device_path],
                               capture_output=True, text=True, timeout=timeout)
    except (OSError, subprocess.SubprocessError):
        return ""
    return found.stdout.strip() if found.returncode == 0 else ""


def free_bytes(folder):
    fs = os.statvfs(folder)
    return fs.f_bavail * fs.f_frsize


def room_needed(sizes):
    """What writing files of `sizes` takes on a drive, with the margin."""
    data = sum(-(-size // BLOCK) * BLOCK + BLOCK for size in sizes)
    return data + max(MARGIN_BYTES, int(data * MARGIN_FRACTION))


def physical_device(folder):
    """A name for the physical device carrying `folder`: partitions of one disk share
    it. Where the system does not say, the file system's device stands in."""
    st = os.stat(folder)
    major, minor = os.major(st.st_dev), os.minor(st.st_dev)
    block = f"/sys/dev/block/{major}:{minor}"
    try:
        node = os.path.realpath(block)
    except OSError:
        node = None
    if node and os.path.exists(node):
        if os.path.exists(os.path.join(node, "partition")):
            node = os.path.dirname(node)
        return os.path.basename(node)
    return f"{major}:{minor}"


def size_text(n):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} bytes"
