"""Syntax check of the project's JavaScript with JavaScriptCore, the engine WebKitGTK runs it in.

    check_js_syntax.py --scripts DIR... --modules DIR...

Every *.js file in a --scripts folder must parse as a classic script (the web view injects
those as user scripts), every one in a --modules folder as an ES module (the page loads those
with <script type="module"> and import). Each error is named with its file, line and message.
"""

import argparse
import pathlib
import sys

import gi

gi.require_version("JavaScriptCore", "6.0")
from gi.repository import JavaScriptCore  # noqa: E402

MODES = {"scripts": JavaScriptCore.CheckSyntaxMode.SCRIPT, "modules": JavaScriptCore.CheckSyntaxMode.MODULE}


def problem(context, text, mode, name):
    """None when the text parses in this mode, else 'name:line: message'."""
    result, exception = context.check_syntax(text, -1, mode, name, 1)
    if result == JavaScriptCore.CheckSyntaxResult.SUCCESS:
        return None
    return "%s:%d: %s" % (name, exception.get_line_number(), exception.get_message())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scripts", nargs="*", default=[], type=pathlib.Path)
    parser.add_argument("--modules", nargs="*", default=[], type=pathlib.Path)
    folders = parser.parse_args()
    context = JavaScriptCore.Context()

    # The checker itself must tell the two modes apart and see a broken file, or it proves nothing.
    probes = [("export const a = 1;", "scripts", False), ("export const a = 1;", "modules", True),
              ("const a = ;", "modules", False)]
    for text, kind, parses in probes:
        if (problem(context, text, MODES[kind], "probe") is None) != parses:
            print("The syntax check misjudges %r as a %s" % (text, kind[:-1]), file=sys.stderr)
            return 2

    failures = []
    for kind in ("scripts", "modules"):
        for folder in getattr(folders, kind):
            files = sorted(folder.glob("*.js"))
            if not files:
                failures.append("%s: no .js files in this folder" % folder)
            for path in files:
                found = problem(context, path.read_text("utf-8"), MODES[kind], str(path))
                print("%s %s: %s" % (kind[:-1], path, found or "ok"))
                if found:
                    failures.append(found)
    for failure in failures:
        print("FAILED " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
