"""The Debian package: what it holds and declares, that its desktop entry and metadata validate,
and, as root, that it installs, starts the console from the installed copy and removes every
file it installed."""

import os
import shutil
import signal
import struct
import subprocess
from pathlib import Path

import harness
from harness import CONSOLE_TITLE, ShellTestCase

PACKAGE = "quenmar"
APP_ID = "com.vorlane.shell"
DESKTOP_ENTRY = f"/usr/share/applications/{APP_ID}.desktop"
METAINFO = f"/usr/share/metainfo/{APP_ID}.metainfo.xml"
INSTALLED_EXE = "/opt/quenmar/Quenmar.app/Contents/MacOS/vorlane_shell"
ICONS = {f"/usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png": size for size in (32, 128, 256)}


def setUpModule():
    harness.start_session("package")


def tearDownModule():
    harness.stop_session()


def run(argv, **options):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **options)


def installed(package):
    status = run(["dpkg-query", "-W", "-f=${Status}", package])
    return status.returncode == 0 and "install ok installed" in status.stdout


def package_paths(deb):
    """Every path the package holds, as an absolute path."""
    listing = run(["dpkg-deb", "-c", str(deb)], check=True).stdout
    paths = []
    for line in listing.splitlines():
        name = line.split(None, 5)[5].split(" -> ")[0]
        path = "/" + name.lstrip("./").rstrip("/")
        if path != "/":
            paths.append(path)
    return paths


def desktop_entry(text):
    values = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            values[key] = value
    return values


def png_size(path):
    width, height = struct.unpack(">II", Path(path).read_bytes()[16:24])
    return width, height


class PackageTest(ShellTestCase):

    def build_package(self):
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate", "appstreamcli"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed (make deps installs it)")
        bundle = harness.real_bundle(self.workdir("bundle"))
        out = self.workdir("package")
        built = run([str(harness.SOURCE_DIR / "scripts" / "package-deb.sh"), str(bundle.app),
                     str(out)])
        self.assertEqual(built.returncode, 0, built.stderr)
        return Path(built.stdout.strip().splitlines()[-1])

    def test_contents_dependencies_and_metadata(self):
        deb = self.build_package()
        fields = run(["dpkg-deb", "-f", str(deb), "Package", "Version", "Depends"],
                     check=True).stdout
        self.assertIn("Package: quenmar\n", fields)
        self.assertIn("Version: 0.1.0\n", fields)
        depends = [entry.split()[0] for entry in fields.split("Depends:", 1)[1].split(",")]
        for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libc6", "python3", "python3-aiohttp",
                       "python3-xxhash", "ffmpeg"):
            self.assertIn(needed, depends)

        paths = package_paths(deb)
        for path in (INSTALLED_EXE, "/usr/bin/quenmar", DESKTOP_ENTRY, METAINFO, *ICONS,
                     f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                     "/opt/quenmar/Quenmar.app/Contents/Resources/pipeline/serve.py",
                     "/opt/quenmar/Quenmar.app/Contents/Resources/pipeline/station/server/routes.py"):
            self.assertIn(path, paths)
        self.assertEqual([p for p in paths if "__pycache__" in p], [])

        tree = self.workdir("unpacked")
        run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
        self.assertEqual(os.readlink(tree / "usr/bin/quenmar"), INSTALLED_EXE)
        for path, size in ICONS.items():
            self.assertEqual(png_size(tree / path.lstrip("/")), (size, size), path)
        entry = desktop_entry((tree / DESKTOP_ENTRY.lstrip("/")).read_text())
        self.assertEqual((entry["Exec"], entry["Icon"], entry["StartupWMClass"]),
                         ("quenmar", APP_ID, harness.DISPLAY_NAME))
        for argv in (["desktop-file-validate", str(tree / DESKTOP_ENTRY.lstrip("/"))],
                     ["appstreamcli", "validate", "--no-net", "--pedantic",
                      str(tree / METAINFO.lstrip("/"))]):
            result = run(argv)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_install_start_from_the_installed_copy_and_remove(self):
        if os.geteuid() != 0:
            self.skipTest("installing the package needs root")
        if installed(PACKAGE) or Path("/opt/quenmar").exists():
            self.skipTest("quenmar is already installed here; it is left alone")
        deb = self.build_package()
        paths = package_paths(deb)
        existed = {path for path in paths if os.path.lexists(path)}
        self.addCleanup(self.remove_if_installed)

        result = run(["dpkg", "-i", str(deb)])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        listed = [line for line in run(["dpkg", "-L", PACKAGE], check=True).stdout.splitlines()
                  if line not in ("/.", "")]
        for path in paths:
            self.assertTrue(os.path.lexists(path), f"{path} was not installed")

        box = self.sandbox("installed")
        env = box.env(self.display)
        command = shutil.which("quenmar", path=env.get("PATH"))
        self.assertEqual(command, "/usr/bin/quenmar")
        version = run([command, "--version"], env=env)
        self.assertEqual((version.returncode, version.stdout), (0, "Quenmar 0.1.0\n"))

        shell = self.start(command, env, box.dir)
        window = shell.wait_window(self.display, CONSOLE_TITLE)
        [service] = harness.wait_until(lambda: harness.service_processes(shell.pid), 60,
                                       "the installed shell started no service")
        self.assertEqual(harness.cmdline(service)[1],
                         "/opt/quenmar/Quenmar.app/Contents/Resources/pipeline/serve.py")
        wm_class = self.display.run(["xprop", "-id", str(window), "WM_CLASS"]).stdout
        startup_class = desktop_entry(Path(DESKTOP_ENTRY).read_text())["StartupWMClass"]
        self.assertEqual(wm_class.split("=", 1)[1].strip(), f'"{APP_ID}", "{startup_class}"')
        self.display.screenshot(window, harness.artifact("installed-console.png"))
        self.assertEqual(shell.own_lines(), [])
        self.end_and_check(shell, lambda r: r.signal(signal.SIGTERM))

        result = run(["dpkg", "-r", PACKAGE])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(installed(PACKAGE))
        left = [path for path in listed if os.path.lexists(path) and path not in existed]
        self.assertEqual(left, [], "files of the package outlived its removal")
        self.assertEqual(sorted(p for p in existed if not os.path.lexists(p)), [],
                         "removing the package took paths that were there before")

    def remove_if_installed(self):
        if installed(PACKAGE) or run(["dpkg-query", "-W", PACKAGE]).returncode == 0:
            run(["dpkg", "--purge", PACKAGE])


if __name__ == "__main__":
    import unittest
    unittest.main()
