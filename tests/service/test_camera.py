"""What cameras record, read back: tags inside QuickTime and MXF files, the XML a
Sony card keeps beside each clip, and reels derived from card names that never
collide when two cards share a name and clip names."""

import shutil
import tempfile
import unittest
from pathlib import Path

import support
from station import camera, media, offload

SONY_XML = """<?xml version="1.0" encoding="UTF-8"?>
<NonRealTimeMeta xmlns="urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00" lastUpdate="2026-12-13T05:00:00Z">
  <TargetMaterial umidRef="060A2B340101010501010D4313000000"/>
  <Duration value="5"/>
  <LtcChangeTable tcFps="25" halfStep="false">
    <LtcChange frameCount="0" value="00002010" status="increment"/>
  </LtcChangeTable>
  <CreationDate value="2026-12-13T05:00:00+00:00"/>
  <VideoFormat><VideoFrame videoCodec="AVC_3840_2160_HP@L51" captureFps="25p" formatFps="25p"/></VideoFormat>
  <Device manufacturer="Sony" modelName="ILME-FX6V" serialNo="4012345"/>
  <Lens modelName="FE 24-70mm F2.8 GM II"/>
  <AcquisitionRecord>
    <Group name="CameraUnitMetadataSet">
      <Item name="ISOSensitivity" value="800"/>
      <Item name="WhiteBalance" value="5600"/>
    </Group>
    <Group name="LensUnitMetadataSet">
      <Item name="LensZoomActualFocalLength" value="35.00mm"/>
    </Group>
  </AcquisitionRecord>
</NonRealTimeMeta>
"""


def tiny_clip(path, *metadata, container_flags=()):
    args = ["-f", "lavfi", "-i", "color=c=gray:s=64x32:r=25", "-frames:v", "5", "-c:v",
            "mpeg2video" if str(path).endswith(".mxf") else "libx264", "-timecode", "01:00:00:00", *container_flags]
    for item in metadata:
        args += ["-metadata", item]
    support.ffmpeg(*args, str(path))


def is_media(name):
    return offload.media_kind(name) is not None


class CameraMetadataTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-camera-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_tags_inside_quicktime_and_mxf(self):
        mov = self.tmp / "B007C001.mov"
        tiny_clip(mov, "reel_name=B007", "com.apple.quicktime.make=Arricam", "com.apple.quicktime.model=Alpha 9",
                  "camera_serial_number=12345", "lens_model=32mm T2", "iso=1280", "white_balance=5600K",
                  container_flags=("-movflags", "use_metadata_tags"))
        mxf = self.tmp / "C003C001.mxf"
        tiny_clip(mxf, "reel_name=C003")
        cases = [
            (mov, {"reel": "B007", "camera": "Arricam Alpha 9", "serial": "12345", "lens": "32mm T2", "iso": "1280",
                   "white_balance": "5600K"}),
            (mxf, {"reel": "C003"}),
        ]
        for path, expected in cases:
            with self.subTest(clip=path.name):
                fields, sidecars = camera.describe(str(path), media.probe(str(path))["tags"], is_media)
                self.assertEqual((fields, sidecars), (expected, []))

    def test_sony_card_sidecar_beside_its_clip(self):
        folder = self.tmp / "XAVC" / "PRIVATE" / "M4ROOT" / "CLIP"
        folder.mkdir(parents=True)
        clip = folder / "C0001.MP4"
        tiny_clip(clip)
        (folder / "C0001M01.XML").write_text(SONY_XML)
        (folder / "C0002M01.XML").write_text(SONY_XML.replace("ILME-FX6V", "OTHER"))  # another clip's
        (folder / "C0001.MP4.bak.mp4").write_bytes(b"")  # media, never a sidecar
        fields, sidecars = camera.describe(str(clip), media.probe(str(clip))["tags"], is_media)
        self.assertEqual(sidecars, ["C0001M01.XML"])
        self.assertEqual(fields, {"camera": "Sony ILME-FX6V", "serial": "4012345", "lens": "FE 24-70mm F2.8 GM II",
                                  "iso": "800", "white_balance": "5600"})
        (folder / "C0001M01.XML").write_text("<NonRealTimeMeta><Device")  # damaged: listed, not read
        self.assertEqual(camera.describe(str(clip), {}, is_media), ({}, ["C0001M01.XML"]))

    def test_json_sidecar_beside_its_clip(self):
        clip = self.tmp / "A002_12131405_C003.braw"
        clip.write_bytes(b"")
        (self.tmp / "A002_12131405_C003.sidecar").write_text(
            '{"clip": {"camera_type": "Cinema 6K", "camera_id": "A", "reel_name": "A002", "iso": 400,'
            ' "white_balance_kelvin": 5600, "lens_type": "Sigma 18-35mm", "good_take": true}}')
        self.assertEqual(camera.describe(str(clip), {}, lambda name: name.endswith(".braw")), (
            {"reel": "A002", "camera": "Cinema 6K", "iso": "400", "white_balance": "5600", "lens": "Sigma 18-35mm"},
            ["A002_12131405_C003.sidecar"]))

    def test_card_names_as_reels(self):
        cases = [("A001", "A001"), ("Card 7", "CARD_7"), ("eos_digital", "EOS_DIGITAL"), ("...", "CARD")]
        for name, reel in cases:
            with self.subTest(name=name):
                self.assertEqual(camera.card_reel(name), reel)


class SameNamedCardsTest(unittest.TestCase):
    """Two cards with one volume name and the same clip names: each card gets its own
    reel, so the EDL never lists two identical events."""

    def test_two_cards_two_reels(self):
        tmp = Path(tempfile.mkdtemp(prefix="quenmar-cards-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        drive = tmp / "drive"
        drive.mkdir()
        svc = support.Service(tmp / "data").start()
        self.addCleanup(svc.kill)
        for n in (1, 2):
            card = tmp / f"card{n}" / "EOS_DIGITAL"
            (card / "DCIM" / "100CANON").mkdir(parents=True)
            # Two cards never hold the same bytes; a copy of one card is the same clip.
            tiny_clip(card / "DCIM" / "100CANON" / "MVI_0001.MOV", f"comment=card {n}")
            target = drive / f"day{n}"
            target.mkdir()
            job = svc.wait_job(svc.api("POST", "/api/offloads", {"source": str(card),
                                                                 "destinations": [str(target)]})["job"])
            self.assertEqual(job["state"], "done", job["message"])
        svc.wait_idle()
        clips = svc.api("GET", "/api/clips")["clips"]
        self.assertEqual(sorted(c["reel"] for c in clips), ["EOS_DIGITAL", "EOS_DIGITAL_2"])
        status, _, edl = svc.request("GET", "/api/handoff?format=edl&clips=" + ",".join(str(c["id"]) for c in clips))
        self.assertEqual(status, 200)
        events = [line.split() for line in edl.decode().splitlines() if line[:3].isdigit()]
        self.assertEqual(len({e[1] for e in events}), 2)
        self.assertEqual({e[4] for e in events}, {"01:00:00:00"})


if __name__ == "__main__":
    unittest.main()
