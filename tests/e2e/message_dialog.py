"""Reads the program's message window on the accessibility bus and closes it
with its Close button, as a person does.

usage: message_dialog.py TITLE
Runs with the session's DISPLAY and D-Bus. Prints every text the window
titled TITLE shows, one a line, and exits 0 once the window is gone after
the press; 1 when no such window showed within a minute or it did not go; 2
when the accessibility bindings are missing.
"""

import sys

from file_dialog import Atspi, Role, showing, walk, wait, windows

SECONDS = 60


def alert():
    """The program's shown message window: the toolkit names it by its kind
    ("Error"), not by its title."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        for j in range(app.get_child_count() if app is not None else 0):
            w = app.get_child_at_index(j)
            if w is not None and w.get_role() == Role.ALERT and showing(w):
                return w
    return None


def main():
    title = sys.argv[1]
    w = wait(lambda: windows(title) and alert(), SECONDS)
    if not w:
        print(f"no message window titled {title!r} showed; windows titled so: {windows(title)}")
        return 1
    for n in walk(w):
        if n.get_role() == Role.LABEL and n.get_name():
            print(n.get_name(), flush=True)
    close = [n for n in walk(w) if n.get_role() == Role.PUSH_BUTTON and n.get_name() == "Close"]
    if not close:
        print("the window has no Close button")
        return 1
    close[0].do_action(0)
    if not wait(lambda: not windows(title), SECONDS):
        print("the window did not go")
        return 1
    return 0


sys.exit(main())
