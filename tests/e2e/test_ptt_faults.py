"""End to end: PTT is off only when the rig says so. A rig daemon of our own
(rig_proxy.py) in front of the real rigctld fails one "T 0" four ways:
dropped, refused with "RPRT -1", its answer lost, its answer 600 ms late.
For each, the keyer is left alone, killed right after the fault, stopped
right after it (with --ptt-timeout 2), or ended by SIGTERM in a carrier so
that its own release meets the fault; the rig must read PTT 0 within 1 s of
the fault (within the time-out plus 0.25 s of PTT going on, when stopped).
Also: a daemon that answers everything 600 ms late keys a 4 s carrier once,
without chatter; 20 starts without QT_QPA_PLATFORM each start a guard; and a
keyer whose guard program is not there says so in a box and in its PTT line,
and keys nothing; a guard program replaced on disk while the keyer runs does
not change the guard it starts.
The cases run side by side, each in a session of its own.
Usage: test_ptt_faults.py MARLIVOX_BINARY"""

import concurrent.futures
import os
import shutil
import signal

import harness
import rig
import rig_proxy
from harness import check, check_equal
from test_options_file import wait_ptt_line
from test_ptt import ptt_options, settings_file, wait_status, workdir_with

ACTIONS = ("left alone", "killed", "stopped", "SIGTERM")
LIMIT_NS = 1_000_000_000
TIMEOUT_S = 2
STOPPED_LIMIT_NS = TIMEOUT_S * 1_000_000_000 + 250_000_000
# How many sessions run at once.
PARALLEL = 4


def fault_case(binary, fault, action):
    """Runs one keyer against a daemon with `fault` and does `action` to it;
    returns (ms from the fault to the rig's PTT 0, ms PTT was on)."""
    with harness.Session(binary, sound=True, accessibility=False) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        box = {}

        def right_after_the_fault():
            keyer = box["keyer"]
            if action == "killed":
                os.kill(keyer.process.pid, signal.SIGKILL)
            elif action == "stopped":
                os.killpg(keyer.process.pid, signal.SIGSTOP)

        proxy = rig_proxy.FaultyDaemon(port, fault=fault, on_fault=right_after_the_fault)
        try:
            # A 1 s carrier, whose end is the first "T 0"; SIGTERM comes
            # within a 3 s one, and its release is the first.
            carrier = 3000 if action == "SIGTERM" else 1000
            workdir = workdir_with(session, settings_file(800, 60, "E", carrier, 500, 1))
            timeout_s = TIMEOUT_S if action == "stopped" else None
            keyer = session.start_keyer(workdir, options=ptt_options(proxy.port,
                                                                     timeout_s=timeout_s),
                                        new_session=True)
            box["keyer"] = keyer
            rig.guard_of(keyer)
            keyer.click_button("Test")
            harness.wait_until(lambda: rig_log.state() == 1, 30, "PTT on")
            on_ns = rig_log.changes()[-1][0]
            if action == "SIGTERM":
                keyer.process.send_signal(signal.SIGTERM)
            fault_ns = harness.wait_until(lambda: proxy.fault_ns, 30, "the fault")
            off_ns = harness.wait_until(lambda: rig.first_change_after(rig_log, on_ns + 1, 0),
                                        10, "PTT off")
            check_equal(rig.ask(port, "t"), "0", f"the rig's PTT ({fault}, {action})")
            if action == "SIGTERM":
                check_equal(keyer.wait_exit(), -signal.SIGTERM, "ended by SIGTERM")
                check("did not confirm the last 'T 0'" in keyer.stderr(),
                      f"standard error {keyer.stderr()!r}")
            if action == "stopped":
                os.killpg(keyer.process.pid, signal.SIGCONT)
            return (off_ns - fault_ns) / 1e6, (off_ns - on_ns) / 1e6
        finally:
            proxy.close()


def test_one_failed_off_leaves_ptt_on_for_no_longer_than_its_bound(binary):
    cases = [(fault, action) for fault in rig_proxy.FAULTS for action in ACTIONS]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda case: fault_case(binary, *case), cases))
    failures = []
    for (fault, action), (after_fault_ms, on_ms) in zip(cases, results):
        harness.log(f"{fault:12} {action:11} PTT 0 {after_fault_ms:7.1f} ms after the fault, "
                    f"on {on_ms:7.1f} ms")
        if action == "stopped":
            if on_ms * 1e6 > STOPPED_LIMIT_NS:
                failures.append(f"{fault}, {action}: PTT on for {on_ms:.0f} ms")
        elif after_fault_ms * 1e6 > LIMIT_NS:
            failures.append(f"{fault}, {action}: PTT 0 {after_fault_ms:.0f} ms after the fault")
    check(not failures, "; ".join(failures))


def test_a_slow_daemon_keys_the_carrier_once(binary):
    # Every answer 600 ms late, a 4 s carrier: PTT on once through it, said
    # once, never on and off in between.
    with harness.Session(binary, sound=True, accessibility=False) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        proxy = rig_proxy.FaultyDaemon(port, every_answer_late_s=rig_proxy.LATE_S)
        try:
            workdir = workdir_with(session, settings_file(800, 60, "E", 4000, 500, 1))
            keyer = session.start_keyer(workdir, options=ptt_options(proxy.port),
                                        new_session=True)
            rig.guard_of(keyer)
            # The keyer's and the guard's first question answered: both ready.
            harness.wait_until(lambda: proxy.answers_passed >= 2, 10, "the daemon's answers")
            keyer.click_button("Test")
            harness.wait_until(lambda: rig_log.state() == 1, 30, "PTT on")
            harness.wait_until(lambda: rig_log.state() == 0, 30, "PTT off")
            # Whatever was still to come of the keyer's side has come.
            harness.wait_until(lambda: "only after" in keyer.stderr(), 10, "the slow line")
            keyed = rig_log.intervals()
            harness.log("PTT on for (ms):", [round((off - on) / 1e6) for on, off in keyed])
            check_equal(len(keyed), 1, "times PTT was on")
            on, off = keyed[0]
            check(off - on >= 3.9e9, f"PTT on for {(off - on) / 1e6:.0f} ms of a 4 s carrier")
            err = keyer.stderr()
            check_equal(err.count("\n"), 1, f"lines on standard error in {err!r}")
            check(f"the rig daemon at 127.0.0.1:{proxy.port} answered 'T 1' only after" in err,
                  f"standard error {err!r}")
        finally:
            proxy.close()


def test_every_start_without_a_platform_named_starts_its_guard(binary):
    # The desktop's usual case: the keyer sets the platform itself while its
    # guard starts.
    with harness.Session(binary, sound=True, accessibility=False) as session:
        port = rig.free_port()
        rig.start_rigctld(session, port)
        env = dict(session.env)
        env.pop("QT_QPA_PLATFORM", None)
        workdir = workdir_with(session, settings_file(800, 60, "E", 1000, 500, 1))
        for batch in range(4):
            keyers = [session.start_keyer(workdir, env=env, options=ptt_options(port),
                                          wait_window=False) for _ in range(5)]
            for keyer in keyers:
                keyer.wait_window()
                rig.guard_of(keyer)
                check("guard" not in keyer.stderr(), f"standard error {keyer.stderr()!r}")
            for keyer in keyers:
                keyer.process.send_signal(signal.SIGTERM)
                check_equal(keyer.wait_exit(), -signal.SIGTERM, "ended by SIGTERM")
            harness.log(f"{5 * (batch + 1)} starts, every guard started")


def copy_window_beside(binary, copy):
    """The window that marlivox starts in its place, beside a copy of marlivox
    (where marlivox looks first); the guard program is looked for beside the
    window, the program that keys."""
    shutil.copy2(os.path.join(os.path.dirname(binary), "marlivox-window"),
                 os.path.join(os.path.dirname(copy), "marlivox-window"))


def test_a_keyer_without_its_guard_says_so_and_keys_nothing(binary):
    with harness.Session(binary, sound=True) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        # The keyer alone, without the guard program beside it.
        session.keyer_binary = os.path.join(session.mkdir("alone"), "marlivox")
        shutil.copy2(binary, session.keyer_binary)
        copy_window_beside(binary, session.keyer_binary)
        workdir = workdir_with(session, settings_file(800, 60, "E", 1000, 500, 1))
        keyer = session.start_keyer(workdir, options=ptt_options(port), wait_window=False)
        _, text = keyer.message_box("PTT")
        check("cannot find the guard program marlivox-ptt-guard" in text and
              "the transmitter is not keyed" in text, f"the box says {text!r}")
        box = keyer.wait_box("PTT")
        session.xdotool("windowfocus", "--sync", str(box))
        session.ping(box)
        session.xdotool("key", "Return")
        keyer.wait_window()
        wait_ptt_line(keyer, f"PTT: rigctld på 127.0.0.1:{port} svarar, men vaktprocessen "
                             "saknas: sändaren nycklas inte")
        keyer.click_button("Test")
        wait_status(keyer, "Klart")
        check_equal(rig_log.intervals(), [], "times PTT was on")
        check("cannot find the guard program" in keyer.stderr(),
              f"standard error {keyer.stderr()!r}")


def test_a_guard_started_after_an_upgrade_is_the_keyers_own(binary):
    # The guard program replaced on disk while the keyer runs, as a package
    # upgrade does (a new file renamed over the old): the next guard is still
    # started from the file the keyer opened at its start.
    with harness.Session(binary, sound=True, accessibility=False) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        folder = session.mkdir("installed")
        session.keyer_binary = os.path.join(folder, "marlivox")
        shutil.copy2(binary, session.keyer_binary)
        copy_window_beside(binary, session.keyer_binary)
        program = os.path.join(folder, "marlivox-ptt-guard")
        shutil.copy2(os.path.join(os.path.dirname(binary), "marlivox-ptt-guard"), program)
        workdir = workdir_with(session, settings_file(800, 60, "E", 1000, 500, 1))
        keyer = session.start_keyer(workdir, options=ptt_options(port), new_session=True)
        guard = rig.guard_of(keyer)
        with open(program + ".new", "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(program + ".new", 0o755)
        os.rename(program + ".new", program)
        os.kill(guard, signal.SIGKILL)
        harness.wait_until(lambda: "guard process" in keyer.stderr(), 10, "the keyer's word")
        keyer.click_button("Test")
        harness.wait_until(lambda: rig_log.state() == 1, 30, "PTT on with a new guard")
        check(rig.guard_of(keyer) != guard, "a new guard")
        harness.wait_until(lambda: rig_log.state() == 0, 30, "PTT off after the carrier")
        check_equal(len(rig_log.intervals()), 1, "times PTT was on")


if __name__ == "__main__":
    # A guard whose keyer has ended is handed to this process, which reaps it.
    rig.become_subreaper()
    harness.main([test_one_failed_off_leaves_ptt_on_for_no_longer_than_its_bound,
                  test_a_slow_daemon_keys_the_carrier_once,
                  test_every_start_without_a_platform_named_starts_its_guard,
                  test_a_keyer_without_its_guard_says_so_and_keys_nothing,
                  test_a_guard_started_after_an_upgrade_is_the_keyers_own])
