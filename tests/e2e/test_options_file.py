"""End to end: the options file that every start reads, as a start from the
desktop's menu needs it (no options on the command line, some other working
directory); the PTT line in the window, read over the accessibility bus as
the daemon comes and goes and the transmitter is keyed; --version.
Usage: test_options_file.py MARLIVOX_BINARY"""

import os
import subprocess

import harness
import rig
from harness import check, check_equal

PTT_LINE = (120, 650, 800, 20)


def settings_file(unit, message, carrier):
    values = ["800", str(unit), message, str(carrier), "200", "1", "0",
              "vakant", "vakant", "vakant"]
    return "".join(f"MV{i:03d}    {value}\r\n" for i, value in enumerate(values, 1)).encode()


def write_options(session, text):
    """The options file of the session's user, where a start from the menu
    finds it; returns its path."""
    directory = os.path.join(session.env["HOME"], ".config", "marlivox")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "options")
    with open(path, "w") as f:
        f.write(text)
    return path


def workdir_with(session, settings):
    """A working directory of its own, away from HOME and the options file."""
    workdir = session.workdir("elsewhere")
    with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
        f.write(settings)
    return workdir


def ptt_line(keyer):
    """The PTT line's text and where it stands, or (None, None) without it."""
    for node, where in keyer.controls():
        if node["role"] == "label" and node["name"] == "PTT":
            return node["description"], where
    return None, None


def wait_ptt_line(keyer, text, timeout=30):
    harness.wait_until(lambda: ptt_line(keyer)[0] == text, timeout, f"the PTT line {text!r}",
                       interval=0.1)


def answering(port, keyed):
    if keyed:  # on the air: said in words, not by the red ground alone
        return f"SÄNDER – PTT: rigctld på 127.0.0.1:{port} svarar, sändaren är nycklad"
    return f"PTT: rigctld på 127.0.0.1:{port} svarar, sändaren är inte nycklad"


def not_answering(port):
    return f"PTT: rigctld på 127.0.0.1:{port} svarar inte, sändaren nycklas inte"


def test_version_and_help(binary):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    result = subprocess.run([binary, "--version"], capture_output=True, timeout=30, env=env)
    check_equal((result.returncode, result.stdout.decode(), result.stderr.decode()),
                (0, "marlivox 0.24\n", ""), "--version")
    out = subprocess.run([binary, "--help"], capture_output=True, timeout=30,
                         env=env).stdout.decode()
    for said in ("--version", "~/.config}/marlivox/options", "marlivox.cnf"):
        check(said in out, f"--help says {said!r}: {out!r}")


def test_a_line_in_the_file_keys_ptt_from_the_menu(binary):
    with harness.Session(binary, sound=True) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        write_options(session, f"# the rig\n\n--ptt 127.0.0.1:{port}\n--ptt-lead=30\n")
        workdir = workdir_with(session, settings_file(40, "E", 1500))
        keyer = session.start_keyer(workdir)  # no options, as the menu starts it
        wait_ptt_line(keyer, answering(port, keyed=False))
        check_equal(ptt_line(keyer)[1], PTT_LINE, "where the PTT line stands")
        keyer.click_button("Test")
        wait_ptt_line(keyer, answering(port, keyed=True))  # during the carrier
        harness.wait_until(lambda: keyer.read_text(8) == "Klart", 60, "the Test's end",
                           interval=0.2)
        harness.wait_until(lambda: len(rig_log.intervals()) == 1 and rig_log.state() == 0, 30,
                           "PTT on and off around the Test")
        wait_ptt_line(keyer, answering(port, keyed=False))
        check_equal(keyer.stderr(), "", "standard error")

        # The command line wins over the file.
        other = rig.free_port()
        keyer.stop()
        keyer = session.start_keyer(workdir, options=["--ptt", f"127.0.0.1:{other}"])
        wait_ptt_line(keyer, not_answering(other))


def test_a_bad_line_is_shown_and_nothing_of_the_file_keys(binary):
    # A value the parser refuses, a NUL byte that would cut a value short, and
    # an output that the sound server does not have: each a box before the
    # window, from the menu as from a terminal, and the file not used at all.
    cases = [("--ptt-lead lots\n", "line 2: --ptt-lead needs whole milliseconds"),
             ("--ptt-lead 100\0junk\n", "line 2: holds a NUL byte"),
             ("--output no-such-sink\n", "line 2: there is no sound output 'no-such-sink'")]
    for second_line, said in cases:
        with harness.Session(binary, sound=True) as session:
            port = rig.free_port()
            rig_log = rig.start_rigctld(session, port)
            path = write_options(session, f"--ptt 127.0.0.1:{port}\n" + second_line)
            workdir = workdir_with(session, settings_file(40, "E", 0))
            keyer = session.start_keyer(workdir, wait_window=False)
            title, text = keyer.message_box("Options file")
            where = f"{path}, {said}"
            check(where in text and "no PTT is keyed" in text, f"the box says {text!r}")
            check(where in keyer.stderr(), f"standard error says {keyer.stderr()!r}")
            check(not any(t.startswith(harness.TITLE_PREFIX) for _, t in keyer.windows()),
                  "the box comes before the window")
            box = keyer.wait_box("Options file")  # OK, before any main window
            session.xdotool("windowfocus", "--sync", str(box))
            session.ping(box)
            session.xdotool("key", "Return")
            keyer.wait_window()
            check_equal(ptt_line(keyer), (None, None), "the PTT line without PTT")
            keyer.click_button("Test")
            harness.wait_until(lambda: keyer.read_text(8) == "Klart", 60, "the Test's end",
                               interval=0.2)
            check_equal(rig_log.intervals(), [], "times PTT was on")
            check_equal(rig.ask(port, "t"), "0", "the rig's PTT")
            keyer.click_button("Avsluta")
            check_equal(keyer.wait_exit(), 0, "exit code after Avsluta")


def test_the_ptt_line_follows_the_daemon(binary):
    with harness.Session(binary) as session:
        port = rig.free_port()
        write_options(session, f"--ptt 127.0.0.1:{port}\n")
        keyer = session.start_keyer(workdir_with(session, settings_file(40, "E", 0)))
        wait_ptt_line(keyer, not_answering(port))
        rig.start_rigctld(session, port)
        wait_ptt_line(keyer, answering(port, keyed=False))
        daemon = next(p for name, p in session.processes if name == "rigctld")
        daemon.terminate()
        daemon.wait(timeout=10)
        wait_ptt_line(keyer, not_answering(port))


if __name__ == "__main__":
    harness.main([test_version_and_help, test_a_line_in_the_file_keys_ptt_from_the_menu,
                  test_a_bad_line_is_shown_and_nothing_of_the_file_keys,
                  test_the_ptt_line_follows_the_daemon])
