#!/usr/bin/python3
"""How wide the keyed signal is: the occupied bandwidth of the real keyer's
"Test", recorded through a sound server, with square and with shaped edges,
beside an ideal keying of the same text.

Usage:
  bench/signal_width.py BUILD_DIR [--units 50,20] [--rises 0,5] [--repeats N]
                        [--server pulseaudio|pipewire]

BUILD_DIR holds the built `marlivox` and `tests/xping`. For each unit
(UnitMs) and each slope (`--rise-ms`, 0 = square edges) the keyer gets a
settings file with 800 Hz, "TEST DE QZ0XYZ =", no carrier, is started under a
private Xvfb and a private sound server (PulseAudio, or PipeWire with its
PulseAudio service and wireplumber), and "Test" is clicked N times while the
null sink is recorded. Each recording of one Test is measured: a Welch power
spectrum (Hann window of 8192 points, half overlap, only frames that hold
sound), normalised to its peak; the width is the distance between the lowest
and the highest frequency above -40 and -60 dB. Beside it, the same text keyed
by this script with exact timing and 5 ms raised-cosine slopes centred on
each edge. Also per Test: the text decoded and the largest difference of a
tone's or a gap's length from its nominal one, timed at half amplitude.
Printed as a markdown table (progress on stderr). Needs numpy.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import audio  # noqa: E402
import harness  # noqa: E402
from test_clean_signal import sound_session  # noqa: E402
from test_keying import settings_file, wait_status  # noqa: E402

MESSAGE = "TEST DE QZ0XYZ ="
harness.log = lambda *parts: print("[e2e]", *parts, file=sys.stderr, flush=True)


def measure(binary, server, unit, rise, repeats):
    """Per Test: (widths at -40 and -60 dB, decoded text, largest length
    difference in ms at half amplitude)."""
    results = []
    nominal = audio.keyed_tones(MESSAGE, unit)
    with sound_session(binary, server) as session:
        workdir = session.workdir()
        with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
            f.write(settings_file(tone=800, unit=unit, message=MESSAGE, carrier=0,
                                  repeat_pause=0, count=1, carrier_pause=0))
        capture = session.start_recording()
        keyer = session.start_keyer(workdir, options=["--rise-ms", str(rise)])
        tones = sum(len(audio.MORSE[c]) for c in MESSAGE if c != " ")
        for n in range(repeats):
            start = audio.wav_sample_count(capture)
            keyer.click_button("Test")
            session.wait_for_tones(tones, start_sample=start, unit_ms=unit)
            wait_status(keyer, "Klart")
            time.sleep(0.3)
            rate, samples = audio.read_wav(capture)
            samples = samples[start:]
            widths = audio.occupied_width(samples, rate)
            decoded = [t["text"] for t in audio.decode(audio.tone_segments(samples),
                                                        rate=rate, unit_ms=unit)]
            edges = audio.half_amplitude_tones(samples, rate=rate)
            worst = None
            if len(edges) == len(nominal):
                diffs = [(b - a) * 1000 / rate - (nb - na)
                         for (a, b), (na, nb) in zip(edges, nominal)]
                diffs += [(edges[k + 1][0] - edges[k][1]) * 1000 / rate
                          - (nominal[k + 1][0] - nominal[k][1]) for k in range(len(edges) - 1)]
                worst = max(diffs, key=abs)
            results.append((widths, " ".join(decoded), worst))
            print(f"[bench] {server}, unit {unit}, --rise-ms {rise}, Test {n + 1}: {widths} Hz, "
                  f"{decoded}, largest difference {worst}", file=sys.stderr, flush=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--units", default="50,20")
    parser.add_argument("--rises", default="0,5")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--server", default="pulseaudio", choices=["pulseaudio", "pipewire"])
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    os.environ.setdefault("MARLIVOX_XPING", os.path.join(build_dir, "tests", "xping"))
    binary = os.path.join(build_dir, "marlivox")
    units = [int(u) for u in args.units.split(",")]
    rises = [int(r) for r in args.rises.split(",")]

    print(f"Message {MESSAGE!r}, 800 Hz, no carrier; {args.repeats} Tests each, recorded from "
          f"a null sink of {args.server}; {os.cpu_count()} processors. Width of the band above "
          "-40 and -60 dB of the peak (Welch, Hann 8192, half overlap, frames with sound), "
          "median of the Tests and largest; \"rhythm\": the largest difference of a tone or gap "
          "from its nominal length, timed at half amplitude, over all Tests.\n")
    print("| UnitMs | keying | -40 dB (Hz) | -60 dB (Hz) | largest -40 / -60 | rhythm (ms) | "
          "decoded right |")
    print("|---|---|---|---|---|---|---|")
    for unit in units:
        ideal = audio.occupied_width(audio.ideal_keying(MESSAGE, unit, rise_ms=5))
        print(f"| {unit} | ideal, 5 ms raised cosine | {ideal[0]:.0f} | {ideal[1]:.0f} | | 0 | |")
        for rise in rises:
            results = measure(binary, args.server, unit, rise, args.repeats)
            w40 = [r[0][0] for r in results]
            w60 = [r[0][1] for r in results]
            worst = [r[2] for r in results if r[2] is not None]
            rhythm = f"{max(map(abs, worst)):.3f}" if len(worst) == len(results) else "unpaired"
            right = sum(1 for r in results if r[1] == MESSAGE)
            label = "square edges (`--rise-ms 0`)" if rise == 0 else f"`--rise-ms {rise}`"
            print(f"| {unit} | {label} | {statistics.median(w40):.0f} | "
                  f"{statistics.median(w60):.0f} | {max(w40):.0f} / {max(w60):.0f} | {rhythm} | "
                  f"{right} of {len(results)} |", flush=True)


if __name__ == "__main__":
    main()
