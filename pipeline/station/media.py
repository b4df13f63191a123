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

from . import files, looks
from . import timecode as tc
from .jobs import Cancelled, JobFailed

THUMB_WIDTH = 320
PROXY_HEIGHT = 540
TOOL_TIMEOUT = 120
# Encoders (proxies, renders) run at this lower priority, so that probes, thumbnails
# and the console itself keep the processor when both want it.
ENCODER_NICENESS = 10


@dataclass
class Preset:
    key: str
    label: str
    extension: str
    muxer: str
    args: list = field(default_factory=list)
    filters: list = field(default_factory=list)  # the picture filters, after a look


PRESETS = {
    "h264": Preset("h264", "H.264 MP4, up to 1080 lines (review and web)", ".mp4", "mp4", [
        "-map", "0:v:0", "-map", "0:a?", "-c:v", "libx264", "-preset", "medium", "-crf", "20",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"],
        ["scale=-2:'min(1080,ih)'"]),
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


def run_tool(args, job=None, timeout=TOOL_TIMEOUT, encoder=False):
    """Runs one tool to its end; a cancel of `job` stops it. Returns its output;
    raises JobFailed with the tool's last error lines. An `encoder` runs at a lower
    priority."""
    exe = tool_path(args[0])
    if exe is None:
        raise JobFailed(f"{args[0]} is not installed where the console can find it.")
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([exe, *args[1:]], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        if encoder:
            lower_priority(proc)
        killer = _watch(proc, job, timeout)
        with proc.stdout:
            out = proc.stdout.read()
        proc.wait()
        killer.set()
        if job is not None and job.cancel_event.is_set():
            raise Cancelled()
        if proc.returncode != 0:
            err.seek(0)
            raise JobFailed(f"{args[0]} failed: {last_lines(err.read())}")
    return out


def lower_priority(proc):
    try:
        os.setpriority(os.PRIO_PROCESS, proc.pid, ENCODER_NICENESS)
    except OSError:
        pass  # it has already ended, or the system does not allow it: it runs as it is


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
    info["frame_count"] = frame_count(video, info["duration"], info["frame_rate"])
    return info


def frame_count(video, duration, rate):
    """Frames in the clip: the stream's own count where the container records it,
    else its length at its rate."""
    if not video or not rate:
        return None
    try:
        counted = int(video.get("nb_frames") or 0)
    except ValueError:
        counted = 0
    if counted > 0:
        return counted
    if duration is None:
        return None
    return max(1, round(Fraction(str(duration)) * Fraction(rate)))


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


def make_thumbnail(src, out, duration, job=None, lut=None):
    """A still from about a second in, with the clip's look like its proxy."""
    at = min(1.0, duration / 2) if duration and duration >= 0.5 else 0
    args = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    if at:
        args += ["-ss", f"{at:.3f}"]
    with produced(out) as partial:
        run_tool(args + ["-i", src, "-frames:v", "1", *picture_filters(lut, [f"scale={THUMB_WIDTH}:-2"]),
                         "-f", "image2", "-c:v", "mjpeg", "-q:v", "4", "-update", "1", partial], job, timeout=60)


def picture_filters(lut, filters):
    """The -vf argument: the look's table first (it expects the camera's own
    picture), then the others; none when there is nothing to do."""
    chain = ([looks.lut_filter(lut)] if lut else []) + list(filters)
    return ["-vf", ",".join(chain)] if chain else []


def make_proxy(src, out, job=None, lut=None):
    """A small H.264 copy for review, with the clip's look applied when it has one."""
    with produced(out) as partial:
        run_tool(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-map", "0:v:0", "-map", "0:a:0?",
                  *picture_filters(lut, [f"scale=-2:'min({PROXY_HEIGHT},ih)'"]),
                  "-c:v", "libx264", "-preset", "veryfast",
                  "-crf", "26", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2",
                  "-movflags", "+faststart", "-f", "mp4", partial], job, timeout=None, encoder=True)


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


@dataclass
class Span:
    """The frames a delivery covers: `first` to `last` inclusive (None: to the end),
    at `rate`, with the timecode of its first frame."""
    first: int
    last: int | None
    rate: Fraction
    start_timecode: str | None

    @property
    def count(self):
        return None if self.last is None else self.last - self.first + 1


def delivery_span(clip):
    """The marked frames of a clip record, with the in-point's timecode."""
    rate = tc.parse_rate(clip.get("frame_rate"))
    if rate is None:
        raise JobFailed(f"{clip['name']} has no known frame rate yet; probe it before delivering.")
    first = clip.get("mark_in") or 0
    last = clip.get("mark_out")
    if last is None and clip.get("frame_count"):
        last = clip["frame_count"] - 1
    start = None
    if clip.get("timecode_in"):
        counting = tc.Counting.of(rate, clip["timecode_in"])
        try:
            start = counting.shift(clip["timecode_in"], first)
        except tc.TimecodeError:
            start = None
    return Span(first, last, rate, start)


# Seeks land this far before a frame's start, so that rounding of the frame's time
# never makes the seek pass it; far less than a frame at any rate.
SEEK_LEAD = Fraction(1, 10000)


def render(src, out, preset, span, job, on_progress, lut=None):
    """Renders the frames of `span` from `src` to `out` with a preset: the first
    picture is frame `span.first`, the last `span.last`, and the file's timecode
    starts at the in-point's; `lut`, a .cube file, is applied first. Reports the
    fraction done."""
    args = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-progress", "pipe:1", "-nostats"]
    if span.first:
        args += ["-ss", _seconds(tc.frame_time(span.first, span.rate) - SEEK_LEAD)]
    args += ["-i", src]
    length = None
    if span.count is not None:
        length = tc.frame_time(span.count, span.rate)
        args += ["-frames:v", str(span.count), "-t", _seconds(length)]
    args += preset.args + picture_filters(lut, preset.filters) + ["-fps_mode:v", "passthrough"]
    if span.start_timecode:
        args += ["-timecode", span.start_timecode]
    exe = tool_path("ffmpeg")
    if exe is None:
        raise JobFailed("ffmpeg is not installed where the console can find it.")
    with produced(out) as partial, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([exe, *args[1:], "-f", preset.muxer, partial], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err, text=True)
        lower_priority(proc)
        killer = _watch(proc, job, None)
        with proc.stdout:
            for line in proc.stdout:
                if line.startswith("out_time_us=") and length:
                    try:
                        on_progress(min(1.0, int(line.split("=", 1)[1]) / 1e6 / float(length)))
                    except ValueError:
                        pass
        proc.wait()
        killer.set()
        if job.cancel_event.is_set():
            raise Cancelled()
        if proc.returncode != 0:
            err.seek(0)
            raise JobFailed(f"FFmpeg failed: {last_lines(err.read())}")


def _seconds(value):
    return f"{float(value):.6f}"
