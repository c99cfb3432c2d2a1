#!/usr/bin/python3
"""The key line's rhythm, and its edges against the tone as heard, side by side
with Debian's cwdaemon. Each keys "TEST DE QZ0XYZ =" at 24 WPM (a unit of
50 ms) on DTR of a pseudo-terminal, its modem-line calls answered and logged
with their CLOCK_MONOTONIC time by our recorder (tests/e2e/tools/
modem_recorder.c, loaded with LD_PRELOAD into both programs); idle, and with
4 busy processes per processor beside it, in one run.

For every mark and space the bench takes its error against the rhythm: its
length against the nearest whole number of units. For the marks and for the
spaces apart it prints the largest error and how many are more than 0.1 ms
and more than 1 ms off, and the longest space in units (the word gap): for
each run (--runs N, each idle and busy) and for all runs together. For the
keyer it also records the sound from a private PulseAudio null sink
(--key-line keeps the sound playing as the sidetone) and compares each mark's length on the line with the same tone's
length as heard, and each line edge with the heard edge (the median offset is
the recorder's own lateness; its spread is what the line adds).

Usage: bench/key_line_timing.py BUILD_DIR [--runs N] [--busy-per-cpu N]
                                          [--peer keyer|cwdaemon|both] [--keep-logs DIR]
--keep-logs copies the keyer's modem-line log of each run into DIR.
BUILD_DIR holds `marlivox`, `tests/xping` and `tests/modem_recorder.so`.
Python 3 standard library only; uses the end-to-end harness in tests/e2e.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import audio  # noqa: E402
import harness  # noqa: E402
import rig  # noqa: E402
import serial_line  # noqa: E402

MESSAGE = "TEST DE QZ0XYZ ="
WPM = 24
UNIT_MS = 1200 / WPM
SPINNER = ["/bin/sh", "-c", "while :; do :; done"]
KEEP_LOGS = None  # a directory that gets each run's modem-line log of the keyer


class Spinners:
    """`count` busy processes while the block runs, ended by their ids."""

    def __init__(self, count):
        self.count = count
        self.processes = []

    def __enter__(self):
        self.processes = [subprocess.Popen(SPINNER) for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for p in self.processes:
            p.kill()
            p.wait()
        return False


def rhythm(intervals):
    """Errors (ms) of every mark and of every space against the nearest whole
    number of units, and the longest space in units."""
    marks, spaces, units = [], [], []
    for k, (up, down) in enumerate(intervals):
        lengths = [((down - up) / 1e6, marks)]
        if k + 1 < len(intervals):
            space = (intervals[k + 1][0] - down) / 1e6
            lengths.append((space, spaces))
            units.append(space / UNIT_MS)
        for length, errors in lengths:
            errors.append(length - round(length / UNIT_MS) * UNIT_MS)
    return marks, spaces, max(units) if units else 0


def errors_cells(errors):
    """The largest error and how many are more than 0.1 ms and 1 ms off."""
    worst = max(abs(e) for e in errors)
    over_01 = sum(abs(e) > 0.1 for e in errors)
    over_1 = sum(abs(e) > 1 for e in errors)
    return f"{worst:.3f} | {over_01} of {len(errors)} | {over_1}"


def summary(run, name, load, intervals, extra, totals):
    marks, spaces, word_gap = rhythm(intervals)
    if os.environ.get("KEY_LINE_BENCH_DEBUG"):
        print([round(e, 3) for e in marks], [round(e, 3) for e in spaces])
    total = totals.setdefault((name, load), ([], [], []))
    total[0].extend(marks)
    total[1].extend(spaces)
    total[2].append(word_gap)
    print(f"| {run} | {name} | {load} | {errors_cells(marks)} | {errors_cells(spaces)} "
          f"| {word_gap:.1f} | {extra} |", flush=True)


HEADER = ("| marks: largest error (ms) | > 0.1 ms | > 1 ms "
          "| spaces: largest error (ms) | > 0.1 ms | > 1 ms | longest space (units) |")


def settings_file():
    values = ["800", str(int(UNIT_MS)), MESSAGE, "0", "1000", "1", "0",
              "vakant", "vakant", "vakant"]
    return "".join(f"MV{i:03d}".ljust(9) + f"{v}\r\n" for i, v in enumerate(values, 1)).encode()


def run_keyer(binary, busy):
    with harness.Session(binary, sound=True) as session:
        port = serial_line.Port(session.tmp)
        workdir = session.workdir()
        with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
            f.write(settings_file())
        recorder = rig.TimedRecorder(session.env)
        try:
            keyer = session.start_keyer(workdir, env=port.env(session.env),
                                        options=["--key-line", port.path])
            since = len(recorder.samples())
            with Spinners(busy):
                keyer.click_button("Test")
                harness.wait_until(lambda: keyer.read_text(8) == "Klart", 120, "the Test's end",
                                   interval=0.2)
                time.sleep(0.5)
        finally:
            recorder.stop()
        keys = [i for i in port.intervals("DTR") if i[1] is not None]
        if KEEP_LOGS:
            shutil.copy(port.log, os.path.join(KEEP_LOGS, f"keyer-{time.time():.0f}-{busy}.log"))
        heard = audio.tone_segments(recorder.samples(), start=since)
        extra = ""
        if len(heard) == len(keys):
            length_diffs = [((b - a) / 1e6) - (end - first) / audio.RATE * 1e3
                            for (a, b), (first, end) in zip(keys, heard)]
            offsets = [(a - recorder.sample_ns(first)) / 1e6 for (a, _), (first, _) in
                       zip(keys, heard)]
            extra = (f"marks against the heard tones: largest {max(abs(d) for d in length_diffs):.3f} ms;"
                     f" edges {statistics.median(offsets):+.1f} ms (median), spread "
                     f"{max(offsets) - min(offsets):.2f} ms")
        else:
            extra = f"{len(heard)} tones heard against {len(keys)} marks"
        keyer.process.terminate()
        keyer.wait_exit()
        port.close()
        return keys, extra


def run_cwdaemon(busy):
    tmp = os.environ.get("TMPDIR", "/tmp")
    port = serial_line.Port(tmp, f"cwdaemon-{os.getpid()}-{busy}.log")
    if os.path.exists(port.log):
        os.unlink(port.log)
    udp = rig.free_port()
    process = subprocess.Popen(["cwdaemon", "-n", "-x", "n", "-d", port.path.replace("/dev/", ""),
                                "-p", str(udp), "-s", str(WPM)],
                               env=port.env(os.environ), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        harness.wait_until(lambda: len(port.records()) >= 2, 10, "cwdaemon to open the port")
        with Spinners(busy):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(MESSAGE.encode(), ("127.0.0.1", udp))
            marks = sum(len(m) for m in ("-", "...", "-", "-", "-..", ".", "--.-", "--..", "-----",
                                         "-..-", "-.--", "--..", "-...-"))
            harness.wait_until(lambda: len([i for i in port.intervals("DTR") if i[1]]) >= marks,
                               60, "cwdaemon's marks", interval=0.2)
    finally:
        process.terminate()
        process.wait()
    keys = [i for i in port.intervals("DTR") if i[1] is not None]
    port.close()
    os.unlink(port.log)
    return keys, ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--busy-per-cpu", type=int, default=4)
    parser.add_argument("--peer", default="both")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--keep-logs", metavar="DIR")
    args = parser.parse_args()
    global KEEP_LOGS
    KEEP_LOGS = args.keep_logs
    args.build_dir = os.path.abspath(args.build_dir)
    os.environ.setdefault("MARLIVOX_XPING", os.path.join(args.build_dir, "tests", "xping"))
    os.environ.setdefault("MARLIVOX_MODEM_RECORDER",
                          os.path.join(args.build_dir, "tests", "modem_recorder.so"))
    binary = os.path.join(args.build_dir, "marlivox")
    busy = args.busy_per_cpu * os.cpu_count()
    print(f"{MESSAGE!r} at {WPM} WPM (unit {UNIT_MS:.0f} ms) on DTR of a pty, "
          f"{os.cpu_count()} processors, {args.runs} run(s)")
    print(f"| run | keyer | busy processes {HEADER} against the sound |")
    print("|---" * 11 + "|")
    totals = {}
    for run in range(1, args.runs + 1):
        for load in (0, busy):
            if args.peer in ("keyer", "both"):
                keys, extra = run_keyer(binary, load)
                summary(run, "marlivox --key-line", load, keys, extra, totals)
            if args.peer in ("cwdaemon", "both"):
                keys, extra = run_cwdaemon(load)
                summary(run, "cwdaemon -x n", load, keys, extra, totals)
    print()
    print(f"All runs together:\n\n| keyer | busy processes {HEADER}")
    print("|---" * 9 + "|")
    for (name, load), (marks, spaces, gaps) in totals.items():
        print(f"| {name} | {load} | {errors_cells(marks)} | {errors_cells(spaces)} "
              f"| {max(gaps):.1f} |")


if __name__ == "__main__":
    main()
