"""End to end: PTT is never left keyed. The real keyer keys `rigctld -m 1`
(the dummy rig) on a private port and is then killed, crashes, is stopped,
or outlasts the PTT time-out; its guard process is killed; the daemon is
restarted. The rig's PTT is read back from the daemon and its log.
Usage: test_ptt_guard.py MARLIVOX_BINARY"""

import os
import signal
import time

import audio
import harness
import rig
from harness import check, check_equal
from test_ptt import ptt_options, settings_file, wait_status, workdir_with

# PTT must be off this soon after the keyer or its guard was killed.
RELEASE_LIMIT_NS = 500_000_000


def test_killed_or_crashed_keyer_or_guard_releases_ptt(binary):
    # Endings that run no code of the keyer's, in the middle of a carrier:
    # its guard releases PTT; and the guard killed: the keyer does, says so
    # and starts a new guard at the next transmission. Nothing is left
    # running once the keyer has ended.
    for sig, target in (("SIGKILL", "keyer"), ("SIGKILL", "process group"), ("SIGSEGV", "keyer"),
                        ("SIGABRT", "keyer"), ("SIGKILL", "guard")):
        harness.log(sig, "to the", target)
        with harness.Session(binary, sound=True, accessibility=(target == "guard")) as session:
            port = rig.free_port()
            rig_log = rig.start_rigctld(session, port)
            workdir = workdir_with(session, settings_file(800, 60, "E", 6000, 500, 1))
            keyer = session.start_keyer(workdir, options=ptt_options(port), new_session=True,
                                        wait_window=(target == "guard"))
            guard = rig.guard_of(keyer)
            if target != "guard":
                keyer.wait_window()
            keyer.click_button("Test")
            harness.wait_until(lambda: rig_log.state() == 1, 30, "PTT on")
            number = getattr(signal, sig)
            killed_ns = time.monotonic_ns()
            if target == "process group":
                os.killpg(keyer.process.pid, number)
            else:
                os.kill(guard if target == "guard" else keyer.process.pid, number)
            harness.wait_until(lambda: rig.first_change_after(rig_log, killed_ns, 0), 10,
                               "PTT off")
            off_after_ms = (rig.first_change_after(rig_log, killed_ns, 0) - killed_ns) / 1e6
            harness.log(f"  PTT off {off_after_ms:.1f} ms after the {sig}")
            check(off_after_ms * 1e6 <= RELEASE_LIMIT_NS,
                  f"PTT off {off_after_ms:.0f} ms after {sig} to the {target}")
            check_equal(rig.ask(port, "t"), "0", f"PTT after {sig} to the {target}")
            if target != "guard":
                check_equal(keyer.wait_exit(), -number, f"the keyer ended by {sig}")
                harness.wait_until(lambda: rig.reaped(guard), 10, "the guard to end")
                check_equal(rig.ask(port, "t"), "0", "PTT once the guard has ended")
                continue
            # The keyer goes on with sound alone, then keys the next Test
            # with a new guard.
            harness.wait_until(lambda: "guard process" in keyer.stderr(), 10, "the keyer's word")
            check_equal(keyer.stderr(),
                        "MARLIVOX: PTT: the guard process that releases PTT should the keyer "
                        "die has ended; PTT off, keying sound without PTT until the next "
                        "transmission starts a new one\n", "standard error")
            check(rig.reaped(guard) or not os.path.exists(f"/proc/{guard}"),
                  "the killed guard is reaped")
            wait_status(keyer, "Klart")
            check_equal(len(rig_log.intervals()), 1, "times PTT was on")
            keyer.click_button("Test")
            harness.wait_until(lambda: len(rig_log.intervals()) == 2, 30, "PTT on again")
            new_guard = rig.guard_of(keyer)
            check(new_guard != guard, "a new guard")
            keyer.process.send_signal(signal.SIGTERM)
            check_equal(keyer.wait_exit(), -signal.SIGTERM, "ended by SIGTERM")
            check_equal(rig.ask(port, "t"), "0", "PTT once the keyer ended")
            harness.wait_until(lambda: rig.reaped(new_guard), 10, "the new guard to end")


def test_time_out_cuts_ptt_and_silences_the_rest_of_the_transmission(binary):
    # A Run of two transmissions whose carrier (2.5 s) outlasts the time-out
    # (1 s): PTT goes off and the sound stops at the time-out, the dots after
    # the carrier are silent, and the next transmission keys again.
    with harness.Session(binary, sound=True) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        recorder = rig.TimedRecorder(session.env)
        try:
            workdir = workdir_with(session, settings_file(800, 60, "EE", 2500, 1500, 2))
            keyer = session.start_keyer(workdir, options=ptt_options(port, timeout_s=1))
            keyer.click_button("Kör")
            harness.wait_until(lambda: keyer.read_text(13) == " 2"
                               and keyer.read_text(8) == "Klart", 60, "the Run's end",
                               interval=0.2)
            harness.wait_until(lambda: len(rig_log.intervals()) == 2 and rig_log.state() == 0,
                               10, "PTT off after the second transmission")
        finally:
            recorder.stop()
        keyed = rig_log.intervals()
        harness.log("PTT on for (ms):", [round((off - on) / 1e6) for on, off in keyed])
        for on, off in keyed:
            check(900e6 <= off - on <= 1400e6, f"PTT on for {(off - on) / 1e6:.0f} ms")
        heard = rig.transmissions(audio.tone_segments(recorder.samples()))
        harness.log("heard (ms):", [round((b - a) / 48) for a, b in heard])
        check_equal(len(heard), 2, "transmissions heard")
        for (first, end), (on, off) in zip(heard, keyed):
            # Only the carrier's first second is heard, and it ends `tail`
            # before PTT goes off (within what the recorder can tell). The
            # samples' times from the pieces recorded around them; the one
            # mapping over the whole recording beside it, for the log (once
            # in some thirty runs the two parted by a second).
            before_ms = (off - recorder.time_ns(end, 1.0)) / 1e6
            harness.log(f"the sound begins {(recorder.time_ns(first, 1.0) - on) / 1e6:.1f} ms "
                        f"after PTT goes on and ends {before_ms:.1f} ms before it goes off "
                        f"(samples {first} to {end}; over the whole recording "
                        f"{(recorder.sample_ns(first) - on) / 1e6:.1f} and "
                        f"{(off - recorder.sample_ns(end)) / 1e6:.1f} ms)")
            check(before_ms >= -25, f"sound heard {-before_ms:.0f} ms after the cut; "
                                    f"the keyer said: {keyer.stderr()!r}")
        line = ("MARLIVOX: PTT: PTT was on for 1 s, its time-out (--ptt-timeout): PTT off, "
                "the rest of this transmission silent\n")
        check_equal(keyer.stderr(), line * 2, "standard error")


def test_stopped_keyer_is_cut_by_its_guard(binary):
    # The keyer's process group stopped (Ctrl-Z, a debugger) in a carrier:
    # the guard cuts PTT at the time-out, and once the keyer runs again it
    # keys no more of that transmission; Escape ends it with PTT off.
    with harness.Session(binary, sound=True) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        workdir = workdir_with(session, settings_file(800, 60, "E" * 30, 4000, 500, 1))
        keyer = session.start_keyer(workdir, options=ptt_options(port, timeout_s=2),
                                    new_session=True)
        guard = rig.guard_of(keyer)
        keyer.click_button("Test")
        harness.wait_until(lambda: rig_log.state() == 1, 30, "PTT on")
        os.killpg(keyer.process.pid, signal.SIGSTOP)
        try:
            harness.wait_until(lambda: rig_log.state() == 0, 10, "PTT off while stopped")
            on, off = rig_log.intervals()[0]
            harness.log(f"PTT on for {(off - on) / 1e6:.0f} ms")
            check(off - on <= 3e9, f"PTT on for {(off - on) / 1e6:.0f} ms")
            line = ("MARLIVOX: PTT: PTT was on for 2 s, its time-out (--ptt-timeout): PTT off, "
                    "the rest of this transmission silent\n")
            harness.wait_until(lambda: keyer.stderr() == line, 5, "the guard's line")
        finally:
            os.killpg(keyer.process.pid, signal.SIGCONT)
        # Escape held into the (silent) dots after the carrier, then let go:
        # the next dot ends the keyer.
        keyer.key_down("Escape")
        time.sleep(3)
        keyer.key_up("Escape")
        check_equal(keyer.wait_exit(), 0, "exit code after Escape")
        check_equal(len(rig_log.intervals()), 1, "times PTT was on")
        check_equal(rig.ask(port, "t"), "0", "PTT once the keyer ended")
        check(keyer.stderr().count("\n") == 1, f"standard error {keyer.stderr()!r}")
        harness.wait_until(lambda: rig.reaped(guard), 10, "the guard to end")


def test_daemon_restarted_mid_transmission(binary):
    # The daemon killed in a carrier and started again: the keyer keys the
    # new one as soon as it answers, and releases it at the end.
    with harness.Session(binary, sound=True) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        workdir = workdir_with(session, settings_file(800, 60, "E", 6000, 500, 1))
        keyer = session.start_keyer(workdir, options=ptt_options(port))
        keyer.click_button("Test")
        harness.wait_until(lambda: rig_log.state() == 1, 30, "PTT on")
        daemon = [p for name, p in session.processes if name == "rigctld"][0]
        daemon.kill()
        daemon.wait()
        session.processes = [(n, p) for n, p in session.processes if p is not daemon]
        time.sleep(0.5)
        new_log = rig.start_rigctld(session, port, log_name="rigctld-again.log")
        started_ns = time.monotonic_ns()
        harness.wait_until(lambda: new_log.state() == 1, 10, "PTT on with the new daemon")
        harness.log(f"PTT on {(new_log.changes()[0][0] - started_ns) / 1e6:.0f} ms after the "
                    "new daemon answered")
        wait_status(keyer, "Klart")
        harness.wait_until(lambda: new_log.state() == 0, 10, "PTT off at the end")
        check_equal(len(new_log.intervals()), 1, "times the new daemon keyed PTT")
        err = keyer.stderr()
        check(f"the rig daemon at 127.0.0.1:{port} has gone away" in err, f"stderr {err!r}")
        check(err.endswith(f"MARLIVOX: PTT: the rig daemon at 127.0.0.1:{port} answers again\n"),
              f"stderr {err!r}")



if __name__ == "__main__":
    # A guard whose keyer has ended is handed to this process, which sees it
    # end and reaps it.
    rig.become_subreaper()
    harness.main([test_killed_or_crashed_keyer_or_guard_releases_ptt,
                  test_time_out_cuts_ptt_and_silences_the_rest_of_the_transmission,
                  test_stopped_keyer_is_cut_by_its_guard,
                  test_daemon_restarted_mid_transmission])
