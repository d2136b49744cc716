"""How the relay's parts meet: the HTTP handlers change the printer only
through the Printer's methods, every handler is in the route table the server
is given, and the simulated printer comes from the factory the Printer is
given."""

import ast
import contextlib
import inspect
import io
import tempfile
import textwrap
import unittest

from relay_harness import RELAY, load_relay_module

load_relay_module()
from quillrelay import api  # noqa: E402  (after the path is set)
from quillrelay.printer import Printer  # noqa: E402
from quillrelay.server import Route  # noqa: E402
from quillrelay.simulator import simulator_factory  # noqa: E402

API_SOURCE = RELAY.parent / "quillrelay" / "api.py"


def root_name(node):
    """The name an attribute or item chain starts from (printer.a["b"].c: printer)."""
    while isinstance(node, (ast.Attribute, ast.Subscript, ast.Starred)):
        node = node.value
    return node.id if isinstance(node, ast.Name) else None


def bypasses(source, name="printer"):
    """Where the code writes into ``name`` (an attribute, an item of one) or
    reaches a private part of it: (line, what) pairs."""
    found = []
    for node in ast.walk(ast.parse(source)):
        targets = []
        if isinstance(node, ast.Assign):
            targets = node.targets
        elif isinstance(node, (ast.AugAssign, ast.AnnAssign)):
            targets = [node.target]
        elif isinstance(node, ast.Delete):
            targets = node.targets
        elif isinstance(node, (ast.For, ast.With)):
            targets = [node.target] if isinstance(node, ast.For) else [
                item.optional_vars for item in node.items if item.optional_vars is not None]
        for target in targets:
            for part in ast.walk(target):
                if isinstance(part, (ast.Attribute, ast.Subscript)) and root_name(part) == name:
                    found.append((node.lineno, "writes %s" % ast.unparse(part)))
                    break
        if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                and node.value.id == name and node.attr.startswith("_")):
            found.append((node.lineno, "reaches %s.%s" % (name, node.attr)))
    return found


class HandlersTest(unittest.TestCase):

    def test_the_check_finds_each_way_around_the_printer(self):
        cases = {
            "printer.motors = True": 1,
            "printer.job['state'] = 'idle'": 1,
            "printer.temps['bed']['target'] += 5": 1,
            "del printer.link": 1,
            "with printer._lock:\n    pass": 1,
            "printer._monitor.touch()": 1,
            "for printer.x in []:\n    pass": 1,
            "a, printer.fan = 1, 2": 1,
            "printer.set_fan(50)\nother.motors = True\nh.close_connection = True": 0,
        }
        for source, count in cases.items():
            with self.subTest(source=source):
                self.assertEqual(len(bypasses(source)), count, bypasses(source))

    def test_handlers_change_the_printer_only_through_its_methods(self):
        self.assertEqual(bypasses(API_SOURCE.read_text("utf-8")), [])

    def test_the_printer_shows_no_state_to_write(self):
        with tempfile.TemporaryDirectory() as folder:
            printer = Printer(folder)
            public = sorted(k for k in vars(printer) if not k.startswith("_"))
            self.assertEqual(public, [])
            for name in ("files", "line_buffer", "shutting_down"):
                with self.subTest(name=name), self.assertRaises(AttributeError):
                    setattr(printer, name, None)


class RouteTableTest(unittest.TestCase):

    def test_every_handler_is_routed_once_per_method_and_path(self):
        table = api.routes()
        self.assertTrue(all(isinstance(entry, Route) for entry in table))
        keys = [(entry.method, entry.regex.pattern) for entry in table]
        self.assertEqual(len(keys), len(set(keys)), keys)
        handlers = {fn for _, fn in inspect.getmembers(api, inspect.isfunction)
                    if fn.__module__ == api.__name__
                    and list(inspect.signature(fn).parameters)[:2] == ["h", "printer"]}
        self.assertEqual({entry.handler for entry in table}, handlers)

    def test_only_changes_need_the_page_marker(self):
        for entry in api.routes():
            with self.subTest(route=entry):
                self.assertEqual(entry.mutating, entry.method not in ("GET", "HEAD"))


class SimulatorFactoryTest(unittest.TestCase):

    def test_the_printer_makes_its_simulator_through_the_factory_once(self):
        made = []
        make = simulator_factory(speed=50)

        def recording(name):
            made.append(name)
            return make(name)

        with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stdout(io.StringIO()):
            printer = Printer(folder, fake_port="Sim", make_simulator=recording, only_fake=True)
            try:
                for _ in range(2):
                    self.assertEqual(printer.connect("Sim")["connection"]["state"], "operational")
                self.assertEqual(made, ["Sim"])
            finally:
                printer.shutdown("test")

    def test_unknown_faults_are_refused_when_the_factory_is_made(self):
        with self.assertRaises(ValueError):
            simulator_factory(faults={"no_such_fault": 1})


if __name__ == "__main__":
    unittest.main()
