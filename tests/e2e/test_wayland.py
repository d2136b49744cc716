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


def has_height(accessible):
    try:
        return size(accessible)[1] > 0
    except Exception:  # gone while the tree was read: a menu that just closed
        return False


def open_menus(application):
    """The popover menus on the screen: visible, with rows of a real size."""
    return [node for node in tree(application) if role(node) == Atspi.Role.MENU and has_state(node, Atspi.StateType.VISIBLE)
            and any(has_height(row) for row in rows(node))]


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


def wide_changes(before, after, width):
    """How many pixel rows differ over a stretch of at least width pixels."""
    return sum(1 for run in longest_changed_runs(before, after) if run >= width)


def undrawn_rows(shot, width=1000):
    """How many pixel rows hold a black stretch of width pixels: before its first page is
    painted, the web view is such a black area; the page itself is not black."""
    channels, stride = shot.get_n_channels(), shot.get_rowstride()
    black = bytes([0, 0, 0] + [255] * (channels - 3)) * width
    pixels = shot.get_pixels()
    return sum(1 for y in range(shot.get_height()) if black in pixels[y * stride:(y + 1) * stride])


def settled_screenshot(session, what, unlike=None, width=100):
    """A screenshot once the screen has stopped changing: no stretch of width pixels changed since
    the one before (the page's live readings change narrower stretches). With unlike, also only
    once the screen differs from that one: a window drawn on the screen comes after it is mapped."""
    shots = [session.screenshot()]

    def settled():
        shots.append(session.screenshot())
        if unlike is not None and wide_changes(unlike, shots[-1], width) == 0:
            return None
        return wide_changes(shots[-2], shots[-1], width) == 0 and shots[-1]
    return wait_until(settled, 30, what)


class WaylandSmokeTest(unittest.TestCase):

    def test_page_menu_alert_and_quit_under_weston(self):
        session = WestonSession(self)
        # The application finds the accessibility bus as in a desktop session: through the
        # session bus, not from this process's own address for it.
        app = QuillmarApp(self, bus=session.bus_address,
                          env=dict(session.environment, DISPLAY=None, AT_SPI_BUS_ADDRESS=None))
        relay = app.wait_relay()
        app.wait_page()

        application = wait_until(lambda: application_of(app.proc.pid), 20, "Quillmar on the accessibility bus")
        window = wait_until(lambda: [node for node in tree(application) if role(node) == Atspi.Role.FRAME
                                     and node.get_name() == "Quillmar" and has_state(node, Atspi.StateType.ACTIVE)],
                            20, "the window to have the keyboard")[0]

        # A menu opened from the keyboard and drawn with its rows. The pointer goes to the
        # bottom of the output first: over the menu bar it would choose the menu under it.
        session.move_pointer(session.width - 10, session.height - 10)
        # The menu opens once the page is painted (and so has reported its command states): the
        # menu bar's own black band is a few dozen rows high.
        wait_until(lambda: undrawn_rows(session.screenshot()) < 100, 30, "the page to be painted")
        closed = settled_screenshot(session, "the page to settle")
        # F10 is held down until the menu has opened, as a person's finger would be: let go at
        # once, the menu sometimes never reaches the screen under weston (see the README).
        session.press("F10")
        menu = wait_until(lambda: (open_menus(application) or [None])[0], 10, "a menu to open")
        session.release("F10")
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
        narrowest_row = min(size(row)[0] for row in menu_rows)
        rows_height = sum(size(row)[1] for row in menu_rows)
        shown = settled_screenshot(session, "the menu to be drawn", unlike=closed)
        # Closed with a click on the page below it, as a person would: whether Escape reaches the
        # menu after a report has changed it while open is for the menu's own display tests.
        session.click(session.width // 2, session.height - 60)
        wait_until(lambda: not open_menus(application), 10, "the menu to close")
        closed_again = settled_screenshot(session, "the menu to leave the screen", unlike=shown)
        # Where the menu is drawn, whole stretches of pixel rows at least as wide as its rows
        # differ from the screen without it, before and after; the rows need that much height.
        for moment, without in (("before", closed), ("after", closed_again)):
            drawn_height = wide_changes(without, shown, narrowest_row * 0.8)
            self.assertGreaterEqual(drawn_height, rows_height,
                                    "the menu's rows %s are not all drawn (%d pixel rows of its width changed from %s)"
                                    % (names, drawn_height, moment))

        # A dialog: quitting during a print asks first; Escape keeps printing.
        wait_until(lambda: has_state(window, Atspi.StateType.ACTIVE), 10, "the window to have the keyboard")
        start_print(app.port)
        session.keys("ctrl+q")
        alert = wait_until(lambda: alerts(application), 10, "the quit alert")
        self.assertEqual(len(alert), 1)
        wait_until(lambda: not has_state(window, Atspi.StateType.ACTIVE), 10, "the alert to take the keyboard")
        session.keys("Escape")
        wait_until(lambda: not alerts(application), 10, "the alert to close")
        # Weston hands the keyboard back to the window about a second after the alert has gone;
        # keys before that reach no window.
        wait_until(lambda: has_state(window, Atspi.StateType.ACTIVE), 10, "the window to have the keyboard again")
        self.assertIsNone(app.proc.poll())
        self.assertTrue(process_alive(relay))
        self.assertTrue(printing(app.port))

        # Quit, the application's own way, with the relay stopped in order.
        cancel_print(app.port)
        wait_until(lambda: not printing(app.port), 20, "the print to end")
        session.keys("ctrl+q")
        self.assertEqual(app.wait_exit(timeout=40), 0, app.output())
        self.assertFalse(process_alive(relay))


if __name__ == "__main__":
    unittest.main()
