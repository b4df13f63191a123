"""The assembled application bundle: the executable, the property list, the entitlements, the
icons and the resources at exactly the paths the shell resolves."""

import os
import plistlib
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness

ENTITLEMENTS = {
    "com.apple.security.cs.allow-unsigned-executable-memory": True,
    "com.apple.security.cs.disable-library-validation": True,
}


def png_header(path):
    """(width, height, bit depth, colour type) from a PNG's IHDR chunk."""
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">IIBB", data[16:26])


class BundleTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not harness.SHELL.is_file():
            raise AssertionError(f"{harness.SHELL} is not built")
        cls.tmp = tempfile.TemporaryDirectory(prefix="quenmar-bundle-")
        cls.app = Path(cls.tmp.name) / "Quenmar.app"
        subprocess.run([str(harness.SOURCE_DIR / "scripts" / "assemble-bundle.sh"),
                        str(harness.SHELL), str(cls.app)], check=True)
        cls.contents = cls.app / "Contents"
        cls.resources = cls.contents / "Resources"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_executable_and_property_list(self):
        exe = self.contents / "MacOS" / "vorlane_shell"
        self.assertTrue(os.access(exe, os.X_OK))
        info = plistlib.loads((self.contents / "Info.plist").read_bytes())
        self.assertEqual(info["CFBundleIdentifier"], "com.vorlane.shell")
        self.assertEqual(info["CFBundleName"], "Quenmar")
        self.assertEqual(info["CFBundleExecutable"], "vorlane_shell")
        self.assertEqual(info["CFBundleShortVersionString"], "0.1.0")
        self.assertEqual(info["LSMinimumSystemVersion"], "12.0")
        self.assertEqual(info["CFBundleIconFile"], "icon.icns")

    def test_exactly_the_two_entitlements(self):
        entitlements = plistlib.loads((self.resources / "entitlements.plist").read_bytes())
        self.assertEqual(entitlements, ENTITLEMENTS)

    def test_icons(self):
        self.assertEqual(png_header(self.resources / "icons" / "32x32.png"), (32, 32, 8, 6))
        self.assertEqual(png_header(self.resources / "icons" / "128x128.png")[:2], (128, 128))
        self.assertEqual(png_header(self.resources / "icons" / "128x128@2x.png")[:2], (256, 256))
        icns = (self.resources / "icon.icns").read_bytes()
        self.assertEqual(icns[:4], b"icns")
        self.assertEqual(struct.unpack(">I", icns[4:8])[0], len(icns))

    def test_resources_at_the_paths_the_shell_resolves(self):
        for key, (relative, is_dir, _) in harness.RESOURCES.items():
            with self.subTest(key):
                path = self.resources / relative
                self.assertTrue(path.is_dir() if is_dir else path.is_file(), path)
        self.assertTrue((self.resources / "pipeline" / "serve.py").is_file())
        for tool in ("vendor/python-runtime/bin/python3", "vendor/ffmpeg-bin/ffmpeg",
                     "vendor/ffmpeg-bin/ffprobe"):
            with self.subTest(tool):
                self.assertTrue(os.access(self.resources / tool, os.X_OK))
        self.assertEqual((self.resources / "docs" / "terminology.md").read_bytes(),
                         harness.TERMINOLOGY.read_bytes())


if __name__ == "__main__":
    unittest.main()
