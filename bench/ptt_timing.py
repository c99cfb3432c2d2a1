#!/usr/bin/python3
"""Push-to-talk against the sound as heard: the real keyer keys hamlib's rig
daemon (`rigctld -m 1`, the dummy rig, on a private port) through --ptt while
a Run of a few transmissions is recorded from a private PulseAudio null sink.
The daemon's own time-stamped log says when it set the rig's PTT; the
recorder notes when each sample reached the sink. Both on the monotonic clock,
the bench prints for each transmission the time from PTT on to its first
sample heard (against --ptt-lead) and from its last sample heard to PTT off
(against --ptt-tail), and their median and largest error.

The two errors split into a part common to both (the sound heard earlier or
later than the sound output's delay says: lead and tail move in opposite
directions) and PTT's own part (the worker late, the daemon slow: both move
the same way). Both are printed.

With --short-pauses the bench instead keys Runs of 20 x "E" at UnitMs 30
with the default lead (100) and tail (50) and pauses of 400, 160 and 140 ms
(heard silences of about 420, 180 and 160 ms between transmissions), where
the daemon's answer to an "off" (some 50 ms with rigctld 4.5) must not cut
the next "on"'s lead: for each pause it prints the silence heard, the lead of
each transmission whose PTT went on (median and smallest), and how many
transmissions PTT was kept on into.

Usage: bench/ptt_timing.py BUILD_DIR [--lead MS] [--tail MS] [--count N] [--busy]
                             [--server pulseaudio|pipewire]
       bench/ptt_timing.py BUILD_DIR --short-pauses [--busy]
BUILD_DIR holds the built `marlivox` and `tests/xping`. --server pipewire
records from PipeWire with its PulseAudio service instead, as a Debian 12
desktop runs it; there measure one transmission a session (--count 1): a
PipeWire server just started runs its sink's clock off the monotonic one
for a while, and the recording's times drift from one transmission to the
next. --busy runs as many
busy loops as there are processors beside it. Python 3 standard library only;
uses the end-to-end harness in tests/e2e.
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import audio  # noqa: E402
import harness  # noqa: E402
import rig  # noqa: E402
from test_clean_signal import sound_session  # noqa: E402

MESSAGE = "TEST DE QZ0XYZ"
UNIT_MS = 50
REPEAT_PAUSE_MS = 1000


def settings_file(count, message=MESSAGE, unit_ms=UNIT_MS, pause_ms=REPEAT_PAUSE_MS):
    values = ["800", str(unit_ms), message, "0", str(pause_ms), str(count), "0",
              "vakant", "vakant", "vakant"]
    return "".join(f"MV{i:03d}".ljust(9) + f"{v}\r\n" for i, v in enumerate(values, 1)).encode()


def measure_short_pause(binary, pause_ms, count=20):
    """A Run of `count` x "E" at unit 30 with default lead and tail: the
    silences heard between transmissions (ms), the leads (ms) of the
    transmissions whose PTT went on, and how many PTT was kept on into."""
    with harness.Session(binary, sound=True, accessibility=False) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        workdir = session.workdir()
        with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
            f.write(settings_file(count, "E", 30, pause_ms))
        recorder = rig.TimedRecorder(session.env)
        try:
            keyer = session.start_keyer(workdir, options=["--ptt", f"127.0.0.1:{port}"])
            keyer.click_button("Kör")
            def done():
                heard = len(audio.tone_segments(recorder.samples()))
                return heard >= count and rig_log.state() == 0
            try:
                harness.wait_until(done, 60, "the Run's end", interval=0.5)
            except harness.HarnessError:
                raise SystemExit(f"heard {len(audio.tone_segments(recorder.samples()))} tones, "
                                 f"PTT {rig_log.state()}, keyer: {keyer.stderr()!r}")
        finally:
            recorder.stop()
        heard = audio.tone_segments(recorder.samples())
        if len(heard) != count:
            raise SystemExit(f"heard {len(heard)} tones, not {count}")
        keyed = rig_log.intervals()
        silences = [(b[0] - a[1]) * 1000 / rig.RATE for a, b in zip(heard, heard[1:])]
        leads, kept = [], 0
        for first, _ in heard:
            first_ns = recorder.sample_ns(first)
            # The time PTT went on last before this tone; when that was
            # before the tone before it, PTT was kept on.
            on = max((on for on, _ in keyed if on <= first_ns + 5_000_000), default=None)
            earlier = [recorder.sample_ns(e) for f, e in heard if e < first]
            if on is None:
                raise SystemExit("a tone heard without PTT")
            if earlier and on < max(earlier):
                kept += 1
            else:
                leads.append((first_ns - on) / 1e6)
        harness.log(f"pause {pause_ms}: silences", [round(x) for x in silences])
        harness.log(f"pause {pause_ms}: leads", [round(x, 1) for x in leads])
        return silences, leads, kept


PAUSES = (300, 60, 40, 0)


def short_pauses(binary):
    print('Runs of 20 x "E" at UnitMs 30, --ptt-lead 100 --ptt-tail 50 (the defaults)')
    print("pause  silence heard  transmissions keyed  kept on  lead median  lead smallest (ms)")
    for pause in PAUSES:
        silences, leads, kept = measure_short_pause(binary, pause)
        print(f"{pause:5d}  {statistics.median(silences):13.0f}  {len(leads):19d}  {kept:7d}"
              f"  {statistics.median(leads):11.1f}  {min(leads):13.1f}", flush=True)


def measure(binary, lead, tail, count, server):
    with sound_session(binary, server) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        workdir = session.workdir()
        with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
            f.write(settings_file(count))
        recorder = rig.TimedRecorder(session.env)
        try:
            keyer = session.start_keyer(workdir, options=[
                "--ptt", f"127.0.0.1:{port}", "--ptt-lead", str(lead), "--ptt-tail", str(tail)])
            keyer.click_button("Kör")
            harness.wait_until(lambda: len(rig_log.intervals()) == count and rig_log.state() == 0,
                               600, f"{count} transmissions keyed", interval=0.5)
        finally:
            recorder.stop()
        # Words are 550 ms apart at most, transmissions 1200 ms.
        heard = rig.transmissions(audio.tone_segments(recorder.samples()),
                                  gap_samples=rig.RATE * 900 // 1000)
        keyed = rig_log.intervals()
        if len(heard) != len(keyed):
            raise SystemExit(f"heard {len(heard)} transmissions, PTT was on {len(keyed)} times")
        return [((recorder.sample_ns(first) - on) / 1e6, (off - recorder.sample_ns(end)) / 1e6)
                for (first, end), (on, off) in zip(heard, keyed)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--lead", type=int, default=20)
    parser.add_argument("--tail", type=int, default=50)
    parser.add_argument("--count", type=int, default=5)
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--short-pauses", action="store_true")
    parser.add_argument("--server", default="pulseaudio", choices=("pulseaudio", "pipewire"))
    args = parser.parse_args()
    binary = os.path.join(args.build_dir, "marlivox")
    os.environ.setdefault("MARLIVOX_XPING", os.path.join(args.build_dir, "tests", "xping"))
    busy = []
    if args.busy:
        busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                for _ in range(os.cpu_count() or 1)]
    try:
        if args.short_pauses:
            short_pauses(binary)
            return
        figures = measure(binary, args.lead, args.tail, args.count, args.server)
    finally:
        for p in busy:
            p.kill()
            p.wait()
    print(f"Run of {args.count} transmissions of {MESSAGE!r} at UnitMs {UNIT_MS}, "
          f"--ptt-lead {args.lead} --ptt-tail {args.tail}{', busy' if args.busy else ''}, "
          f"{args.server}")
    print("transmission  PTT on to first sound  last sound to PTT off   (ms)")
    for n, (lead, tail) in enumerate(figures, 1):
        print(f"{n:12d}  {lead:21.2f}  {tail:21.2f}")
    lead_err = [lead - args.lead for lead, _ in figures]
    tail_err = [tail - args.tail for _, tail in figures]
    print(f"error of lead: median {statistics.median(lead_err):+.2f}, "
          f"largest {max(lead_err, key=abs):+.2f} ms")
    print(f"error of tail: median {statistics.median(tail_err):+.2f}, "
          f"largest {max(tail_err, key=abs):+.2f} ms")
    sound = [(t - l) / 2 for l, t in zip(lead_err, tail_err)]
    own = [(t + l) / 2 for l, t in zip(lead_err, tail_err)]
    print(f"  of which the sound heard earlier than the output's delay says: "
          f"median {statistics.median(sound):+.2f} ms")
    print(f"  and PTT's own (worker and daemon late): median {statistics.median(own):+.2f}, "
          f"largest {max(own, key=abs):+.2f} ms")


if __name__ == "__main__":
    main()
