#!/usr/bin/python3
"""The window against the sound as heard: the real keyer keys a Test while
the pixels of its sent-text display and its status line are watched every
millisecond (tests/xping watch) and the sound is recorded from a private
null sink with the time each piece arrives (audio.TimedRecorder), both on
the monotonic clock. For each character that sounds, the bench takes the
time from its first tone heard to the change of the sent-text display that
shows it; and the time from the end of the message heard (its last tone and
the letter gap after it) to "Klart". Positive: the window shows it after it
is heard.

One Test a session (a PipeWire server just started runs its sink's clock off
the monotonic one for a while, which a longer recording would take for a
lag), idle and beside --busy busy loops.

Usage: bench/display_timing.py BUILD_DIR [--tests N] [--busy N]
                               [--servers pulseaudio,pipewire] [--latency-ms MS]
BUILD_DIR holds the built `marlivox` and `tests/xping`. Python 3 standard
library only; uses the end-to-end harness in tests/e2e.
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import audio  # noqa: E402
from test_clean_signal import sound_session  # noqa: E402
from test_keying import grouped, settings_file, watched_test  # noqa: E402

MESSAGE = "TEST DE QZ0"
UNIT_MS = 50


def one_test(binary, server, latency_ms=None):
    """(lags of the characters, lag of Klart, changes seen, tones heard) in
    ms for one Test."""
    with sound_session(binary, server) as session:
        if latency_ms:
            session.env["PULSE_LATENCY_MSEC"] = str(latency_ms)
        changes, recorder, _ = watched_test(
            session, settings_file(tone=700, unit=UNIT_MS, message=MESSAGE, carrier=0,
                                   repeat_pause=0, count=1, carrier_pause=0))
    tones = audio.tone_segments(recorder.samples())
    tones, _ = audio.bridge_dropouts(tones, UNIT_MS * 48)
    sent = grouped(t for t, index in changes[2:] if index == 0)
    status = [t for t, index in changes[2:] if index == 1]
    # A space changes no pixel of the display (it is the text's last
    # character): the changes seen are those of the other characters.
    lags = []
    tone = 0
    for ch, shown in zip(MESSAGE.replace(" ", ""), sent):
        if tone >= len(tones):
            break
        lags.append((shown - recorder.time_ns(tones[tone][0], 1.0)) / 1e6)
        tone += len(audio.MORSE[ch])
    end_heard = recorder.time_ns(tones[-1][1], 1.0) + 4 * UNIT_MS * 1e6
    klart = (status[-1] - end_heard) / 1e6 if status else None
    return lags, klart, len(sent), len(tones)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--tests", type=int, default=5)
    parser.add_argument("--busy", type=int, default=8)
    parser.add_argument("--servers", default="pulseaudio,pipewire")
    parser.add_argument("--latency-ms", type=int, default=None,
                        help="PULSE_LATENCY_MSEC for the keyer (its own default: 240)")
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build), "marlivox")
    os.environ.setdefault("MARLIVOX_XPING", os.path.join(os.path.abspath(args.build),
                                                         "tests", "xping"))
    print(f"{MESSAGE!r} at UnitMs {UNIT_MS}, one Test a session; ms from heard to shown")
    print("| server | load | Tests | characters | their lag: median, smallest, largest "
          "| Klart's lag: smallest, largest |")
    print("|---|---|---|---|---|---|")
    for server in args.servers.split(","):
        for load in (0, args.busy):
            busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(load)]
            try:
                results = [one_test(binary, server, args.latency_ms) for _ in range(args.tests)]
            finally:
                for p in busy:
                    p.kill()
                    p.wait()
            lags = [lag for r in results for lag in r[0]]
            klarts = [r[1] for r in results if r[1] is not None]
            counts = ", ".join(f"{r[2]}/{r[3]}" for r in results)
            firsts = ", ".join(f"{r[0][0]:+.1f}" if r[0] else "-" for r in results)
            print(f"| {server} | {'idle' if load == 0 else f'{load} busy'} | {len(results)} "
                  f"| {len(lags)} | {statistics.median(lags):+.1f}, {min(lags):+.1f}, "
                  f"{max(lags):+.1f} | {min(klarts):+.1f}, {max(klarts):+.1f} |", flush=True)
            print(f"  (changes of the display / tones heard, each Test: {counts}; "
                  f"the first character's lag: {firsts})", flush=True)


if __name__ == "__main__":
    main()
