"""The Debian package: built by CPack from the install rules into a temporary folder, its
control data and file list, the desktop entry and metadata it carries, Debian's own checker
(lintian) on it, its license, changelog and manual page, the file types the desktop offers it
for, and the unpacked binary run once end to end. Nothing is installed into the system."""
import gzip
import os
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
SOURCE_DIR = Path(__file__).resolve().parents[2]
APP_ID = "io.quillmar.Quillmar"

# What a file manager asks GIO for a file: its type, and the application it opens with.
DEFAULT_HANDLER_SCRIPT = """
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
for path in sys.argv[1:]:
    file = Gio.File.new_for_path(path)
    content_type = file.query_info("standard::content-type", Gio.FileQueryInfoFlags.NONE, None).get_content_type()
    try:
        handler = file.query_default_handler(None).get_id()
    except GLib.Error:
        handler = "-"
    print(content_type, handler)
"""


def binary_version():
    return subprocess.run([str(BINARY), "--version"], capture_output=True, text=True).stdout.split()[1]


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
                         "/usr/share/doc/quillmar/copyright", "/usr/share/doc/quillmar/changelog.Debian.gz",
                         "/usr/share/man/man1/quillmar.1.gz", "/usr/share/mime/packages/%s.xml" % APP_ID,
                         "/usr/share/quillmar/web/index.html", "/usr/share/quillmar/web/tools/relay/quill_relay.py",
                         "/usr/share/quillmar/web/src/commands.json", "/usr/share/quillmar/web/src/help.json",
                         "/usr/share/applications/%s.desktop" % APP_ID,
                         "/usr/share/metainfo/%s.metainfo.xml" % APP_ID,
                         "/usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
                         "/usr/share/icons/hicolor/symbolic/apps/%s-symbolic.svg" % APP_ID):
            self.assertIn(expected, entries)
        # Every file of the page (its script modules above all: one missing stops the page).
        for page_file in (SOURCE_DIR / "web/src").iterdir():
            self.assertIn("/usr/share/quillmar/web/src/" + page_file.name, entries)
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

    def test_lintian_finds_no_error_or_warning(self):
        # The profile is named so that the verdict does not depend on the machine's vendor.
        checked = subprocess.run(["lintian", "--profile", "debian", "--fail-on", "error,warning",
                                  "--tag-display-limit", "0", str(self.package)],
                                 capture_output=True, text=True, timeout=600)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual([line for line in checked.stdout.splitlines() if line[:2] in ("E:", "W:")], [],
                         checked.stdout)

        # An override silences the checker, so each one carries its reason: a comment just above it.
        overrides = self.unpack() / "usr/share/lintian/overrides/quillmar"
        lines = overrides.read_text().splitlines() if overrides.exists() else []
        for number, line in enumerate(lines):
            if line.strip() and not line.startswith("#"):
                reason = lines[number - 1] if number else ""
                self.assertTrue(reason.startswith("#") and reason.strip("# "), "no reason above: " + line)

    def test_license_copyright_and_changelog_agree_with_the_project(self):
        doc = self.unpack() / "usr/share/doc/quillmar"
        license_text = (SOURCE_DIR / "LICENSE").read_text()
        self.assertIn("GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007", license_text)
        self.assertIn("either version 3 of the License, or\n    (at your option) any later version", license_text)
        component = ElementTree.parse(SOURCE_DIR / "data" / ("%s.metainfo.xml" % APP_ID)).getroot()
        self.assertEqual(component.findtext("project_license"), "GPL-3.0-or-later")

        # The machine-readable form: a header paragraph, then Files and License paragraphs.
        paragraphs = [control_fields(p) for p in (doc / "copyright").read_text().split("\n\n")]
        self.assertTrue(paragraphs[0]["Format"].startswith("https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"))
        files = [p for p in paragraphs if "Files" in p]
        self.assertEqual([(p["Files"], p["License"]) for p in files], [("*", "GPL-3+")])
        stand_alone = [p for p in paragraphs if "License" in p and "Files" not in p]
        self.assertEqual(len(stand_alone), 1)
        self.assertTrue(stand_alone[0]["License"].startswith("GPL-3+\n"))
        self.assertIn("/usr/share/common-licenses/GPL-3", stand_alone[0]["License"])

        # The newest entry is this version, on its release date; compressed without name or time.
        raw = (doc / "changelog.Debian.gz").read_bytes()
        self.assertEqual(raw[3] & 0x08, 0, "no file name in the gzip header")
        self.assertEqual(raw[4:8], b"\0\0\0\0", "no time stamp in the gzip header")
        changelog = gzip.decompress(raw).decode()
        version = binary_version()
        self.assertTrue(changelog.startswith("quillmar (%s-1) unstable; urgency=medium\n\n  * " % version), changelog)
        release = component.find("releases/release")
        self.assertEqual(release.get("version"), version)
        trailer = re.search(r"^ -- (.+ <.+>)  (.+)$", changelog, re.M)
        self.assertEqual(trailer.group(1), control_fields(self.dpkg_deb("-f", str(self.package)))["Maintainer"])
        stamp = subprocess.run(["date", "-R", "-u", "-d", release.get("date")], capture_output=True, text=True,
                               env={**os.environ, "LC_ALL": "C"}).stdout.strip()
        self.assertEqual(trailer.group(2), stamp)
        # The items are wrapped to the width Debian's tools show (the trailer line has a fixed form).
        self.assertTrue(all(len(line) <= 80 for line in changelog.splitlines() if not line.startswith(" -- ")),
                        changelog)

    def test_manual_page(self):
        page = self.unpack() / "usr/share/man/man1/quillmar.1.gz"
        environment = {**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80", "MANROFFSEQ": ""}
        environment.pop("MAN_KEEP_FORMATTING", None)
        # How lintian checks a manual page: any message from the formatter is a fault.
        checked = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", str(page)],
                                 capture_output=True, env=environment, timeout=60)
        self.assertEqual((checked.returncode, checked.stderr.decode()), (0, ""))

        shown = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True, env=environment,
                               timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        sections, heading = {}, None
        for line in shown.stdout.splitlines()[1:-1]:
            if line and not line[0].isspace():
                heading = line
                sections[heading] = []
            elif heading and line.strip():
                sections[heading].append(line.strip())
        for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "RELAY LOG",
                     "EXIT STATUS"):
            self.assertIn(name, sections)
        summary = control_fields(self.dpkg_deb("-f", str(self.package)))["Description"].split("\n")[0]
        self.assertEqual(sections["NAME"], ["quillmar - " + summary])
        self.assertIn("Quillmar %s" % binary_version(), shown.stdout.splitlines()[-1])

        # The command line as the README gives it, every option the program itself lists, and
        # every variable of the README's environment table, each with an entry of its own.
        readme = (SOURCE_DIR / "README.md").read_text()
        command_line = re.search(r"^Command line: `(quillmar [^`]*)`", readme, re.M).group(1)
        self.assertEqual(sections["SYNOPSIS"][0], command_line.replace("\u2026", "..."))
        listed = subprocess.run([str(BINARY), "--help"], capture_output=True, text=True).stdout
        options = re.findall(r"^  (-\S+(?:, -\S+)*)  ", listed, re.M)
        self.assertIn("-v, --version", options)
        for option in options:
            self.assertIn(option, sections["OPTIONS"])
        variables = re.findall(r"^\| `(QUILLMAR_[A-Z_]+)` \|", readme, re.M)
        self.assertGreaterEqual(len(variables), 4, "the README's environment table")
        for variable in variables:
            self.assertIn(variable, sections["ENVIRONMENT"])
        self.assertIn("~/Library/Logs/Quillmar/relay.log", sections["FILES"])
        statuses = [line.split()[0] for line in sections["EXIT STATUS"] if re.match(r"\d+ {2,}\S", line)]
        self.assertEqual(statuses, ["0", "1"])

    def test_gcode_files_of_every_accepted_ending_open_with_quillmar(self):
        unpacked = self.unpack()
        share = unpacked / "usr/share"
        documents = Path(tempfile.mkdtemp(prefix="quillmar-documents-"))
        self.addCleanup(shutil.rmtree, documents, True)
        names = ("part.gcode", "part.gco", "part.g", "PART.GCO", "notes.txt", "main.go")
        for name in names:
            (documents / name).write_text("G28\nG1 X10 Y10 F3000\n")
        quillmar = APP_ID + ".desktop"

        def resolve(with_our_types):
            # A desktop of the test's own: the system's MIME definitions, the package's desktop
            # entry and (or not) its MIME package, indexed as the package's triggers would.
            desktop = Path(tempfile.mkdtemp(prefix="quillmar-desktop-"))
            self.addCleanup(shutil.rmtree, desktop, True)
            data = desktop / "share"
            (data / "mime/packages").mkdir(parents=True)
            shutil.copy("/usr/share/mime/packages/freedesktop.org.xml", data / "mime/packages")
            if with_our_types:
                shutil.copy(share / ("mime/packages/%s.xml" % APP_ID), data / "mime/packages")
            shutil.copytree(share / "applications", data / "applications")
            subprocess.run(["update-mime-database", str(data / "mime")], check=True, capture_output=True, timeout=120)
            subprocess.run(["update-desktop-database", str(data / "applications")], check=True, timeout=60)
            for empty in ("home", "config", "config-dirs", "data-home"):
                (desktop / empty).mkdir()
            environment = {key: value for key, value in os.environ.items() if not key.startswith("XDG_")}
            environment.update(HOME=str(desktop / "home"), XDG_DATA_DIRS=str(data),
                               XDG_DATA_HOME=str(desktop / "data-home"), XDG_CONFIG_HOME=str(desktop / "config"),
                               XDG_CONFIG_DIRS=str(desktop / "config-dirs"), GIO_USE_VFS="local",
                               PATH=str(unpacked / "usr/bin") + ":/usr/bin:/bin")
            answer = subprocess.run(["/usr/bin/python3", "-c", DEFAULT_HANDLER_SCRIPT]
                                    + [str(documents / name) for name in names],
                                    capture_output=True, text=True, env=environment, timeout=60, check=True)
            return dict(zip(names, (tuple(line.split()) for line in answer.stdout.splitlines())))

        self.assertEqual(resolve(with_our_types=True), {
            "part.gcode": ("text/x.gcode", quillmar),
            "part.gco": ("text/x.gcode", quillmar),
            "part.g": ("text/x.gcode", quillmar),
            "PART.GCO": ("text/x.gcode", quillmar),
            "notes.txt": ("text/plain", "-"),
            "main.go": ("text/x-go", "-"),
        })
        # Without the package's own MIME definitions only .gcode is known as G-code.
        without = resolve(with_our_types=False)
        self.assertEqual(without["part.gcode"], ("text/x.gcode", quillmar))
        for name in ("part.gco", "part.g", "PART.GCO"):
            self.assertNotEqual(without[name][0], "text/x.gcode", name)
            self.assertNotEqual(without[name][1], quillmar, name)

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
