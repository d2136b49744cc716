"""Loads the relay's page in a real WebKitGTK view (run under Xvfb) and
reports, as JSON on stdout, what the page posted to the "quillmar" channel,
script errors, dialogs, and the results of a few calls into the page.

Usage: page_probe.py URL
"""

import json
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("WebKit", "6.0")
from gi.repository import GLib, Gtk, WebKit  # noqa: E402

SKIP = {"help.contact", "help.gcodeReference", "file.upload"}

CATCH_ERRORS = """
window.addEventListener('error', (e) =>
  window.webkit.messageHandlers.probe.postMessage(`${e.message} @ ${e.filename}:${e.lineno}`));
window.addEventListener('unhandledrejection', (e) =>
  window.webkit.messageHandlers.probe.postMessage(`unhandled rejection: ${e.reason}`));
"""


class Probe:
    def __init__(self, url):
        self.url = url
        self.result = {"messages": [], "errors": [], "dialogs": [], "steps": {}}
        self.loop = GLib.MainLoop()
        ucm = WebKit.UserContentManager()
        for name in ("quillmar", "probe"):
            ucm.register_script_message_handler(name, None)
        ucm.connect("script-message-received::quillmar", self.on_message)
        ucm.connect("script-message-received::probe",
                    lambda m, v: self.result["errors"].append(v.to_string()))
        ucm.add_script(WebKit.UserScript.new(
            CATCH_ERRORS, WebKit.UserContentInjectedFrames.TOP_FRAME,
            WebKit.UserScriptInjectionTime.START, None, None))
        self.view = WebKit.WebView(user_content_manager=ucm)
        self.view.connect("script-dialog", self.on_dialog)
        self.view.connect("run-file-chooser", lambda v, r: (r.cancel(), True)[1])
        self.window = Gtk.Window()
        self.window.set_child(self.view)
        self.window.present()

    def on_message(self, manager, value):
        try:
            self.result["messages"].append(json.loads(value.to_json(0)))
        except (TypeError, ValueError):
            self.result["messages"].append({"unreadable": value.to_string()})

    def on_dialog(self, view, dialog):
        kind = dialog.get_dialog_type()
        self.result["dialogs"].append([kind.value_nick, dialog.get_message()])
        if kind == WebKit.ScriptDialogType.CONFIRM or kind == WebKit.ScriptDialogType.BEFORE_UNLOAD_CONFIRM:
            dialog.confirm_set_confirmed(False)
        elif kind == WebKit.ScriptDialogType.PROMPT:
            dialog.prompt_set_text("")
        return True

    def js(self, script, done):
        def finished(view, res):
            try:
                value = view.evaluate_javascript_finish(res)
                done(None if value.is_undefined() else value.to_string())
            except GLib.Error as exc:
                done("error: " + exc.message)
        self.view.evaluate_javascript(script, -1, None, None, None, finished)

    def wait_for(self, predicate, then, timeout=20.0, name="step"):
        deadline = GLib.get_monotonic_time() + int(timeout * 1e6)

        def check():
            if predicate():
                then()
                return False
            if GLib.get_monotonic_time() > deadline:
                self.result["steps"][name] = "timed out"
                self.loop.quit()
                return False
            return True
        GLib.timeout_add(50, check)

    def commands(self):
        return [m for m in self.result["messages"] if isinstance(m, dict) and m.get("type") == "commands"]

    def state(self, command_id):
        lists = self.commands()
        if not lists:
            return None
        return next((c for c in lists[-1]["list"] if c.get("id") == command_id), None)

    # -- the script of the probe

    def run(self):
        self.view.load_uri(self.url)
        self.wait_for(lambda: self.commands(), self.after_load, name="first report")
        GLib.timeout_add_seconds(60, self.loop.quit)
        self.loop.run()
        return self.result

    def after_load(self):
        self.result["steps"]["first report"] = "ok"
        self.wait_for(lambda: (self.state("make.preheat.pla") or {}).get("enabled"), self.open_sample,
                      name="printer connected")

    def open_sample(self):
        self.result["steps"]["printer connected"] = "ok"
        self.js("window.__quillmar && window.__quillmar.run('file.sample'), 'ran'", lambda r: None)
        self.wait_for(lambda: (self.state("make.start") or {}).get("enabled"), self.show_help,
                      name="sample opened")

    def show_help(self):
        self.result["steps"]["sample opened"] = "ok"
        self.result["sample_state"] = self.state("make.start")
        self.js("window.__quillmar.showHelp([\"Bed levelling\"][0]), "
                "document.getElementById('help-topic').textContent", self.after_help)

    def after_help(self, text):
        self.result["help_text"] = text
        self.js("document.getElementById('updates-btn').click(), 'clicked'", lambda r: None)
        ids = [c["id"] for c in self.commands()[-1]["list"] if c["id"] not in SKIP]
        script = "(() => { const r = {}; for (const id of %s) r[id] = window.__quillmar.run(id); " \
                 "r['no.such.command'] = window.__quillmar.run('no.such.command'); " \
                 "return JSON.stringify(r); })()" % json.dumps(ids)
        self.js(script, self.after_all)

    def after_all(self, text):
        self.result["run_results"] = json.loads(text) if text and not text.startswith("error") else text
        # Give asynchronous handlers time to fail, if they do.
        GLib.timeout_add(2500, self.finish)

    def finish(self):
        self.result["steps"]["all commands"] = "ok"
        self.loop.quit()
        return False


def main():
    result = Probe(sys.argv[1]).run()
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
