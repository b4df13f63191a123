"""FFprobe and FFmpeg: what a clip is, its thumbnail and proxy, and delivery renders.

The tools are found on the search path, where the shell puts the bundle's own pair
first. Every file produced is written under a temporary name and renamed into place.
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading
from dataclasses import dataclass, field
from fractions import Fraction

from . import files
from .jobs import Cancelled, JobFailed

THUMB_WIDTH = 320
PROXY_HEIGHT = 540
TOOL_TIMEOUT = 120


@dataclass
class Preset:
    key: str
    label: str
    extension: str
    muxer: str
    args: list = field(default_factory=list)


PRESETS = {
    "h264": Preset("h264", "H.264 MP4, up to 1080 lines (review and web)", ".mp4", "mp4", [
        "-map", "0:v:0", "-map", "0:a?", "-c:v", "libx264", "-preset", "medium", "-crf", "20",
        "-pix_fmt", "yuv420p", "-vf", "scale=-2:'min(1080,ih)'", "-c:a", "aac", "-b:a", "192k",
        "-movflags", "+faststart"]),
    "mezzanine": Preset("mezzanine", "Mezzanine: ProRes 422 HQ MOV, PCM audio (for finishing)", ".mov", "mov", [
        "-map", "0:v:0", "-map", "0:a?", "-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le",
        "-c:a", "pcm_s24le"]),
}


def tool_path(name):
    return shutil.which(name)


def tool_version(name):
    path = tool_path(name)
    if path is None:
        return None, None
    try:
        out = subprocess.run([path, "-hide_banner", "-version"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return path, None
    first = out.splitlines()[0] if out else ""
    return path, first


def run_tool(args, job=None, timeout=TOOL_TIMEOUT):
    """Runs one tool to its end; a cancel of `job` stops it. Returns its output;
    raises JobFailed with the tool's last error lines."""
    exe = tool_path(args[0])
    if exe is None:
        raise JobFailed(f"{args[0]} is not installed where the console can find it.")
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([exe, *args[1:]], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        killer = _watch(proc, job, timeout)
        out = proc.stdout.read()
        proc.wait()
        killer.set()
        if job is not None and job.cancel_event.is_set():
            raise Cancelled()
        if proc.returncode != 0:
            err.seek(0)
            raise JobFailed(f"{args[0]} failed: {last_lines(err.read())}")
    return out


def _watch(proc, job, timeout):
    """Stops `proc` when the job is cancelled or the time is up."""
    done = threading.Event()

    def watch():
        waited = 0.0
        while not done.wait(0.2):
            waited += 0.2
            if (job is not None and job.cancel_event.is_set()) or (timeout and waited > timeout):
                proc.kill()
                return

    threading.Thread(target=watch, daemon=True, name="tool-watch").start()
    return done


def last_lines(data, n=3):
    lines = [l.strip() for l in data.decode("utf-8", "replace").splitlines() if l.strip()]
    return " / ".join(lines[-n:]) or "no message"


def probe(path, job=None):
    """What FFprobe says about a file, reduced to what the console shows."""
    raw = run_tool(["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path], job,
                   timeout=30)
    data = json.loads(raw or b"{}")
    streams = data.get("streams", [])
    fmt = data.get("format", {})
    video = next((s for s in streams if s.get("codec_type") == "video"
                  and not s.get("disposition", {}).get("attached_pic")), None)
    audio = [s for s in streams if s.get("codec_type") == "audio"]
    tags = {k.lower(): v for k, v in fmt.get("tags", {}).items()}
    for s in streams:
        for k, v in s.get("tags", {}).items():
            tags.setdefault(k.lower(), v)
    info = {
        "duration": _float(fmt.get("duration")),
        "codec": video.get("codec_name") if video else (audio[0].get("codec_name") if audio else None),
        "width": video.get("width") if video else None,
        "height": video.get("height") if video else None,
        "frame_rate": _rate(video) if video else None,
        "timecode": tags.get("timecode"),
        "audio_channels": sum(int(s.get("channels") or 0) for s in audio) if audio else 0,
        "camera": " ".join(v for k, v in sorted(tags.items()) if k.endswith(("make", "model"))) or None,
        "reel": tags.get("reel_name") or tags.get("reel"),
        "format": fmt.get("format_long_name") or fmt.get("format_name"),
        "tags": {k: v for k, v in tags.items() if isinstance(v, str) and len(v) < 200},
    }
    if video and info["duration"] is None:
        info["duration"] = _float(video.get("duration"))
    return info


def _float(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def _rate(stream):
    for key in ("r_frame_rate", "avg_frame_rate"):
        value = stream.get(key)
        if value and value != "0/0":
            try:
                if Fraction(value) > 0:
                    return value
            except (ValueError, ZeroDivisionError):
                pass
    return None


def make_thumbnail(src, out, duration, job=None):
    at = min(1.0, duration / 2) if duration and duration >= 0.5 else 0
    args = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    if at:
        args += ["-ss", f"{at:.3f}"]
    with produced(out) as partial:
        run_tool(args + ["-i", src, "-frames:v", "1", "-vf", f"scale={THUMB_WIDTH}:-2", "-f", "image2",
                         "-c:v", "mjpeg", "-q:v", "4", "-update", "1", partial], job, timeout=60)


def make_proxy(src, out, job=None):
    with produced(out) as partial:
        run_tool(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-map", "0:v:0", "-map", "0:a:0?",
                  "-vf", f"scale=-2:'min({PROXY_HEIGHT},ih)'", "-c:v", "libx264", "-preset", "veryfast",
                  "-crf", "26", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2",
                  "-movflags", "+faststart", "-f", "mp4", partial], job, timeout=None)


class produced:
    """A file written by a tool under a hidden partial name and put in place whole
    only when the tool succeeded; a partial file never survives."""

    def __init__(self, final):
        self.final = final
        self.partial = files.partial_name(final)
        self._replacing = files.replacing(final, partial=self.partial)

    def __enter__(self):
        os.makedirs(os.path.dirname(self.final), exist_ok=True)
        return self._replacing.__enter__()

    def __exit__(self, kind, value, tb):
        if kind is None and not os.path.exists(self.partial):
            error = JobFailed(f"FFmpeg produced no {os.path.basename(self.final)}.")
            self._replacing.__exit__(JobFailed, error, None)
            raise error
        return self._replacing.__exit__(kind, value, tb)


def render(src, out, preset, start, length, timecode, job, on_progress):
    """Renders `length` seconds from `start` of `src` to `out` with a preset,
    reporting the fraction done."""
    args = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-progress", "pipe:1", "-nostats"]
    if start:
        args += ["-ss", f"{start:.3f}"]
    args += ["-i", src]
    if length:
        args += ["-t", f"{length:.3f}"]
    args += preset.args
    if timecode:
        args += ["-timecode", timecode]
    exe = tool_path("ffmpeg")
    if exe is None:
        raise JobFailed("ffmpeg is not installed where the console can find it.")
    with produced(out) as partial, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([exe, *args[1:], "-f", preset.muxer, partial], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err, text=True)
        killer = _watch(proc, job, None)
        for line in proc.stdout:
            if line.startswith("out_time_us=") and length:
                try:
                    on_progress(min(1.0, int(line.split("=", 1)[1]) / 1e6 / length))
                except ValueError:
                    pass
        proc.wait()
        killer.set()
        if job.cancel_event.is_set():
            raise Cancelled()
        if proc.returncode != 0:
            err.seek(0)
            raise JobFailed(f"FFmpeg failed: {last_lines(err.read())}")
