"""Drives the relay's page in a real WebKitGTK view (run under Xvfb), one
command at a time, for tests that change the world between steps.

Reads one JSON command per line on standard input and answers one JSON line
on standard output:
  {"load": URL}                   loads the page
  {"eval": JS}                    the value of the expression, as JSON
  {"wait": JS, "timeout": S}      waits until the expression is truthy
  {"snapshot": PATH}              saves what the view shows as a PNG
  {"report": true}                script errors and dialogs so far
Script dialogs are answered (confirm: OK) and recorded.

Usage: page_driver.py
"""

import json
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("WebKit", "6.0")
from gi.repository import GLib, Gtk, WebKit  # noqa: E402

CATCH_ERRORS = """
window.addEventListener('error', (e) =>
  window.webkit.messageHandlers.probe.postMessage(`${e.message} @ ${e.filename}:${e.lineno}`));
window.addEventListener('unhandledrejection', (e) =>
  window.webkit.messageHandlers.probe.postMessage(`unhandled rejection: ${e.reason}`));
"""


class Driver:
    def __init__(self):
        self.errors = []
        self.dialogs = []
        self.queue = []
        self.busy = False
        self.loop = GLib.MainLoop()
        ucm = WebKit.UserContentManager()
        ucm.register_script_message_handler("probe", None)
        ucm.connect("script-message-received::probe", lambda m, v: self.errors.append(v.to_string()))
        ucm.add_script(WebKit.UserScript.new(
            CATCH_ERRORS, WebKit.UserContentInjectedFrames.TOP_FRAME,
            WebKit.UserScriptInjectionTime.START, None, None))
        self.view = WebKit.WebView(user_content_manager=ucm)
        self.view.connect("script-dialog", self.on_dialog)
        self.window = Gtk.Window(default_width=1280, default_height=800)
        self.window.set_child(self.view)
        self.window.present()
        GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, self.on_input)

    def on_dialog(self, view, dialog):
        kind = dialog.get_dialog_type()
        self.dialogs.append([kind.value_nick, dialog.get_message()])
        if kind in (WebKit.ScriptDialogType.CONFIRM, WebKit.ScriptDialogType.BEFORE_UNLOAD_CONFIRM):
            dialog.confirm_set_confirmed(True)
        return True

    def on_input(self, fd, condition):
        line = sys.stdin.readline()
        if not line:
            self.loop.quit()
            return False
        self.queue.append(json.loads(line))
        self.next()
        return True

    def answer(self, **result):
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()
        self.busy = False
        self.next()

    def next(self):
        if self.busy or not self.queue:
            return
        self.busy = True
        command = self.queue.pop(0)
        if "load" in command:
            self.view.load_uri(command["load"])
            self.answer(ok=True)
        elif "eval" in command:
            self.evaluate(command["eval"], lambda ok, value: self.answer(ok=ok, value=value))
        elif "wait" in command:
            self.wait(command["wait"], command.get("timeout", 20.0))
        elif "snapshot" in command:
            self.snapshot(command["snapshot"])
        elif "report" in command:
            self.answer(ok=True, errors=self.errors, dialogs=self.dialogs)
        else:
            self.answer(ok=False, value="unknown command")

    def evaluate(self, script, done):
        def finished(view, res):
            try:
                value = view.evaluate_javascript_finish(res)
                done(True, None if value.is_undefined() else json.loads(value.to_json(0)))
            except GLib.Error as exc:
                done(False, exc.message)
        self.view.evaluate_javascript(script, -1, None, None, None, finished)

    def wait(self, script, timeout):
        deadline = GLib.get_monotonic_time() + int(timeout * 1e6)
        last = [None]

        def check():
            self.evaluate(script, checked)
            return False

        def checked(ok, value):
            last[0] = value
            if ok and value:
                self.answer(ok=True, value=value)
            elif GLib.get_monotonic_time() > deadline:
                self.answer(ok=False, value=last[0])
            else:
                GLib.timeout_add(50, check)
        check()

    def snapshot(self, path):
        def finished(view, res):
            try:
                texture = view.get_snapshot_finish(res)
                texture.save_to_png(path)
                self.answer(ok=True)
            except GLib.Error as exc:
                self.answer(ok=False, value=exc.message)
        self.view.get_snapshot(WebKit.SnapshotRegion.VISIBLE, WebKit.SnapshotOptions.NONE, None, finished)


def main():
    Driver().loop.run()


if __name__ == "__main__":
    main()
