"""The page in a real WebKitGTK view under Xvfb, served by the real relay:
it reports its commands, runs every catalog command without script errors,
opens the sample file and shows help topics by title."""

import json
import os
import shutil
import subprocess
import unittest

from relay_harness import PYTHON, WEB, RelayProcess

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_probe.py")


def webkit_available():
    if shutil.which("xvfb-run") is None:
        return False
    check = subprocess.run(
        [PYTHON, "-c", "import gi; gi.require_version('WebKit', '6.0'); from gi.repository import WebKit"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return check.returncode == 0


def catalog_items():
    def walk(items):
        for e in items:
            if isinstance(e, dict) and "submenu" in e and "items" in e:
                yield from walk(e["items"])
            elif isinstance(e, dict):
                yield e
    catalog = json.loads((WEB / "src" / "commands.json").read_text("utf-8"))
    return [e for m in catalog["menus"] for e in walk(m["items"])]


@unittest.skipUnless(webkit_available(), "needs xvfb-run and WebKitGTK 6.0 introspection data")
class PageInWebKitTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        relay = RelayProcess(sim_speed=50)
        try:
            relay.wait_ready().wait_connected()
            done = subprocess.run(
                ["xvfb-run", "-a", PYTHON, PROBE, "http://127.0.0.1:%d/" % relay.port],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=100)
            cls.probe_err = done.stderr.decode("utf-8", "replace")
            cls.result = json.loads(done.stdout.decode("utf-8").strip().splitlines()[-1])
            cls.relay_output = relay.output()
        finally:
            relay.stop()
            relay.close()

    def test_every_step_completed_without_script_errors(self):
        self.assertEqual(set(self.result["steps"].values()), {"ok"}, self.result["steps"])
        self.assertEqual(self.result["errors"], [])
        alerts = [text for kind, text in self.result["dialogs"] if kind == "alert"]
        self.assertNotIn("internal error", alerts)
        self.assertNotIn("Traceback", self.relay_output)

    def test_command_report_matches_the_catalog(self):
        reports = [m for m in self.result["messages"] if m.get("type") == "commands"]
        self.assertTrue(reports)
        titles = {}
        for e in catalog_items():
            titles.setdefault(e["id"], e["title"])
        checkable = {"view.dashboard", "view.files", "view.console", "view.help", "view.compact",
                     "view.hideTemps", "view.chart.2", "view.chart.10", "view.chart.30",
                     "printer.fan.full", "printer.fan.half", "printer.fan.off"}
        for report in (reports[0], reports[-1]):
            ids = [c["id"] for c in report["list"]]
            self.assertEqual(sorted(ids), sorted(titles))
            for c in report["list"]:
                self.assertIsInstance(c["enabled"], bool)
                self.assertEqual("checked" in c, c["id"] in checkable, c)
                if "title" in c:
                    self.assertNotEqual(c["title"], titles[c["id"]])
        first = {c["id"]: c for c in reports[0]["list"]}
        self.assertTrue(first["file.sample"]["enabled"])
        self.assertTrue(first["view.dashboard"]["checked"])

    def test_sample_file_enables_printing(self):
        state = self.result["sample_state"]
        self.assertTrue(state["enabled"])
        self.assertEqual(state["title"], "Print “Quillmar sample.gcode”")

    def test_help_topic_shown_by_title(self):
        self.assertTrue(self.result["help_text"].startswith("Bed levelling"), self.result["help_text"][:80])

    def test_update_check_and_command_runs(self):
        self.assertIn({"type": "checkUpdates"}, self.result["messages"])
        runs = self.result["run_results"]
        self.assertFalse(runs.pop("no.such.command"))
        natives = {"app.checkUpdates", "printer.relayLog"}
        for command_id, ran in runs.items():
            self.assertEqual(ran, command_id not in natives, command_id)


if __name__ == "__main__":
    unittest.main()
