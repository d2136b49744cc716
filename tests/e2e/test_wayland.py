"""Quillmar on Wayland, with no X server at all: weston's headless backend, keys through the
compositor, the drawn state from AT-SPI and the compositor's own screenshots."""
import json
import unittest

from app_harness import QuillmarApp, cancel_print, process_alive, request, start_print, wait_until
from wayland_session import Atspi, WestonSession


def printing(port):
    return json.loads(request(port, "GET", "/api/status")[1])["job"]["state"] == "printing"


def tree(accessible):
    """The accessible and everything below it."""
    found, queue = [], [accessible]
    while queue:
        node = queue.pop()
        found.append(node)
        try:
            queue.extend(node.get_child_at_index(i) for i in range(node.get_child_count()))
        except Exception:  # a node that went away while the tree was read
            pass
    return found


def has_state(accessible, state):
    try:
        return accessible.get_state_set().contains(state)
    except Exception:
        return False


def role(accessible):
    try:
        return accessible.get_role()
    except Exception:
        return None


def size(accessible):
    extents = accessible.get_extents(Atspi.CoordType.WINDOW)
    return extents.width, extents.height


def application_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        child = desktop.get_child_at_index(i)
        try:
            if child.get_process_id() == pid:
                return child
        except Exception:
            pass
    return None


def open_menus(application):
    """The popover menus on the screen: visible, with rows of a real size."""
    return [node for node in tree(application) if role(node) == Atspi.Role.MENU and has_state(node, Atspi.StateType.VISIBLE)
            and any(size(row)[1] > 0 for row in rows(node))]


def rows(menu):
    return [node for node in tree(menu)
            if role(node) in (Atspi.Role.MENU_ITEM, Atspi.Role.CHECK_MENU_ITEM, Atspi.Role.RADIO_MENU_ITEM)
            and has_state(node, Atspi.StateType.VISIBLE)]


def alerts(application):
    return [node for node in tree(application) if role(node) in (Atspi.Role.ALERT, Atspi.Role.DIALOG)
            and has_state(node, Atspi.StateType.VISIBLE)]


def longest_changed_runs(before, after):
    """For each pixel row of two same-sized screenshots, the longest run of pixels that differ."""
    width, height = before.get_width(), before.get_height()
    channels, stride = before.get_n_channels(), before.get_rowstride()
    a, b = before.get_pixels(), after.get_pixels()
    runs = []
    for y in range(height):
        start = y * stride
        if a[start:start + width * channels] == b[start:start + width * channels]:
            runs.append(0)
            continue
        longest = current = 0
        for x in range(start, start + width * channels, channels):
            if a[x:x + channels] != b[x:x + channels]:
                current += 1
                longest = max(longest, current)
            else:
                current = 0
        runs.append(longest)
    return runs


class WaylandSmokeTest(unittest.TestCase):

    def test_page_menu_alert_and_quit_under_weston(self):
        session = WestonSession(self)
        app = QuillmarApp(self, bus=session.bus_address, env=dict(session.environment, DISPLAY=None))
        relay = app.wait_relay()
        app.wait_page()

        application = wait_until(lambda: application_of(app.proc.pid), 20, "Quillmar on the accessibility bus")

        # A menu opened from the keyboard and drawn with its rows. The pointer goes to the
        # bottom of the output first: over the menu bar it would choose the menu under it.
        session.move_pointer(session.width - 10, session.height - 10)
        closed = session.screenshot()
        session.keys("F10")
        menu = wait_until(lambda: (open_menus(application) or [None])[0], 10, "a menu to open")
        # The page is shown and live: it has reported its command states to the shell, which
        # enables About (greyed until the first report).
        wait_until(lambda: [row for row in rows(menu) if row.get_name() == "About Quillmar"
                            and has_state(row, Atspi.StateType.SENSITIVE)], 20, "About to be enabled by the page")
        menu_rows = rows(menu)
        names = [row.get_name() for row in menu_rows]
        self.assertIn("Quit Quillmar", names)
        for row in menu_rows:
            self.assertGreater(size(row)[0], 0, "row %r has no width" % row.get_name())
            self.assertGreater(size(row)[1], 0, "row %r has no height" % row.get_name())
        shown = session.screenshot()
        runs = longest_changed_runs(closed, shown)
        narrowest_row = min(size(row)[0] for row in menu_rows)
        drawn_height = sum(1 for run in runs if run >= narrowest_row * 0.8)
        self.assertGreaterEqual(drawn_height, sum(size(row)[1] for row in menu_rows),
                                "the menu's rows %s are not all drawn (%d rows of its width changed)"
                                % (names, drawn_height))
        session.keys("Escape")
        wait_until(lambda: not open_menus(application), 10, "the menu to close")

        # A dialog: quitting during a print asks first; Escape keeps printing.
        start_print(app.port)
        session.keys("ctrl+q")
        alert = wait_until(lambda: alerts(application), 10, "the quit alert")
        self.assertEqual(len(alert), 1)
        session.keys("Escape")
        wait_until(lambda: not alerts(application), 10, "the alert to close")
        self.assertIsNone(app.proc.poll())
        self.assertTrue(process_alive(relay))

        # Quit, the application's own way, with the relay stopped in order. Weston gives the
        # keyboard back to the main window only when it is clicked after the alert has gone, as a
        # person would click into it.
        cancel_print(app.port)
        wait_until(lambda: not printing(app.port), 20, "the print to end")
        session.click(session.width // 2, session.height - 100)
        session.keys("ctrl+q")
        self.assertEqual(app.wait_exit(timeout=40), 0, app.output())
        self.assertFalse(process_alive(relay))


if __name__ == "__main__":
    unittest.main()
