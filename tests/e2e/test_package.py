"""The Debian package: built by CPack from the install rules into a temporary folder, its
control data and file list, the desktop entry and metadata it carries, and the unpacked
binary run once end to end. Nothing is installed into the system."""
import re
import shutil
import signal
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from app_harness import BINARY, QuillmarApp, needs_display, process_alive

BUILD_DIR = BINARY.parent.parent
APP_ID = "io.quillmar.Quillmar"


def control_fields(text):
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and name:
            fields[name] += "\n" + line.strip()
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip()] = value.strip()
    return fields


class PackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = Path(tempfile.mkdtemp(prefix="quillmar-package-"))
        built = subprocess.run(["cpack", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(cls.folder)],
                               capture_output=True, text=True, timeout=600)
        if built.returncode != 0:
            shutil.rmtree(cls.folder, True)
            raise AssertionError("cpack failed:\n" + built.stdout + built.stderr)
        cls.package = next(cls.folder.glob("quillmar_*.deb"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def dpkg_deb(self, *arguments):
        return subprocess.run(["dpkg-deb"] + list(arguments), capture_output=True, text=True, check=True,
                              timeout=60).stdout

    def test_control_data(self):
        fields = control_fields(self.dpkg_deb("-f", str(self.package)))
        version = subprocess.run([str(BINARY), "--version"], capture_output=True, text=True).stdout.split()[1]
        self.assertEqual(fields["Package"], "quillmar")
        self.assertEqual(fields["Version"], version + "-1")
        self.assertEqual(fields["Architecture"], subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                                text=True).stdout.strip())
        self.assertTrue(fields["Maintainer"])
        self.assertTrue(fields["Description"].startswith("control panel for your 3D printer\n"))
        depends = {re.split(r"[ (]", d.strip())[0] for d in fields["Depends"].split(",")}
        for needed in ("python3", "libwebkitgtk-6.0-4", "libgtk-4-1", "libsoup-3.0-0", "libglib2.0-0"):
            self.assertIn(needed, depends)
        self.assertIn("Installed-Size", fields)

    def test_file_list_and_what_the_files_say(self):
        listing = self.dpkg_deb("-c", str(self.package))
        entries = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.split(" -> ")[0].lstrip(".")] = (mode, owner)
        for expected in ("/usr/bin/quillmar", "/usr/share/quillmar/info.json",
                         "/usr/share/quillmar/web/index.html", "/usr/share/quillmar/web/tools/relay/quill_relay.py",
                         "/usr/share/quillmar/web/src/commands.json", "/usr/share/quillmar/web/src/help.json",
                         "/usr/share/applications/%s.desktop" % APP_ID,
                         "/usr/share/metainfo/%s.metainfo.xml" % APP_ID,
                         "/usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
                         "/usr/share/icons/hicolor/symbolic/apps/%s-symbolic.svg" % APP_ID):
            self.assertIn(expected, entries)
        self.assertEqual(entries["/usr/bin/quillmar"][0], "-rwxr-xr-x")
        self.assertTrue(all(owner == "root/root" for _mode, owner in entries.values()))
        self.assertFalse([p for p in entries if not p.startswith("/usr/") and p not in ("/", "/usr/")])
        self.assertFalse([p for p in entries if "__pycache__" in p])

        # desktop-file-validate and appstreamcli check these files in their own tests.
        share = self.unpack() / "usr/share"
        entry = (share / ("applications/%s.desktop" % APP_ID)).read_text()
        self.assertIn("\nExec=quillmar %F\n", entry)
        self.assertIn("\nMimeType=text/x.gcode;\n", entry)
        component = ElementTree.parse(share / ("metainfo/%s.metainfo.xml" % APP_ID)).getroot()
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertIsNotNone(component.find("description/p"))
        self.assertTrue(component.findtext("screenshots/screenshot/image").startswith("https://"))
        self.assertEqual(component.findtext("launchable"), APP_ID + ".desktop")
        self.assertIsNotNone(component.find("content_rating"))
        version = subprocess.run([str(BINARY), "--version"], capture_output=True, text=True).stdout.split()[1]
        self.assertEqual(component.find("releases/release").get("version"), version,
                         "the newest release entry is this version")

    @needs_display
    def test_the_unpacked_binary_runs_the_relay_and_its_page(self):
        unpacked = self.unpack()
        binary = unpacked / "usr/bin/quillmar"
        app = QuillmarApp(self, binary=binary)
        relay = app.wait_relay()
        self.assertIn(str(unpacked / "usr/share/quillmar/web/tools/relay/quill_relay.py"),
                      Path("/proc/%d/cmdline" % relay).read_bytes().decode().split("\0"))
        app.wait_page()
        app.send(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0, app.output())
        self.assertFalse(process_alive(relay))

    def unpack(self):
        target = Path(tempfile.mkdtemp(prefix="quillmar-unpacked-"))
        self.addCleanup(shutil.rmtree, target, True)
        subprocess.run(["dpkg-deb", "-x", str(self.package), str(target)], check=True, timeout=60)
        return target


if __name__ == "__main__":
    unittest.main()
