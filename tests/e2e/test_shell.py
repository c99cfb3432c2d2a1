"""End to end: the keyer's start, its endings and its window, on the real
binary under a private Xvfb. Usage: test_shell.py MARLIVOX_BINARY"""

import os

import harness
from harness import check, check_equal


# What the window shows at start, by control number, exactly as a screen
# reader gets it: the banner, the hints and the captions (one with its
# trailing space), the empty displays and the buttons.
TEXTS_AT_START = {
    9: "MARLIVOX by VALMERA",
    14: "Fyll i alla fält med relevant information!",
    15: "Avbryt ej färdig utsändning med Escape!",
    16: "Ton i Hertz",
    18: "Teckenlängd i mS",
    20: "Text du vill sända",
    11: "Aktuell text som sänds just nu",
    22: "Ev. bärvåg i mS före texten",
    24: "Pause i mS mellan bärvåg och text",
    26: "Pause i mS mellan sändningarna",
    28: "Antal utsändningar du vill köra",
    12: "Antal körda utsändningar ",
    10: "",
    13: "",
    8: "",
    36: "Spara",
    37: "Test",
    38: "Kör",
    39: "Avsluta",
}


def test_texts_at_start_read_exactly(binary):
    with harness.Session(binary) as session:
        keyer = session.start_keyer(session.workdir())
        shown = {number: keyer.read_text(number) for number in TEXTS_AT_START}
        check_equal(shown, TEXTS_AT_START, "the window's texts")
        keyer.click_button("Avsluta")
        check_equal(keyer.wait_exit(), 0, "exit code after Avsluta")


def test_escape_with_focus_ends_with_code_0(binary):
    with harness.Session(binary) as session:
        workdir = session.workdir()
        keyer = session.start_keyer(workdir)
        settings = open(os.path.join(workdir, "marlivox.cnf"), "rb").read()
        keyer.set_field(17, "1234")  # an edit that Escape must not save
        keyer.press_escape()
        check_equal(keyer.wait_exit(), 0, "exit code after Escape")
        check_equal(open(os.path.join(workdir, "marlivox.cnf"), "rb").read(), settings,
                    "settings file after Escape")


def test_escape_with_another_window_in_front_does_nothing(binary):
    with harness.Session(binary) as session:
        keyer = session.start_keyer(session.workdir())
        other = session.open_other_window()
        keyer.focus(other)
        check_equal(session.focused_window(), other, "focused window")
        keyer.key_down("Escape")
        keyer.sync()
        keyer.key_up("Escape")
        keyer.sync()
        check(keyer.running(), "the keyer ended on an Escape meant for another window")
        check(keyer.ping_ok(), "the keyer stopped answering after Escape elsewhere")
        # Back in front, Escape does end it: the key was ignored above only
        # because another window had the focus.
        keyer.focus()
        keyer.press_escape()
        check_equal(keyer.wait_exit(), 0, "exit code after Escape in front")


def test_close_request_leaves_the_window_open(binary):
    with harness.Session(binary) as session:
        keyer = session.start_keyer(session.workdir())
        keyer.request_close()
        keyer.sync()
        check(keyer.running(), "the keyer ended on the window manager's close request")
        check(any(wid == keyer.window for wid, _ in keyer.windows()),
              "the main window is gone after the close request")
        keyer.click_button("Avsluta")
        check_equal(keyer.wait_exit(), 0, "exit code after Avsluta")


def test_avsluta_closes_the_window_and_exits_with_code_0(binary):
    with harness.Session(binary) as session:
        keyer = session.start_keyer(session.workdir())
        keyer.click_button("Avsluta")
        check_equal(keyer.wait_exit(), 0, "exit code after Avsluta")
        check_equal(session.list_windows(keyer.pid), [], "windows left after Avsluta")


def test_window_at_start_for_the_docs(binary):
    """The window's size and title, and the screenshot of it at start for the
    docs: written to MARLIVOX_DOCS_DIR (the build directory's docs/ under
    ctest), never into the sources. docs/window.png is that picture, copied
    there by hand when the window changes."""
    with harness.Session(binary) as session:
        keyer = session.start_keyer(session.workdir())
        # With the focus on another window no text cursor blinks in the
        # picture, so every run takes the same one. The window shows itself
        # inactive a moment after losing the focus: then the frame of field
        # 17, which had the keyboard focus, looks like that of field 19.
        keyer.focus(session.open_other_window())
        harness.wait_until(lambda: len(set(keyer.pixels([(320, 290), (320, 320)]))) == 1,
                           harness.DEFAULT_TIMEOUT, "the window to show itself inactive",
                           interval=0.1)
        shot = keyer.screenshot(os.path.join(session.tmp, "window.png"))
        size = session.run(["identify", "-format", "%wx%h", shot]).stdout.decode().strip()
        check_equal(size, "1280x800", "the window's client size")
        titles = [title for wid, title in keyer.windows() if wid == keyer.window]
        check_equal(titles, ["MARLIVOX ver. 024" + " " * 90], "the window's title")
        docs = os.environ.get("MARLIVOX_DOCS_DIR")
        if docs:
            os.makedirs(docs, exist_ok=True)
            session.run(["convert", shot, "-strip", os.path.join(docs, "window.png")])
        keyer.click_button("Avsluta")
        check_equal(keyer.wait_exit(), 0, "exit code after Avsluta")


if __name__ == "__main__":
    harness.main([
        test_texts_at_start_read_exactly,
        test_escape_with_focus_ends_with_code_0,
        test_escape_with_another_window_in_front_does_nothing,
        test_close_request_leaves_the_window_open,
        test_avsluta_closes_the_window_and_exits_with_code_0,
        test_window_at_start_for_the_docs,
    ])
