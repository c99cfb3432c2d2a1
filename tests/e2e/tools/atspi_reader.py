"""Reads what a program exports to the accessibility bus (AT-SPI), for the
end-to-end harness, which cannot import the bindings itself (it runs on the
standard library only, and a test process meets one accessibility bus per
session).

Run by the harness with the session's environment (AT_SPI_BUS_ADDRESS names
the session's accessibility bus) under the system's Python, which has Gio
(python3-gi). It answers one request per line on standard input with one JSON
line on standard output:

  tree PID   the top-level windows of process PID, each a node
             {"role", "name", "description", "text", "extents", "children"};
             "text" is the Text interface's whole text (null without one),
             "extents" is [x, y, width, height] on the screen (null without
             them). [] while the process is not on the bus.
             {"error": ...} when an object went away during the read (a
             display's label replaced): the caller reads again.

The AT-SPI D-Bus interfaces are called directly, not through libatspi: no
client-side cache can hand out an old label's text, and the calls for all
objects of one level of the tree go out together. While the keyer keys it
serves its window only between elements, so one call after the other would
take a whole element each; a level at a time, a read takes a few elements.
"""

import json
import os
import sys

from gi.repository import Gio, GLib

REGISTRY = ("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
ACCESSIBLE = "org.a11y.atspi.Accessible"
SCREEN = 0  # ATSPI_COORD_TYPE_SCREEN
TIMEOUT_MS = 30000


class Batch:
    """D-Bus calls sent together; run() waits for every answer."""

    def __init__(self, bus):
        self.bus = bus
        self.loop = GLib.MainLoop()
        self.pending = 0

    def call(self, ref, interface, method, args, reply_type, done):
        """Calls `method`; done(value or None on error) gets the answer."""
        name, path = ref

        def answered(connection, result):
            try:
                value = connection.call_finish(result).unpack()
            except GLib.Error:
                value = None
            done(value)
            self.pending -= 1
            if self.pending == 0:
                self.loop.quit()

        self.pending += 1
        self.bus.call(name, path, interface, method, args,
                      GLib.VariantType(reply_type) if reply_type else None,
                      Gio.DBusCallFlags.NONE, TIMEOUT_MS, None, answered)

    def run(self):
        if self.pending:
            self.loop.run()


class Vanished(Exception):
    pass


def fill(bus, nodes):
    """Reads each node's details and children, a level of the tree per batch
    of calls, down to the leaves. `nodes` are (ref, node dict) pairs."""
    while nodes:
        batch = Batch(bus)
        children_of = []
        gone = []
        for ref, node in nodes:
            def prop(key, value, node=node, ref=ref):
                if value is None:
                    gone.append(ref)
                else:
                    node[key] = value[0]

            def role(value, node=node, ref=ref):
                if value is None:
                    gone.append(ref)
                else:
                    node["role"] = value[0]

            def extents(value, node=node):
                node["extents"] = list(value[0]) if value else None

            def text(value, node=node):
                node["text"] = value[0] if value else None

            def children(value, node=node, ref=ref):
                if value is None:
                    gone.append(ref)
                else:
                    children_of.append((node, [tuple(r) for r in value[0]]))

            for key, prop_name in (("name", "Name"), ("description", "Description")):
                batch.call(ref, "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", (ACCESSIBLE, prop_name)), "(v)",
                           lambda value, key=key, prop=prop: prop(key, value))
            batch.call(ref, ACCESSIBLE, "GetRoleName", None, "(s)", role)
            batch.call(ref, "org.a11y.atspi.Component", "GetExtents",
                       GLib.Variant("(u)", (SCREEN,)), "((iiii))", extents)
            batch.call(ref, "org.a11y.atspi.Text", "GetText",
                       GLib.Variant("(ii)", (0, -1)), "(s)", text)
            batch.call(ref, ACCESSIBLE, "GetChildren", None, "(a(so))", children)
        batch.run()
        if gone:
            raise Vanished(f"object {gone[0][1]} went away during the read")
        nodes = []
        for node, refs in children_of:
            for ref in refs:
                child = {"children": []}
                node["children"].append(child)
                nodes.append((ref, child))


def tree(bus, pid):
    batch = Batch(bus)
    apps = []
    batch.call(REGISTRY, ACCESSIBLE, "GetChildren", None, "(a(so))",
               lambda value: apps.extend(tuple(r) for r in (value[0] if value else [])))
    batch.run()
    pids = {}
    batch = Batch(bus)
    for ref in apps:
        batch.call(("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", GLib.Variant("(s)", (ref[0],)), "(u)",
                   lambda value, ref=ref: pids.__setitem__(ref, value[0] if value else None))
    batch.run()
    for ref in apps:
        if pids.get(ref) != pid:
            continue
        windows = []
        batch = Batch(bus)
        batch.call(ref, ACCESSIBLE, "GetChildren", None, "(a(so))",
                   lambda value: windows.extend(tuple(r) for r in (value[0] if value else [])))
        batch.run()
        nodes = [(r, {"children": []}) for r in windows]
        fill(bus, nodes)
        return [node for _, node in nodes]
    return []


def main():
    bus = Gio.DBusConnection.new_for_address_sync(
        os.environ["AT_SPI_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    for line in sys.stdin:
        words = line.split()
        try:
            if len(words) == 2 and words[0] == "tree":
                answer = tree(bus, int(words[1]))
            else:
                answer = {"error": f"unknown request {line.strip()!r}"}
        except Vanished as e:
            answer = {"error": str(e)}
        sys.stdout.write(json.dumps(answer, ensure_ascii=False) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
