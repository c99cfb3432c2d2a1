"""End to end: the key line and the PTT line on a serial port. The real keyer
keys a pseudo-terminal's DTR and RTS, its modem-line calls answered and
logged by our recorder (serial_line.py); the log is read for the rhythm of the
key, the PTT line around it, the lines lowered right after the opening, and
both lines down after every ending and at the time-out.
Usage: test_key_line.py MARLIVOX_BINARY"""

import fcntl
import os
import shutil
import signal
import subprocess
import time

import harness
import rig
import serial_line
from harness import check, check_equal
from test_ptt import settings_file, wait_status, workdir_with

UNIT_MS = 40
# A line's edge may come this late on a busy machine without real-time
# priority; the benchmark measures how close they come.
EDGE_SLACK_MS = 10
# Both lines must be down this soon after the keyer was killed.
RELEASE_LIMIT_MS = 500


def keyer_on_port(session, port, message, carrier=0, options=(), repeat_pause=500, count=1,
                  new_session=False):
    workdir = workdir_with(session, settings_file(800, UNIT_MS, message, carrier, repeat_pause,
                                                  count))
    return session.start_keyer(workdir, env=port.env(session.env), options=list(options),
                               new_session=new_session)


def check_lowered_at_opening(port):
    records = port.records()
    check(len(records) >= 2 and records[0][2] == "OPEN", f"the port opened first: {records[:2]}")
    opened_ns, _, _, _ = records[0]
    ns, pid, op, lines = records[1]
    harness.log(f"both lines lowered {(ns - opened_ns) / 1e3:.0f} us after the opening")
    check(op == "BIC" and lines == {"DTR", "RTS"}, f"the first call after the opening: {op} {lines}")
    check(ns - opened_ns < 50e6, f"lowered {(ns - opened_ns) / 1e6:.1f} ms after the opening")


def test_bad_ports_exit_2_and_name_the_port(binary):
    master, slave = os.openpty()
    busy = os.ttyname(slave)
    try:
        fcntl.flock(slave, fcntl.LOCK_EX)  # another program holds it
        with open(os.path.join(os.environ.get("TMPDIR", "/tmp"), "marlivox-not-a-port"), "w") as f:
            plain = f.name
        for args, said in ((["--key-line", "/dev/marlivox-no-such-port"],
                            "the port /dev/marlivox-no-such-port (--key-line): no such port"),
                           (["--ptt-line", plain + ":DTR"],
                            f"the port {plain} (--ptt-line): not a serial port with modem lines"),
                           (["--key-line", busy], f"the port {busy} (--key-line): busy"),
                           (["--key-line", "/dev/x:DTR", "--ptt-line", "/dev/x:DTR"],
                            "name the same line, DTR of /dev/x"),
                           (["--ptt", "h:1", "--ptt-line", "/dev/x"], "--ptt and --ptt-line"),
                           (["--key-line", ":RTS"], "--key-line needs PORT")):
            result = subprocess.run([binary, *args], capture_output=True, timeout=30,
                                    env=dict(os.environ, DISPLAY=""))
            check_equal(result.returncode, 2, f"exit code of {args}")
            err = result.stderr.decode()
            check(said in err and err.count("\n") == 1, f"{args}: standard error {err!r}")
        os.unlink(plain)
    finally:
        os.close(slave)
        os.close(master)
    result = subprocess.run([binary, "--help"], capture_output=True, timeout=30)
    out = result.stdout.decode()
    for text in ("--key-line PORT[:DTR|:RTS]", "--ptt-line PORT[:RTS|:DTR]", "/dev/serial/by-id/",
                 "key\n                   line down or the PTT line on"):
        check(text in out, f"--help says {text!r}")


def test_key_on_dtr_ptt_on_rts_of_one_port(binary):
    # "TE" twice in a Run: DTR keys a dash and a dot in each, RTS encloses
    # each transmission by its lead and tail, and the port is opened once.
    with harness.Session(binary, sound=True) as session:
        port = serial_line.Port(session.tmp)
        keyer = keyer_on_port(session, port, "TE", count=2, repeat_pause=800,
                              options=["--key-line", port.path, "--ptt-line", port.path,
                                       "--ptt-lead", "30", "--ptt-tail", "50"])
        check_lowered_at_opening(port)
        check_equal(sum(1 for r in port.records() if r[2] == "OPEN"), 1, "openings of the port")
        keyer.click_button("Kör")
        harness.wait_until(lambda: keyer.read_text(13) == " 2" and keyer.read_text(8) == "Klart",
                           60, "the Run's end", interval=0.2)
        harness.wait_until(lambda: not port.state("RTS"), 5, "RTS down after the Run")
        keys = port.intervals("DTR")
        ptts = port.intervals("RTS")
        unit = UNIT_MS * 1e6
        marks = [(b - a) / 1e6 for a, b in keys]
        harness.log("DTR marks (ms):", [round(m, 2) for m in marks])
        harness.log("RTS on (ms):", [round((b - a) / 1e6, 1) for a, b in ptts])
        check_equal(len(keys), 4, "marks keyed")
        for mark, units in zip(marks, (3, 1, 3, 1)):
            check(abs(mark - units * UNIT_MS) <= EDGE_SLACK_MS, f"a mark of {mark:.2f} ms")
        space = (keys[1][0] - keys[0][1]) / 1e6
        check(abs(space / UNIT_MS - round(space / UNIT_MS)) * UNIT_MS <= EDGE_SLACK_MS,
              f"the space between T and E is {space:.2f} ms")
        check_equal(len(ptts), 2, "transmissions keyed on RTS")
        for (on, off), first, last in zip(ptts, keys[0::2], keys[1::2]):
            lead = (first[0] - on) / 1e6
            tail = (off - last[1]) / 1e6
            harness.log(f"RTS on {lead:.1f} ms before the key, off {tail:.1f} ms after it")
            check(abs(lead - 30) <= EDGE_SLACK_MS and abs(tail - 50) <= EDGE_SLACK_MS,
                  f"lead {lead:.1f} ms, tail {tail:.1f} ms")
        keyer.process.terminate()
        keyer.wait_exit()
        check(not port.state("DTR") and not port.state("RTS"), "both lines down at the end")
        port.close()


def test_key_on_rts_alone(binary):
    with harness.Session(binary, sound=True) as session:
        port = serial_line.Port(session.tmp)
        keyer = keyer_on_port(session, port, "E", options=["--key-line", port.path + ":rts"])
        check_lowered_at_opening(port)
        keyer.click_button("Test")
        wait_status(keyer, "Klart")
        harness.wait_until(lambda: len(port.intervals("RTS")) == 1
                           and port.intervals("RTS")[0][1], 5, "RTS keyed once")
        check_equal(port.intervals("DTR"), [], "DTR never up")
        on, off = port.intervals("RTS")[0]
        check(abs((off - on) / 1e6 - UNIT_MS) <= EDGE_SLACK_MS, f"a dot of {(off - on) / 1e6} ms")
        keyer.process.terminate()
        keyer.wait_exit()
        port.close()


def test_endings_drop_the_lines(binary):
    # In the middle of a carrier: killed, crashed (the guard drops the lines),
    # ended by SIGTERM (the keyer does).
    for sig in ("SIGKILL", "SIGSEGV", "SIGTERM"):
        harness.log("ending by", sig)
        with harness.Session(binary, sound=True) as session:
            port = serial_line.Port(session.tmp)
            keyer = keyer_on_port(session, port, "E", carrier=6000, new_session=True,
                                  options=["--key-line", port.path, "--ptt-line", port.path])
            keyer.click_button("Test")
            harness.wait_until(lambda: port.state("DTR") and port.state("RTS"), 30,
                               "both lines up in the carrier")
            number = getattr(signal, sig)
            killed_ns = time.monotonic_ns()
            os.kill(keyer.process.pid, number)
            harness.wait_until(lambda: not port.state("DTR") and not port.state("RTS"), 10,
                               "both lines down")
            down_ns = max(port.changes("DTR")[-1][0], port.changes("RTS")[-1][0])
            harness.log(f"  both lines down {(down_ns - killed_ns) / 1e6:.1f} ms after the {sig}")
            check(down_ns - killed_ns <= RELEASE_LIMIT_MS * 1e6,
                  f"lines down {(down_ns - killed_ns) / 1e6:.0f} ms after {sig}")
            check_equal(keyer.wait_exit(), -number, f"the keyer ended by {sig}")
            port.close()


def test_time_out_drops_the_key_running_and_stopped(binary):
    # A carrier of 4 s against a time-out of 1 s: the keyer lifts the key at
    # the time-out; stopped in the carrier, its guard does, a little later.
    for stopped in (False, True):
        harness.log("stopped" if stopped else "running")
        with harness.Session(binary, sound=True) as session:
            port = serial_line.Port(session.tmp)
            keyer = keyer_on_port(session, port, "E", carrier=4000, new_session=True,
                                  options=["--key-line", port.path, "--ptt-timeout", "1"])
            keyer.click_button("Test")
            harness.wait_until(lambda: port.state("DTR"), 30, "the key down in the carrier")
            if stopped:
                os.killpg(keyer.process.pid, signal.SIGSTOP)
            try:
                harness.wait_until(lambda: not port.state("DTR"), 10, "the key up")
                down, up = port.intervals("DTR")[-1]
                harness.log(f"  the key down for {(up - down) / 1e6:.0f} ms")
                check(1000e6 - 5e6 <= up - down <= 1500e6, f"down for {(up - down) / 1e6:.0f} ms")
                line = ("MARLIVOX: serial line: a line was up for 1 s, the time-out "
                        "(--ptt-timeout): both lines down, the rest of this transmission silent\n")
                harness.wait_until(lambda: line in keyer.stderr(), 5, "the time-out's line")
            finally:
                if stopped:
                    os.killpg(keyer.process.pid, signal.SIGCONT)
            wait_status(keyer, "Klart")
            check_equal(len(port.intervals("DTR")), 1, "times the key went down")
            keyer.process.terminate()
            keyer.wait_exit()
            port.close()


def line_guards(keyer_pid):
    """The pids of the line guards the keyer started and that still run."""
    pids = []
    for child in rig.children(keyer_pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            with open(f"/proc/{child}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if b"--line-guard" in args and state != "Z":
            pids.append(child)
    return pids


def test_a_guard_gone_between_transmissions(binary):
    # The line guard (the guard program, without the window's libraries)
    # killed between two Tests: the next Test keys nothing
    # (no line goes up unguarded) and says so; the one after it starts a new
    # guard and keys again.
    told = "the line guard process has ended; the lines stay down until the next transmission"
    with harness.Session(binary, sound=True) as session:
        port = serial_line.Port(session.tmp)
        keyer = keyer_on_port(session, port, "E", options=["--key-line", port.path])
        keyer.click_button("Test")
        harness.wait_until(lambda: len(port.intervals("DTR")) == 1
                           and port.intervals("DTR")[0][1], 30, "the first Test keyed")
        wait_status(keyer, "Klart")
        guards = line_guards(keyer.process.pid)
        check_equal(len(guards), 1, "line guards running")
        # The guard is the small guard program, which loads no window toolkit.
        check_equal(os.path.basename(os.readlink(f"/proc/{guards[0]}/exe")),
                    "marlivox-ptt-guard", "the line guard's program")
        with open(f"/proc/{guards[0]}/maps") as f:
            check("libQt" not in f.read(), "the line guard loads no Qt")
        os.kill(guards[0], signal.SIGKILL)
        harness.wait_until(lambda: not line_guards(keyer.process.pid), 10, "the guard gone")

        keyer.click_button("Test")
        harness.wait_until(lambda: told in keyer.stderr(), 30, "the lost guard told")
        wait_status(keyer, "Klart")
        check_equal(len(port.intervals("DTR")), 1, "times the key went down, the guard gone")
        check_equal(keyer.stderr().count(told), 1, "times the lost guard was told")

        keyer.click_button("Test")
        harness.wait_until(lambda: len(port.intervals("DTR")) == 2
                           and port.intervals("DTR")[1][1], 30, "the third Test keyed")
        new_guards = line_guards(keyer.process.pid)
        check(len(new_guards) == 1 and new_guards != guards, f"a new guard: {new_guards}")
        keyer.process.terminate()
        keyer.wait_exit()
        check(not port.state("DTR"), "the key up at the end")
        port.close()


def test_no_guard_program_no_keying(binary):
    # The keyer's two programs without the guard program beside them: no line
    # is keyed unguarded, so the keyer says why and exits 2, the port's
    # lines lowered and never raised.
    with harness.Session(binary, sound=False, accessibility=False) as session:
        folder = session.mkdir("alone")
        for name in ("marlivox", "marlivox-window"):
            shutil.copy2(os.path.join(os.path.dirname(binary), name), os.path.join(folder, name))
        port = serial_line.Port(session.tmp)
        result = subprocess.run([os.path.join(folder, "marlivox"), "--key-line", port.path],
                                capture_output=True, timeout=60,
                                env=port.env(dict(os.environ, DISPLAY="")))
        check_equal(result.returncode, 2, "exit code")
        err = result.stderr.decode()
        check("cannot find the guard program marlivox-ptt-guard" in err
              and "the serial line cannot be guarded, so it is not keyed" in err,
              f"standard error {err!r}")
        check_lowered_at_opening(port)
        check_equal(port.intervals("DTR"), [], "times the key went down")
        port.close()


def test_port_gone_and_back(binary):
    # The adapter "unplugged" in the middle of a Test of 40 dots (the
    # recorder fails every modem-line call with EIO) and plugged in again:
    # one line each way, the keying goes on meanwhile, and the key keys again
    # on the port opened anew by the same name.
    with harness.Session(binary, sound=True) as session:
        port = serial_line.Port(session.tmp)
        keyer = keyer_on_port(session, port, "E" * 40, options=["--key-line", port.path])
        keyer.click_button("Test")
        harness.wait_until(lambda: len(port.intervals("DTR")) >= 3, 30, "three dots keyed")
        open(port.gone_flag, "w").close()
        harness.wait_until(lambda: "has gone away" in keyer.stderr(), 10, "the port's loss told")
        keyed_before = len(port.intervals("DTR"))
        os.unlink(port.gone_flag)
        harness.wait_until(lambda: "is back" in keyer.stderr(), 10, "the port's return told")
        harness.wait_until(lambda: len(port.intervals("DTR")) > keyed_before + 2, 10,
                           "dots keyed on the port opened again")
        wait_status(keyer, "Klart")
        check_equal(sum(1 for r in port.records() if r[2] == "OPEN"), 2, "openings of the port")
        lines = [line for line in keyer.stderr().splitlines() if "real-time" not in line]
        check_equal(len(lines), 2, f"standard error {lines}")
        check(lines[0].startswith(f"MARLIVOX: serial line: the port {port.path} has gone away"),
              lines[0])
        check_equal(lines[1], f"MARLIVOX: serial line: the port {port.path} is back", "the return")
        check(not port.state("DTR"), "the key up at the end")
        keyer.process.terminate()
        keyer.wait_exit()
        port.close()


if __name__ == "__main__":
    harness.main([test_bad_ports_exit_2_and_name_the_port,
                  test_key_on_dtr_ptt_on_rts_of_one_port,
                  test_key_on_rts_alone,
                  test_endings_drop_the_lines,
                  test_time_out_drops_the_key_running_and_stopped,
                  test_a_guard_gone_between_transmissions,
                  test_no_guard_program_no_keying,
                  test_port_gone_and_back])
