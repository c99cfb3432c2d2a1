"""The keyer's texts as a screen reader gets them: a private D-Bus session bus
and accessibility bus for each session, the registry of accessible programs,
and the keyer's accessible tree read through tools/atspi_reader.py.

Texts are read exactly, character for character, from what the keyer exports
to the accessibility bus: the labels (captions, hints, the banner and the
three displays: status, sent text and count), the input fields' texts, the
buttons, and the message boxes' titles and texts. Every read walks the
keyer's tree anew, since each change of a display replaces its label.

Mixed into the harness's Keyer (AccessibleKeyer) and Session
(AccessibleSession): the keyer's `session`, `pid` and `running`, and the
session's `env`, `tmp`, `mkdir`, `run` and `_spawn` come from there
(session.py). Python 3 standard library only; the tools under tools/ run
under the system's Python, which has the AT-SPI bindings.
"""

import json
import os
import subprocess

from basics import DEFAULT_TIMEOUT, HarnessError, wait_until
from layout import BUTTON_NUMBERS, BUTTONS, DISPLAYS, FIELDS, STATIC_LABELS, TITLE_PREFIX

# The accessibility tools run under the system's Python, which has the AT-SPI
# bindings (gir1.2-atspi-2.0, python3-gi) whatever python3 is first on PATH.
SYSTEM_PYTHON = "/usr/bin/python3"
REGISTRYD = "/usr/libexec/at-spi2-registryd"

# A private D-Bus bus that admits every user over its socket. The accessibility
# reader sends the calls for a whole level of the tree at once: more than the
# default limit of pending replies.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="reply_timeout">300000</limit>
</busconfig>
"""


class AccessibleKeyer:
    """One keyer's main window and message boxes, read from the
    accessibility bus."""

    def read_field(self, number):
        """The whole text of an input field, exactly, from the accessibility
        bus; the keyboard focus stays where it was."""
        return self.read_text(number)

    def box_lines(self, wid):
        """The lines of text a message box shows (its message, not its title
        or button), exactly, from the accessibility bus."""
        titles = [t for w, t in self.windows() if w == wid]
        if not titles:
            raise HarnessError(f"no window {wid} of the keyer")
        _, text = self.message_box(titles[0])
        return [line for line in text.splitlines() if line.strip()]

    def message_box(self, title=None, timeout=DEFAULT_TIMEOUT):
        """The (title, text) of the keyer's message box (the one with this
        title, if given), exactly as exported to the accessibility bus; waits
        for it to appear there."""
        def find():
            if not self.running():
                raise HarnessError("the keyer ended while a message box was awaited")
            for window in self.session.accessible_windows(self.pid):
                if window["name"].startswith(TITLE_PREFIX):
                    continue
                if title is not None and window["name"] != title:
                    continue
                # The box's icon is an empty label of no size; its message
                # is the label shown.
                texts = [n["name"] for n in walk(window)
                         if n["role"] == "label" and n["extents"] and n["extents"][2] > 0]
                if texts or window["role"] in ("alert", "alert message", "dialog"):
                    return window["name"], "\n".join(texts)
            return None
        what = "a message box" if title is None else f"the message box {title!r}"
        return wait_until(find, timeout, f"{what} on the accessibility bus")

    def controls(self, timeout=DEFAULT_TIMEOUT):
        """Every control of the main window as read now from the accessibility
        bus: (node, client region) pairs in the window's order, newest last.
        Waits for the window to be exported (just after it appears)."""
        def find():
            if not self.running():
                raise HarnessError("the keyer ended before its window was read")
            for window in self.session.accessible_windows(self.pid):
                if window["name"].startswith(TITLE_PREFIX) and window["extents"]:
                    return window
            return None
        window = wait_until(find, timeout, "the main window on the accessibility bus")
        ox, oy = window["extents"][:2]
        return [(n, (n["extents"][0] - ox, n["extents"][1] - oy) + tuple(n["extents"][2:]))
                for n in walk(window) if n is not window and n["extents"]]

    def read_label(self, region, digits=False):
        """The exact text of the label that covers most of a client region
        (x, y, w, h) of the main window; the newest one if several cover as
        much (a display's new label stands over the old for a moment); ""
        where no label is.
        With `digits`, the number it shows without the space the count view
        puts before it (" 3" gives "3")."""
        best, best_area = None, 0
        for node, where in self.controls():
            if node["role"] != "label":
                continue
            area = overlap(where, region)
            if area and area >= best_area:
                best, best_area = (node, where), area
        if best is None:
            return ""  # nothing shown there (the status stands in another row)
        text = label_text(*best)
        return text.strip() if digits else text

    def read_text(self, number):
        """The exact text of control `number`: a label's (caption, hint,
        banner, display), an input field's or a button's."""
        controls = self.controls()
        if number in DISPLAYS:
            purpose, region = DISPLAYS[number]
            found = [(overlap(where, region), i, node) for i, (node, where) in enumerate(controls)
                     if node["role"] == "label" and node["name"] == purpose
                     and where not in STATIC_LABELS.values()]
            if found:
                return max(found, key=lambda f: (f[0], f[1]))[2]["description"]
        elif number in STATIC_LABELS:
            for node, where in controls:
                if node["role"] == "label" and where == STATIC_LABELS[number]:
                    return node["name"]
        elif number in FIELDS:
            for node, where in controls:
                if node["role"] == "text" and where == FIELDS[number]:
                    return node["text"]
        elif number in BUTTON_NUMBERS:
            for node, where in controls:
                if node["role"] == "push button" and where == BUTTONS[BUTTON_NUMBERS[number]]:
                    return node["name"]
        else:
            raise HarnessError(f"no control number {number} is known here")
        raise HarnessError(f"control {number} is not on the accessibility bus")


class AccessibleSession:
    """The session's buses and the reader of the accessible tree."""

    def _start_accessibility(self):
        """A private session bus and accessibility bus, both open to every
        user (the keyer may run as another one), the registry of accessible
        programs on the latter, and the service that tells the keyer's
        toolkit on the session bus where the accessibility bus is. The toolkit
        exports its tree once it finds that service; always, not only while a
        screen reader says it listens."""
        d = self.mkdir("dbus")
        buses = {}
        for kind in ("session", "accessibility"):
            address = "unix:path=" + os.path.join(d, kind)
            config = os.path.join(d, kind + ".conf")
            with open(config, "w") as f:
                f.write(BUS_CONFIG.format(kind=kind, address=address))
            log_file = open(os.path.join(self.tmp, f"dbus-{kind}.log"), "wb")
            self._spawn(f"dbus-daemon ({kind})",
                        ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
                        stdout=log_file, stderr=log_file)
            log_file.close()
            socket = address.split("=", 1)[1]
            wait_until(lambda: os.path.exists(socket), DEFAULT_TIMEOUT, f"the {kind} bus")
            buses[kind] = address
        self.a11y_address = buses["accessibility"]
        self.env["DBUS_SESSION_BUS_ADDRESS"] = buses["session"]
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools")
        a11y_env = dict(self.env, AT_SPI_BUS_ADDRESS=self.a11y_address)
        log_file = open(os.path.join(self.tmp, "a11y.log"), "wb")
        self._spawn("at-spi2-registryd", [REGISTRYD], env=a11y_env, stdout=log_file,
                    stderr=log_file)

        def registry_up():
            result = self.run(["dbus-send", f"--bus={self.a11y_address}", "--print-reply",
                               "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.NameHasOwner",
                               "string:org.a11y.atspi.Registry"], check=False)
            return b"boolean true" in result.stdout
        wait_until(registry_up, DEFAULT_TIMEOUT, "the accessibility registry", interval=0.1)
        service = self._spawn("a11y_bus.py", [SYSTEM_PYTHON, os.path.join(tools, "a11y_bus.py"),
                                              self.a11y_address],
                              env=a11y_env, stdout=subprocess.PIPE, stderr=log_file)
        log_file.close()
        if service.stdout.readline().strip() != b"ready":
            raise HarnessError("the accessibility bus service did not start; see a11y.log")
        log_file = open(os.path.join(self.tmp, "atspi-reader.log"), "wb")
        self.reader = self._spawn("atspi_reader.py",
                                  [SYSTEM_PYTHON, os.path.join(tools, "atspi_reader.py")],
                                  env=a11y_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=log_file)
        log_file.close()

    def accessible_windows(self, pid):
        """The top-level windows that process `pid` exports to the
        accessibility bus, read now: a list of nodes (dicts with "role",
        "name", "description", "text", "extents" and "children")."""
        if self.reader is None:
            raise HarnessError("this session has no accessibility bus")
        errors = []

        def read():
            self.reader.stdin.write(f"tree {pid}\n".encode())
            self.reader.stdin.flush()
            line = self.reader.stdout.readline()
            if not line:
                raise HarnessError("the accessibility reader ended; see atspi-reader.log")
            answer = json.loads(line)
            if isinstance(answer, dict):
                # A label replaced while the tree was walked: walk it again.
                errors.append(answer["error"])
                return None
            return (answer,)  # true also when the process is not on the bus yet
        try:
            return wait_until(read, DEFAULT_TIMEOUT, "a whole read of the accessible tree")[0]
        except HarnessError as e:
            if not errors:
                raise
            raise HarnessError(f"reading the accessibility bus: {errors[-1]}") from e

    def read_text(self, number):
        """The exact text of control `number` of the keyer started last."""
        return self.keyers[-1].read_text(number)

    def message_box(self, title=None):
        """The (title, text) of the message box of the keyer started last."""
        return self.keyers[-1].message_box(title)


def walk(node):
    """A node of the accessible tree and all below it, in tree order."""
    yield node
    for child in node["children"]:
        yield from walk(child)


def overlap(a, b):
    """The area two regions (x, y, width, height) share."""
    w = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
    h = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
    return max(w, 0) * max(h, 0)


def label_text(node, region):
    """The text a label shows: a caption's or hint's is its name; a display's
    is its description, its name being its purpose."""
    purposes = [purpose for purpose, _ in DISPLAYS.values()]
    if region not in STATIC_LABELS.values() and node["name"] in purposes:
        return node["description"]
    return node["name"]
