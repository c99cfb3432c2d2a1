#!/usr/bin/python3
"""How long PTT stays on after each kind of ending of the keyer. The real
keyer keys hamlib's dummy rig (`rigctld -m 1` on a private port) through
--ptt in the middle of a Test's carrier and is then ended: by a signal it
handles (SIGTERM, SIGINT, SIGHUP), by one it cannot (SIGKILL to the keyer or
to its whole process group, a crash by SIGSEGV or SIGABRT), by the X server
going away, by its guard process being killed or crashing, or it is stopped
with --ptt-timeout 1 (SIGSTOP to its process group, to the keyer alone, or
to the guard alone, when the keyer cuts PTT itself). The daemon's own time-stamped log
says when it set PTT off; the bench prints, for each kind, the time from the
ending to that (for the stopped keyer: from the time-out's end), median and
largest of the runs.

The faults: a rig daemon of our own in front of rigctld (tests/e2e/rig_proxy.py)
fails the first "T 0" -- dropped, refused, its answer lost, its answer 600 ms
late -- and the keyer is left alone, killed or stopped (--ptt-timeout 2) right
after it, or ended by SIGTERM in a carrier so that its release meets the
fault. For those the time is from the fault to PTT off (for the stopped
keyer: from the time-out's end).

Usage: bench/ptt_endings.py BUILD_DIR [--runs N] [--only KIND ...] [--faults]
BUILD_DIR holds the built `marlivox` and `tests/xping`. Python 3 standard
library only; uses the end-to-end harness in tests/e2e.
"""

import argparse
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402
import rig  # noqa: E402
import rig_proxy  # noqa: E402
import test_ptt_faults  # noqa: E402

KINDS = ["SIGTERM", "SIGINT", "SIGHUP", "X server lost", "SIGKILL", "SIGKILL to the group",
         "SIGSEGV", "SIGABRT", "SIGKILL to the guard", "SIGSEGV to the guard",
         "stopped (time-out 1 s)", "keyer stopped (time-out 1 s)",
         "guard stopped (time-out 1 s)"]
FAULT_KINDS = [f"{fault}, {action}" for fault in rig_proxy.FAULTS
               for action in test_ptt_faults.ACTIONS]


def timed_out(kind):
    """The kinds whose PTT goes off at the time-out, counted from its end."""
    return kind.endswith("(time-out 1 s)")


def settings_file():
    values = ["800", "60", "E", "8000", "500", "1", "0", "vakant", "vakant", "vakant"]
    return "".join(f"MV{i:03d}".ljust(9) + f"{v}\r\n" for i, v in enumerate(values, 1)).encode()


def one_run(binary, kind):
    """Milliseconds from the ending (or the fault) to PTT off."""
    if kind in FAULT_KINDS:
        fault, action = kind.split(", ")
        after_fault_ms, on_ms = test_ptt_faults.fault_case(binary, fault, action)
        if action == "stopped":
            return on_ms - test_ptt_faults.TIMEOUT_S * 1000
        return after_fault_ms
    with harness.Session(binary, sound=True, accessibility=False) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        workdir = session.workdir()
        with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
            f.write(settings_file())
        options = ["--ptt", f"127.0.0.1:{port}"]
        if timed_out(kind):
            options += ["--ptt-timeout", "1"]
        keyer = session.start_keyer(workdir, options=options, new_session=True)
        guard = rig.guard_of(keyer)
        keyer.click_button("Test")
        harness.wait_until(lambda: rig_log.state() == 1, 30, "PTT on", interval=0.01)
        time.sleep(0.2)
        pid = keyer.process.pid
        ended_ns = time.monotonic_ns()
        if kind == "X server lost":
            xvfb = [p for name, p in session.processes if name == "Xvfb"][0]
            xvfb.kill()
        elif kind == "SIGKILL to the group":
            os.killpg(pid, signal.SIGKILL)
        elif kind in ("SIGKILL to the guard", "SIGSEGV to the guard"):
            os.kill(guard, getattr(signal, kind.split()[0]))
        elif timed_out(kind):
            stop = {"stopped": lambda s: os.killpg(pid, s), "keyer": lambda s: os.kill(pid, s),
                    "guard": lambda s: os.kill(guard, s)}[kind.split()[0]]
            stop(signal.SIGSTOP)
            ended_ns = rig_log.intervals()[0][0] + 1_000_000_000
        else:
            os.kill(pid, getattr(signal, kind))
        on_ns = rig_log.intervals()[0][0]
        harness.wait_until(lambda: rig.first_change_after(rig_log, on_ns, 0), 10, "PTT off",
                           interval=0.01)
        off_ns = rig.first_change_after(rig_log, on_ns, 0)
        if timed_out(kind):
            stop(signal.SIGCONT)
        keyer.stop()
        harness.wait_until(lambda: rig.reaped(guard), 10, "the guard to end")
        return (off_ns - ended_ns) / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", nargs="*", choices=KINDS + FAULT_KINDS, default=KINDS)
    parser.add_argument("--faults", action="store_true",
                        help="the faults of one 'T 0' rather than the endings")
    args = parser.parse_args()
    binary = os.path.join(args.build_dir, "marlivox")
    os.environ.setdefault("MARLIVOX_XPING", os.path.join(args.build_dir, "tests", "xping"))
    rig.become_subreaper()
    # Started in the background by a shell, this process and the keyer would
    # ignore SIGINT; the keyer keeps an ignored SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print(f"PTT on after each kind of ending, in the middle of a carrier, {args.runs} runs each")
    print(f"{'ending':26s} {'median ms':>10s} {'largest ms':>11s}")
    for kind in FAULT_KINDS if args.faults else args.only:
        figures = [one_run(binary, kind) for _ in range(args.runs)]
        print(f"{kind:26s} {statistics.median(figures):10.1f} {max(figures):11.1f}", flush=True)


if __name__ == "__main__":
    main()
