"""The data files of the web interface that the application reads itself
(command catalog, help topics) and their agreement with the page script."""

import json
import re
import unittest

from relay_harness import WEB, RelayProcess

MENUS = ("App", "File", "Edit", "View", "Make", "Printer", "Help")
NATIVE = {"app.checkUpdates", "printer.relayLog"}
ID = re.compile(r"^[A-Za-z0-9.]+$")


def walk(items, depth=1):
    """Yield (kind, entry, depth) for every entry, checking the entry shape."""
    for entry in items:
        if isinstance(entry, str):
            yield "separator", entry, depth
            continue
        assert isinstance(entry, dict), "entry is neither a string nor an object: %r" % (entry,)
        if entry.get("submenu") is not None and entry.get("items") is not None:
            assert isinstance(entry["submenu"], str)
            assert isinstance(entry["items"], list)
            yield "submenu", entry, depth
            yield from walk(entry["items"], depth + 1)
            continue
        assert isinstance(entry.get("id"), str) and isinstance(entry.get("title"), str), entry
        if entry.get("key") is not None:
            assert isinstance(entry["key"], str)
            assert len(entry["key"]) <= 1 or entry["key"] == "delete", entry
        if entry.get("mods") is not None:
            assert isinstance(entry["mods"], list), entry
            assert set(entry["mods"]) <= {"cmd", "shift", "opt", "ctrl"}, entry
        if entry.get("native") is not None:
            assert isinstance(entry["native"], bool), entry
        yield "item", entry, depth


def page_command_ids():
    """Keys of the page's command table (commands.js)."""
    source = (WEB / "src" / "commands.js").read_text("utf-8")
    block = source.split("export const commands = {", 1)[1].split("\n};", 1)[0]
    return set(re.findall(r"^\s+'([^']+)':", block, re.M))


class CommandCatalogTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.catalog = json.loads((WEB / "src" / "commands.json").read_text("utf-8"))
        cls.menus = {m["menu"]: m["items"] for m in cls.catalog["menus"]}
        cls.entries = [(menu, kind, e, d) for menu, items in cls.menus.items() for kind, e, d in walk(items)]
        cls.items = [e for _, kind, e, _ in cls.entries if kind == "item"]

    def test_menus_and_structure(self):
        self.assertEqual(sorted(self.menus), sorted(MENUS))
        kinds = {kind for _, kind, _, _ in self.entries}
        self.assertEqual(kinds, {"separator", "submenu", "item"})
        deepest = max(d for _, kind, _, d in self.entries if kind == "submenu")
        self.assertGreaterEqual(deepest, 2, "a submenu nested in a submenu")

    def test_ids_and_shortcuts(self):
        for e in self.items:
            self.assertRegex(e["id"], ID)
        keyed = [e for e in self.items if e.get("key")]
        self.assertTrue(any(e.get("mods") for e in keyed))
        self.assertTrue(any(not e.get("mods") for e in keyed))
        natives = {e["id"] for e in self.items if e.get("native")}
        self.assertEqual(natives, NATIVE)

    def test_edit_menu_has_a_delete_item(self):
        edit = self.menus["Edit"]
        self.assertGreaterEqual(len(edit), 5)
        deletes = [e for e in edit if isinstance(e, dict) and e.get("title") == "Delete"]
        self.assertEqual(len(deletes), 1)
        self.assertEqual(deletes[0]["key"], "delete")

    def test_page_runs_every_page_command_and_only_those(self):
        catalog_ids = {e["id"] for e in self.items if not e.get("native")}
        self.assertIn("file.sample", catalog_ids)
        self.assertEqual(page_command_ids(), catalog_ids)


class HelpTopicsTest(unittest.TestCase):
    """The rows themselves; what the Help menu finds in them is checked through the
    application's own search (tests/unit/HelpSearchTest.cpp)."""

    @classmethod
    def setUpClass(cls):
        cls.topics = json.loads((WEB / "src" / "help.json").read_text("utf-8"))

    def test_rows(self):
        self.assertIsInstance(self.topics, list)
        self.assertGreaterEqual(len(self.topics), 40)
        for row in self.topics:
            for key in ("title", "text", "keywords"):
                self.assertIsInstance(row.get(key), str, row)
            self.assertGreater(len(row["text"]), 80, row["title"])
        titles = [t["title"].casefold() for t in self.topics]
        self.assertEqual(len(titles), len(set(titles)), "titles differing only in case")

    def test_topics_the_page_opens_by_title_exist(self):
        source = "\n".join(path.read_text("utf-8") for path in sorted((WEB / "src").glob("*.js")))
        titles = {t["title"] for t in self.topics}
        wanted = re.findall(r"showHelp\('([^']+)'\)", source)
        self.assertTrue(wanted)
        for title in wanted:
            self.assertIn(title, titles)


class SampleFileTest(unittest.TestCase):

    def test_sample_prints_cleanly_on_the_simulated_printer(self):
        relay = RelayProcess(sim_speed=100)
        self.addCleanup(relay.close)
        relay.wait_ready().wait_connected()
        sample = (WEB / "src" / "sample.gcode").read_bytes()
        name = relay.upload("sample.gcode", sample).json()["name"]
        self.assertEqual(relay.post("/api/job", {"action": "start", "file": name}).status, 200)
        st = relay.wait_job("finished", "error", timeout=60)
        self.assertEqual(st["job"]["state"], "finished", st)
        answers = [l["text"] for l in relay.get("/api/console").json()["lines"] if l["dir"] == "recv"]
        self.assertTrue(any(a.startswith("T:") for a in answers), "heating reports seen")
        problems = [a for a in answers if "Unknown command" in a or "cold extrusion" in a or a.startswith("Error")]
        self.assertEqual(problems, [])
        executed = [l for l in relay.stdout().splitlines() if "executed: " in l]
        self.assertTrue(any(l.endswith("executed: M84") for l in executed))


if __name__ == "__main__":
    unittest.main()
