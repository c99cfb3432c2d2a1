"""The end-to-end harness: the real keyer binary on a private Xvfb, optionally
with a private PulseAudio server whose null sink is recorded, driven with
xdotool and read back through the accessibility bus (AT-SPI), window titles and
screenshots.

It lives in parts, one per concern, and this module gathers their names, so
that a test script needs `import harness` alone:

- basics.py: HarnessError, log, wait_until, check, check_equal, xping_path
- layout.py: where the controls stand (FIELDS, BUTTONS, DISPLAYS, ...)
- session.py: Session (the private servers and every process, ended by their
  ids when the test is over), Keyer (one keyer process), main (the runner)
- xdriver.py: the keyer driven through the X server (xdotool, tools/xping,
  screenshots)
- accessible.py: the keyer's texts, exactly, from the accessibility bus
- audio.py: the captured sound: tones, the Morse decoder, the timed recorder

Assigning a name here (harness.log = ...) assigns it in the parts too, where
the harness itself looks it up.
"""

import sys
import types

import accessible
import audio
import basics
import layout
import session
import xdriver
from accessible import BUS_CONFIG, REGISTRYD, SYSTEM_PYTHON, label_text, overlap, walk  # noqa: F401
from basics import (DEFAULT_TIMEOUT, HarnessError, check, check_equal, log,  # noqa: F401
                    wait_until, xping_path)
from layout import (BUTTON_NUMBERS, BUTTONS, COUNT_VIEW, DISPLAYS, FIELDS,  # noqa: F401
                    SENT_TEXT_VIEW, STATIC_LABELS, STATUS_VIEW, TITLE_PREFIX)
from session import Keyer, Session, main  # noqa: F401

_PARTS = (basics, layout, accessible, xdriver, session, audio)


class _Gathered(types.ModuleType):
    """Setting a name sets it in every part that holds the same object under
    that name: as when all this was one module."""

    def __setattr__(self, name, value):
        if not isinstance(value, types.ModuleType) and hasattr(self, name):
            current = getattr(self, name)
            for part in _PARTS:
                if getattr(part, name, None) is current:
                    setattr(part, name, value)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Gathered
