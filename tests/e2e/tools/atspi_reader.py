"""Reads what a program exports to the accessibility bus (AT-SPI), for the
end-to-end harness, which cannot import the bindings itself (it runs on the
standard library only, and a test process meets one accessibility bus per
session).

Run by the harness with the session's environment (AT_SPI_BUS_ADDRESS names
the session's bus) under the system's Python, which has the AT-SPI bindings
(gir1.2-atspi-2.0 through python3-gi). It
answers one request per line on standard input with one JSON line on standard
output:

  tree PID   the top-level windows of process PID, each a node
             {"role", "name", "description", "text", "extents", "children"};
             "text" is the Text interface's whole text (null without one),
             "extents" is [x, y, width, height] on the screen (null
             without them). [] while the process is not on the bus.

Nothing is cached: every request walks the tree anew, because the keyer
replaces a display's label each time its text changes.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_DEPTH = 8


def node(accessible, depth):
    accessible.clear_cache()
    interfaces = accessible.get_interfaces()
    text = None
    if "Text" in interfaces:
        text = Atspi.Text.get_text(accessible, 0, -1)
    extents = None
    if "Component" in interfaces:
        r = Atspi.Component.get_extents(accessible, Atspi.CoordType.WINDOW)
        extents = [r.x, r.y, r.width, r.height]
    children = []
    if depth < MAX_DEPTH:
        for i in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(i)
            if child is not None:
                children.append(node(child, depth + 1))
    return {
        "role": accessible.get_role_name(),
        "name": accessible.get_name(),
        "description": accessible.get_description(),
        "text": text,
        "extents": extents,
        "children": children,
    }


def tree(pid):
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:
            continue
        app.set_cache_mask(Atspi.Cache.NONE)
        app.clear_cache()
        return [node(app.get_child_at_index(k), 1) for k in range(app.get_child_count())
                if app.get_child_at_index(k) is not None]
    return []


def main():
    Atspi.init()
    for line in sys.stdin:
        words = line.split()
        try:
            if len(words) == 2 and words[0] == "tree":
                answer = tree(int(words[1]))
            else:
                answer = {"error": f"unknown request {line.strip()!r}"}
        except Exception as e:  # the keyer may end or replace a label meanwhile
            answer = {"error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(answer, ensure_ascii=False) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
