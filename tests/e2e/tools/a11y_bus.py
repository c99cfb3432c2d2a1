"""Tells the programs on a private D-Bus session bus where the accessibility
bus is, as at-spi-bus-launcher does in a desktop session: it owns the name
org.a11y.Bus and answers GetAddress, and reports accessibility as enabled.

The launcher itself is not used because the bus it starts admits only its own
user and root, while one end-to-end test runs the keyer as another user; the
harness starts the accessibility bus with a policy that admits everyone.

Usage (system Python with python3-gi): a11y_bus.py ACCESSIBILITY_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS names the session bus. Prints "ready" once the name
is owned, then serves until it is ended.
"""

import sys

from gi.repository import Gio, GLib

INTERFACES = """
<node>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.a11y.Status">
    <property name="IsEnabled" type="b" access="read"/>
    <property name="ScreenReaderEnabled" type="b" access="read"/>
  </interface>
</node>
"""


def main():
    address = sys.argv[1]
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)

    def call(connection, sender, path, interface, method, params, invocation):
        invocation.return_value(GLib.Variant("(s)", (address,)))

    def get(connection, sender, path, interface, prop):
        return GLib.Variant("b", True)

    def acquired(connection, name):
        print("ready", flush=True)

    def lost(connection, name):
        print(f"a11y_bus.py: could not own {name}", file=sys.stderr, flush=True)
        loop.quit()

    def registered(connection, name):
        for interface in node.interfaces:
            connection.register_object("/org/a11y/bus", interface, call, get, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.a11y.Bus", Gio.BusNameOwnerFlags.NONE,
                     registered, acquired, lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
