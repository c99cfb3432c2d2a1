"""The keyer driven through the X server: xdotool for the pointer and the
keyboard, tools/xping for the windows (listing them, ping round trips, the
close request, the focus, the clipboard, a window of our own), ImageMagick for
screenshots and colours.

Mixed into the harness's Keyer (XKeyer) and Session (XSession): the keyer's
`session`, `window`, `pid` and `running`, and the session's `env`, `tmp`,
`run` and `_spawn` come from there (session.py). Python 3 standard library
only.
"""

import os
import subprocess

from basics import DEFAULT_TIMEOUT, HarnessError, wait_until, xping_path
from layout import BUTTONS, FIELDS, TITLE_PREFIX


class XKeyer:
    """One keyer's windows as the X server has them, and the input sent to
    them."""

    def windows(self):
        """The keyer's viewable top-level windows as (id, title) pairs."""
        return self.session.list_windows(self.pid)

    def wait_window(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the main window, gives it the focus and waits until the
        keyer has handled everything up to now."""
        def find():
            if not self.running():
                raise HarnessError(f"the keyer ended (code {self.process.returncode}) "
                                   f"before showing its window; stderr: {self.stderr()!r}")
            for wid, title in self.windows():
                if title.startswith(TITLE_PREFIX):
                    return wid
            return None
        self.window = wait_until(find, timeout, "the keyer's main window")
        self.focus()
        return self.window

    def focus(self, wid=None):
        self.session.xdotool("windowfocus", "--sync", str(wid or self.window))
        self.sync()

    def sync(self, wid=None, timeout=DEFAULT_TIMEOUT):
        """Two _NET_WM_PING round trips: when the second reply comes, the
        keyer has handled every event sent to it before the first ping, and
        whatever those events posted in turn."""
        for _ in range(2):
            self.session.ping(wid or self.window, timeout)

    def ping_ok(self, timeout=10.0):
        """True when the window answers a ping within `timeout`."""
        return self.session.ping(self.window, timeout, check=False)

    def request_close(self):
        """The window manager's close request: WM_DELETE_WINDOW."""
        self.session.run([xping_path(), "close", str(self.window)])

    def click(self, x, y, wid=None):
        """A left click at client coordinates (x, y) of the window."""
        self.session.xdotool("mousemove", "--window", str(wid or self.window),
                             str(x), str(y), "click", "1")

    def click_button(self, name):
        x, y, w, h = BUTTONS[name]
        self.click(x + w // 2, y + h // 2)

    def key(self, *keys):
        self.session.xdotool("key", "--clearmodifiers", *keys)

    def key_down(self, key):
        self.session.xdotool("keydown", key)

    def key_up(self, key):
        self.session.xdotool("keyup", key)

    def type_text(self, text):
        self.session.xdotool("type", "--delay", "20", text)

    def press_escape(self):
        """Escape down and up as two separate, synchronised events: the keyer
        looks at the physical key state at each wake-up, so it must see the key
        held at one wake-up and released at a later one."""
        self.key_down("Escape")
        self.sync()
        self.key_up("Escape")

    def set_field(self, number, text):
        x, y, w, h = FIELDS[number]
        self.click(x + min(w, 50) // 2, y + h // 2)
        self.key("ctrl+a")
        self.key("BackSpace")
        if text:
            self.type_text(text)
        self.sync()

    def wait_box(self, title, timeout=DEFAULT_TIMEOUT):
        """Waits for a message box with this title; returns its window id."""
        def find():
            if not self.running():
                raise HarnessError("the keyer ended while a message box was awaited")
            for wid, t in self.windows():
                if t == title:
                    return wid
            return None
        return wait_until(find, timeout, f"the message box {title!r}")

    def dismiss_box(self, wid):
        self.focus(wid)
        self.key("Return")
        wait_until(lambda: all(w != wid for w, _ in self.windows()), DEFAULT_TIMEOUT,
                   "the message box to close")
        self.focus()

    def screenshot(self, path, region=None):
        """A PNG of the window, or of a client region (x, y, w, h) of it."""
        self.session.run(["import", "-window", str(self.window), path])
        if region is not None:
            x, y, w, h = region
            self.session.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", path])
        return path

    def watch(self, regions):
        """Starts looking at client regions [(x, y, w, h), ...] of the window
        every millisecond (tools/xping watch); `stop()` on what it returns
        gives [(monotonic ns, region index), ...]: each region when first
        seen and at every change of its pixels."""
        return RegionWatch(self.session, self.window, regions)

    def pixels(self, points):
        """The colours at client points [(x, y), ...] of one screenshot, as
        ImageMagick names them (e.g. "srgb(171,171,171)")."""
        shot = os.path.join(self.session.tmp, "pixels.png")
        self.session.run(["import", "-window", str(self.window), shot])
        spec = "\n".join(f"%[pixel:p{{{x},{y}}}]" for x, y in points)
        out = self.session.run(["convert", shot, "-format", spec, "info:"]).stdout
        return out.decode().split("\n")


class RegionWatch:
    """tools/xping watch over regions of a window, until stopped."""

    def __init__(self, session, window, regions):
        areas = [f"{x},{y},{w},{h}" for x, y, w, h in regions]
        self.process = session._spawn("xping watch", [xping_path(), "watch", str(window), *areas],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.first = self.process.stdout.readline()  # it looks at the regions from here on
        if not self.first:
            raise HarnessError("xping watch ended before it looked at the window")

    def stop(self):
        """Ends the watch; the changes it saw, as [(ns, index), ...]. The
        spells in which changes may have been seen as one (the watch was not
        run, or the X server did not answer) are left in `blind`, as
        [(from ns, to ns), ...]."""
        out, _ = self.process.communicate(timeout=DEFAULT_TIMEOUT)
        changes = []
        self.blind = []
        for line in (self.first + out).decode().splitlines():
            ns, index, last = line.split()
            if index == "blind":
                self.blind.append((int(last), int(ns)))
            else:
                changes.append((int(ns), int(index)))
        return changes


class XSession:
    """The session's own X clients: xdotool and tools/xping."""

    def xdotool(self, *args):
        return self.run(["xdotool", *args])

    def ping(self, wid, timeout=DEFAULT_TIMEOUT, check=True):
        result = self.run([xping_path(), "ping", str(wid), str(int(timeout * 1000))],
                          timeout=timeout + 30, check=False)
        if result.returncode == 0:
            return True
        if check:
            raise HarnessError(f"window {wid} did not answer a ping within {timeout:.0f} s")
        return False

    def list_windows(self, pid):
        out = self.run([xping_path(), "list", str(pid)]).stdout.decode("utf-8", "replace")
        windows = []
        for line in out.splitlines():
            wid, _, title = line.partition("\t")
            windows.append((int(wid), title))
        return windows

    def focused_window(self):
        return int(self.run([xping_path(), "focus"]).stdout.decode().strip())

    def clear_clipboard(self):
        self.run([xping_path(), "clear-clipboard"])

    def read_clipboard(self):
        """The clipboard's text, or "" when nobody holds it."""
        result = self.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"],
                          check=False)
        if result.returncode != 0:
            return ""
        return result.stdout.decode("utf-8", "replace")

    def open_other_window(self, title="other"):
        """A window of our own, mapped; returns its id. It stays until the
        session ends."""
        process = self._spawn("xping window", [xping_path(), "window", title],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = process.stdout.readline()
        if not line:
            raise HarnessError("could not open a window of our own")
        return int(line.decode().strip())
