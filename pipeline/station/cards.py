"""Cards and drives as the operator sees them: the volumes mounted now (name, mount
point, free space, file system), what kind of camera a card's folder layout says
made it, and the facts about a card that an offload's report tells.

Mounted volumes are read from the kernel's table of this process's mounts; a
volume is a file system on a block device mounted whole (not a bind mount of a
folder, not a system folder)."""

import hashlib
import os
import socket
from dataclasses import asdict, dataclass

from . import volumes

MOUNT_TABLE = "/proc/self/mountinfo"
# Where the system itself lives: never offered as a card or a drive.
SYSTEM_MOUNTS = ("/", "/boot", "/usr", "/var", "/etc", "/opt", "/srv", "/tmp", "/home", "/nix")
SYSTEM_TREES = ("/boot/", "/proc/", "/sys/", "/dev/", "/run/", "/snap/", "/var/lib/", "/usr/", "/etc/", "/nix/")
# Mounts under these are drives (the desktop's removable-media folders).
DRIVE_PARENTS = ("/media/", "/mnt/", "/run/media/")
DRIVE_FILE_SYSTEMS = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "hfsplus",
                      "udf", "iso9660", "f2fs", "apfs"}

# Folder layouts of camera cards, most telling first: (folders that must all be
# there, relative to the card's root; what made it).
LAYOUTS = (
    (("PRIVATE/M4ROOT/CLIP",), "camcorder card (PRIVATE/M4ROOT layout)"),
    (("PRIVATE/AVCHD",), "camcorder card (PRIVATE/AVCHD layout)"),
    (("CONTENTS/VIDEO",), "MXF camera card (CONTENTS layout)"),
    (("Clip",), "MXF camera card (Clip layout)"),
    (("DCIM",), "stills or video camera (DCIM layout)"),
    (("CLIPS",), "camera card (CLIPS layout)"),
)


@dataclass
class Mounted:
    name: str
    mount_point: str
    device: str
    file_system: str
    free: int
    size: int
    read_only: bool
    camera: str


def unescape(field):
    """Mount table fields write space, tab, newline and backslash as octal escapes."""
    out, i = [], 0
    while i < len(field):
        if field[i] == "\\" and field[i + 1:i + 4].isdigit():
            out.append(chr(int(field[i + 1:i + 4], 8)))
            i += 4
        else:
            out.append(field[i])
            i += 1
    return "".join(out)


def mount_entries(text):
    """(mount point, root inside its file system, file system type, source, options)
    of each line of a mount table."""
    entries = []
    for line in text.splitlines():
        left, sep, right = line.partition(" - ")
        fields, tail = left.split(), right.split()
        if not sep or len(fields) < 6 or len(tail) < 2:
            continue
        entries.append((unescape(fields[4]), unescape(fields[3]), tail[0], unescape(tail[1]), fields[5]))
    return entries


def is_drive(mount_point, root, fs_type, source):
    if root != "/" or not source.startswith("/dev/") or fs_type not in DRIVE_FILE_SYSTEMS:
        return False
    if mount_point.startswith(DRIVE_PARENTS):
        return True
    return mount_point not in SYSTEM_MOUNTS and not mount_point.startswith(SYSTEM_TREES)


def read_mount_table():
    try:
        with open(MOUNT_TABLE) as f:
            return f.read()
    except OSError:
        return ""


def drive_entries(text=None):
    """The drives in the mount table (or `text`): [(mount point, fs type, source, options)]."""
    found = {}
    for mount_point, root, fs_type, source, options in mount_entries(read_mount_table() if text is None else text):
        if is_drive(mount_point, root, fs_type, source):
            found[mount_point] = (mount_point, fs_type, source, options)  # the last mount over a point wins
        else:
            found.pop(mount_point, None)
    return sorted(found.values())


def label_of(device):
    """The file system's label, read from the device, or ""."""
    return volumes.probe_tag(device, "LABEL", timeout=5)


def likely_camera(folder):
    """What the folder layout of a card says about the camera that wrote it, or ""."""
    for needed, kind in LAYOUTS:
        if all(os.path.isdir(os.path.join(folder, *n.split("/"))) for n in needed):
            return kind
    return ""


def mounted_volumes(text=None):
    """The drives mounted now, each with its name (label, or the mount point's
    name), free space and likely camera."""
    volumes = []
    for mount_point, fs_type, source, options in drive_entries(text):
        try:
            fs = os.statvfs(mount_point)
        except OSError:
            continue
        volumes.append(Mounted(
            name=label_of(source) or os.path.basename(mount_point) or mount_point, mount_point=mount_point,
            device=source, file_system=fs_type, free=fs.f_bavail * fs.f_frsize, size=fs.f_blocks * fs.f_frsize,
            read_only="ro" in options.split(","), camera=likely_camera(mount_point)))
    return [asdict(v) for v in volumes]


def volume_of(folder, text=None):
    """The drive a folder is on, as `mounted_volumes` describes it, or None."""
    folder = os.path.realpath(folder)
    best = None
    for mount_point, fs_type, source, options in drive_entries(text):
        if folder == mount_point or folder.startswith(mount_point.rstrip("/") + "/"):
            if best is None or len(mount_point) > len(best[0]):
                best = (mount_point, fs_type, source, options)
    if best is None:
        return None
    return {"name": label_of(best[2]) or os.path.basename(best[0]), "mount_point": best[0], "file_system": best[1]}


def card_facts(source, reel, project, day, operator):
    """What an offload's report says of its card and of who made the offload where."""
    volume = volume_of(source)
    return {"volume": f"{volume['name']} ({volume['mount_point']}, {volume['file_system']})" if volume else
            f"folder on the system disk ({os.path.dirname(source) or '/'})",
            "camera": likely_camera(source), "reel": reel, "project": project, "day": day,
            "station": socket.gethostname(), "operator": operator}


def drives_token(text=None):
    """A short token that changes whenever a drive is mounted or unmounted."""
    entries = drive_entries(text)
    return hashlib.sha1(repr(entries).encode()).hexdigest()[:16]
