#!/usr/bin/python3
"""Footprint of the keyer without a window (`marlivox --no-window --run`)
beside the keyer with its window (`marlivox --run`), keying the same Run, in
one session of the end-to-end harness: a private Xvfb (for the window only;
the keyer without one runs with DISPLAY unset) and a private PulseAudio
server with a null sink, no accessibility bus.

For each program and each run, over the same stretches of the same Run:

  - keying: the first seconds of a transmission;
  - idle: a stretch of the long pause between two transmissions, when the
    keyer only sleeps (the window waiting for a click is the other idle state
    of the keyer with a window, measured too as "window, waiting");

the wake-ups (voluntary and involuntary context switches of all threads),
the processor time (utime + stime) and the resident memory (VmRSS at the
end of the stretch, VmHWM at the end of the run); and the libraries the
process has mapped (Qt or not). Prints one Markdown table of medians and the
per-run figures.

Usage: bench/beacon_footprint.py [--runs N] [--period S] BUILD_DIR
Python 3 standard library only, and the harness.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
UNIT_MS = 50
MESSAGE = "TEST DE QZ0XYZ TEST DE QZ0XYZ"  # about 9 s at 50 ms
PAUSE_MS = 20000


def settings(count):
    values = ["800", str(UNIT_MS), MESSAGE, "0", str(PAUSE_MS), str(count), "0",
              "vakant", "vakant", "vakant"]
    return "".join(f"MV{i:03d}    {v}\r\n" for i, v in enumerate(values, 1)).encode()


def sample(pid):
    """(context switches of all threads, cpu ticks, VmRSS kB, VmHWM kB)."""
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    rss = hwm = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return switches, ticks, rss, hwm


def measure(pid, period):
    a = sample(pid)
    time.sleep(period)
    b = sample(pid)
    return {"wakeups_per_s": (b[0] - a[0]) / period,
            "cpu_ms_per_s": (b[1] - a[1]) * 1000.0 / CLK_TCK / period,
            "rss_kb": b[2], "hwm_kb": b[3]}


def maps_qt(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libQt6" in f.read()


def one_run(session, n, window, period):
    workdir = session.workdir(f"{'window' if window else 'beacon'}{n}")
    with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
        f.write(settings(2))
    env = dict(session.env)
    if not window:
        env.pop("DISPLAY", None)
    options = ["--run"] if window else ["--no-window", "--run"]
    start_sample = harness.audio.wav_sample_count(session.recording_path)
    keyer = session.start_keyer(workdir, env=env, wait_window=window, options=options)
    # Keying: from the first tone heard on.
    session.wait_for_tones(1, start_sample=start_sample, timeout=60)
    keying = measure(keyer.pid, period)
    # Idle: the pause after the first transmission, once its last tone is heard.
    first = len(harness.audio.keyed_tones(MESSAGE, UNIT_MS))
    session.wait_for_tones(first, start_sample=start_sample, timeout=60)
    time.sleep(1.0)
    idle = measure(keyer.pid, period)
    qt = maps_qt(keyer.pid)
    keyer.stop()
    return keying, idle, qt


def waiting_window(session, period):
    workdir = session.workdir("waiting")
    with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
        f.write(settings(2))
    keyer = session.start_keyer(workdir)
    time.sleep(2.0)
    result = measure(keyer.pid, period)
    keyer.stop()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--period", type=float, default=5.0)
    parser.add_argument("build_dir")
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build_dir), "marlivox")
    os.environ.setdefault("MARLIVOX_XPING", os.path.join(args.build_dir, "tests", "xping"))
    rows = {}
    with harness.Session(binary, sound=True, accessibility=False) as session:
        session.start_recording()
        for n in range(args.runs):
            for window in (True, False):
                keying, idle, qt = one_run(session, n, window, args.period)
                name = "window (--run)" if window else "no window (--no-window --run)"
                rows.setdefault((name, "keying"), []).append(keying)
                rows.setdefault((name, "idle, pause between transmissions"), []).append(idle)
                rows.setdefault((name, "Qt mapped"), []).append(qt)
                print(f"run {n} {name}: keying {keying}, idle {idle}, Qt mapped {qt}",
                      flush=True)
            waiting = waiting_window(session, args.period)
            rows.setdefault(("window (no --run)", "idle, waiting for a click"), []).append(waiting)
            print(f"run {n} window waiting: {waiting}", flush=True)
        session.stop_recording()
    print()
    print(f"| program | stretch | wake-ups/s | CPU ms/s | VmRSS MiB | VmHWM MiB |")
    print("|---|---|---|---|---|---|")
    for (name, stretch), values in rows.items():
        if stretch == "Qt mapped":
            continue
        med = {k: statistics.median(v[k] for v in values) for k in values[0]}
        print(f"| {name} | {stretch} | {med['wakeups_per_s']:.1f} | {med['cpu_ms_per_s']:.2f} | "
              f"{med['rss_kb'] / 1024:.1f} | {med['hwm_kb'] / 1024:.1f} |")
    for (name, stretch), values in rows.items():
        if stretch == "Qt mapped":
            print(f"{name}: Qt libraries mapped in every run: {all(values)}, in none: "
                  f"{not any(values)}")


if __name__ == "__main__":
    main()
