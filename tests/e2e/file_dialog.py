"""Answers the program's GTK file dialog from the keyboard, as a person does,
and before each key waits for what the dialog shows on the accessibility bus:
the chooser drops keys that come before it is ready for them (an Enter while
its Open button is still off after the last typed key), so no fixed pause is
safe under load.
A key is sent again only when the dialog shows that it was not taken.

usage: file_dialog.py TITLE PATH
Runs with the session's DISPLAY and D-Bus. Exits 0 once the dialog closed
after taking PATH (a folder with a trailing slash), 1 with what it last
showed, 2 when the accessibility bindings are missing.
"""

import os
import subprocess
import sys
import time

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError) as e:
    print(f"no AT-SPI bindings (packages python3-gi, gir1.2-atspi-2.0): {e}")
    sys.exit(2)

Role = Atspi.Role
State = Atspi.StateType

# How long one step may take on a loaded machine before its key is sent again.
STEP_SECONDS = 10
TRIES = 3


class Failed(Exception):
    pass


def key(*keys):
    subprocess.run(["xdotool", "key", *keys], check=True)


def walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def showing(node):
    return node.get_state_set().contains(State.SHOWING)


def dialog(title):
    """The program's shown file chooser titled `title`, or None."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            w = app.get_child_at_index(j)
            if w is not None and w.get_role() == Role.FILE_CHOOSER and w.get_name() == title and showing(w):
                return w
    return None


def shown(dlg, role):
    return [n for n in walk(dlg) if n.get_role() == role and showing(n)]


def location_field(dlg):
    """The focused editable text field of the dialog, or None."""
    for n in shown(dlg, Role.TEXT):
        states = n.get_state_set()
        if states.contains(State.FOCUSED) and states.contains(State.EDITABLE):
            return n
    return None


def text_of(field):
    return Atspi.Text.get_text(field, 0, -1)


def can_open(dlg):
    """Whether the dialog's Open button takes a press: after each change of
    the typed path it is off for a moment, and an Enter then does nothing."""
    return any(
        n.get_name() == "Open" and n.get_state_set().contains(State.SENSITIVE) for n in shown(dlg, Role.PUSH_BUTTON)
    )


def wait(cond, seconds=STEP_SECONDS):
    """cond()'s value once it is truthy; None after `seconds`."""
    end = time.monotonic() + seconds
    while True:
        try:
            v = cond()
        except GLib.Error:
            v = None  # a node that went away while it was read
        if v:
            return v
        if time.monotonic() >= end:
            return None
        time.sleep(0.05)


START = time.monotonic()


def note(what):
    print(f"{time.monotonic() - START:6.2f}s {what}", flush=True)


def step(what, act, cond):
    """act(), then cond(); act() again while cond() does not come."""
    for _ in range(TRIES):
        act()
        v = wait(cond)
        if v:
            note(what)
            return v
    raise Failed(f"{what}: not shown after {TRIES} tries")


def windows(title):
    """The shown windows titled `title`, as the window system has them: the
    dialog has closed when its window has gone."""
    return subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True, text=True
    ).stdout.split()


def answer(title, path):
    dlg = wait(lambda: dialog(title), 30)
    if not dlg:
        raise Failed(f"no dialog titled {title!r}")
    win = windows(title)
    if not win:
        raise Failed(f"no window titled {title!r}")
    step(
        "the dialog active",
        lambda: subprocess.run(["xdotool", "windowactivate", "--sync", win[0]], check=False),
        lambda: dlg.get_state_set().contains(State.ACTIVE),
    )
    # Out of the recent files into plain browsing: the path bar then shows
    # the home folder as the current one.
    home = os.path.basename(os.environ["HOME"].rstrip("/"))
    step(
        "the home folder",
        lambda: key("alt+Home"),
        lambda: any(
            n.get_name() == home and n.get_state_set().contains(State.CHECKED) for n in shown(dlg, Role.TOGGLE_BUTTON)
        ),
    )
    # Ctrl+L shows the location field; pressed again while it is shown and
    # focused it would hide it, so only when it is not.
    field = step("the location field", lambda: key("ctrl+l"), lambda: location_field(dlg))
    # Typed whole, or typed again over what came.
    step(
        f"{path!r} in the location field",
        lambda: (key("ctrl+a"), subprocess.run(["xdotool", "type", "--delay", "20", path], check=True)),
        lambda: text_of(field) == path,
    )
    # Enter takes the path once Open is on again: a file is opened, a folder
    # chosen. Had the chooser entered the folder instead (the field no
    # longer holds the path), Open chooses it. Sent again only while the
    # dialog stays open.
    closed = lambda: not windows(title)
    for _ in range(TRIES):
        if closed():
            break
        press = "Return" if text_of(field) == path else "alt+o"
        if not wait(lambda: can_open(dlg)):
            raise Failed("Open stayed off")
        note(f"Open on, {press}")
        key(press)
        if wait(closed):
            break
    else:
        raise Failed("the dialog stayed open")
    note("the dialog closed")


def describe(title):
    dlg = dialog(title)
    if not dlg:
        return "no dialog"
    lines = []
    for n in walk(dlg):
        if showing(n) and n.get_role() in (Role.TEXT, Role.TOGGLE_BUTTON, Role.PUSH_BUTTON):
            s = n.get_state_set()
            marks = (("F", State.FOCUSED), ("C", State.CHECKED), ("S", State.SENSITIVE))
            flags = "".join(c for c, st in marks if s.contains(st))
            extra = f" {text_of(n)!r}" if n.get_role() == Role.TEXT else ""
            lines.append(f"  {n.get_role_name()} {n.get_name()!r} [{flags}]{extra}")
    return "\n".join(lines)


def main():
    title, path = sys.argv[1], sys.argv[2]
    try:
        answer(title, path)
    except (Failed, subprocess.CalledProcessError, GLib.Error) as e:
        try:
            shows = describe(title)
        except GLib.Error as gone:
            shows = str(gone)
        print(f"{e}; the dialog shows (F focused, C checked, S sensitive):\n{shows}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
