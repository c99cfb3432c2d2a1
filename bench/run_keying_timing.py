#!/usr/bin/python3
"""The keying rhythm as heard: the real keyer under a private Xvfb with a
private PulseAudio server, its null sink recorded and every tone edge found to
the sample, idle and with busy processes beside it.

Usage:
  bench/run_keying_timing.py BUILD_DIR [--repeats N] [--units 50,20]
                             [--load N | --loads 0,4] [--stops 3x150]
                             [--servers pulseaudio,pipewire] [--message TEXT]
                             [--run-minutes M] [--sound-only] [--alsa]
                             [--rise-ms MS] [--carry-rates] [--latency-ms MS]

BUILD_DIR holds the built `marlivox` and `tests/xping`. For each unit length
(`--units`, UnitMs) and each load (`--loads`: that many pure CPU spinners,
`sh -c 'while :; do :; done'`, run beside the keyer while it keys and killed
afterwards, also on error) the keyer gets a settings file with 800 Hz,
"TEST DE QZ0XYZ =", no carrier and a 600 ms pause, and:

- "Test" is clicked N times (`--repeats`, each after the previous one ended;
  0 skips the Tests);
- with `--run-minutes M`, "Kör" is clicked once with the repeat count that
  keys about M minutes, in a session of its own.

With `--stops NxMS` the Tests are measured once more without busy processes
but with the keyer's process stopped N times for MS ms during each Test
(SIGSTOP, then SIGCONT), at random moments, one in each Nth of the message.
`--servers` names the sound servers measured in turn: a private PulseAudio
server, or PipeWire with its PulseAudio service (as a Debian 12 desktop runs
it; the same null sink "capture"). `--message` keys another text.

Printed as markdown tables (stdout; progress goes to stderr): for tones,
silences (and the pauses between the transmissions of a Run) the share
within 0.1 ms and within 1 ms of the nominal length and the largest
difference; the same for every edge against its schedule (its distance from
the first tone, where small slips add up); the dropouts inside tones; the
text decoded from the recording of each transmission against the keyed one
(tone under 2 units a dot, else a dash; silence under 2 units within the
character, under 5 between characters, else between words; "#" for a
pattern that is no character); and the delay
from the click to the sound: at the first tone and at the last edge of each
Test, and at the first tone of every transmission of a Run (against click
time + nominal offset of that transmission), with its steps of over 1 ms.
The binary is copied at the start, so a rebuild meanwhile changes nothing;
the first line names its build time and source commit. Each keyer starts as
one never run before, learning the sound output's rate afresh, unless
--carry-rates hands every keyer the file of kept rates
(~/.local/state/marlivox/sound-rates) that the one before it left.
--latency-ms MS starts every keyer with PULSE_LATENCY_MSEC=MS, the queue it
asks of the server (its own default: 240). With --rise-ms MS
the keyer is started with that option (tones rise and fall over MS ms) and
every tone is timed at half amplitude instead, where its slopes are centred
(numpy: the tone demodulated at 800 Hz, its envelope averaged twice over one
period, which leaves the middle of a symmetric slope where it is). With
--sound-only the same rhythm is keyed by bench/sound_rhythm (the sound output
and plain sleeps, no window) and the delay from each StartToneLoop call to its
tone at the sink is reported instead. Python 3 standard library only (numpy
for --rise-ms); uses the end-to-end harness in tests/e2e, and its recorder,
tone finder and Morse decoder (tests/e2e/audio.py).

Times of samples on the monotonic clock (the one the keyer and this script
use) come from when the recorder's pieces arrive: the sound server's sample
clock drifts against it (some 160 ppm), so each sample is placed by the lower
envelope of arrival time minus the samples before it over the pieces within
`--window` seconds around it, an upper bound within the recorder's own
wake-up latency; the sink clock's rate over a whole recording, from the same
envelope near its two ends, puts the edges on the monotonic clock. The click
is sent to the X server through its XTEST extension on a connection of the
script's own and followed by a round trip: its time is the end of that round
trip, the server having made the click by then; the round trip's length is
shown beside ("click span").
"""

import argparse
import os
import random
import threading
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import audio  # noqa: E402
import harness  # noqa: E402
from audio import MORSE, RATE, TimedRecorder  # noqa: E402
from test_clean_signal import start_pipewire  # noqa: E402

THRESHOLD = 1000  # 16-bit capture: every tone sample but phases 0 and 30 is above 3400
MESSAGE = "TEST DE QZ0XYZ ="
REPEAT_PAUSE_MS = 600
SPINNER = ["sh", "-c", "while :; do :; done"]
RISE_MS = 0  # --rise-ms: the keyer's slopes; tones are then timed at half amplitude
SAMPLE_MS = 1000.0 / RATE


def note(*parts):
    """Progress goes to stderr, so that stdout is the tables alone."""
    print("[bench]", *parts, file=sys.stderr, flush=True)


# The harness's own progress lines too.
harness.log = lambda *parts: print("[e2e]", *parts, file=sys.stderr, flush=True)


def settings_file(unit, repeat_count=1):
    """marlivox.cnf: ten lines, the key padded to 9 characters, CR LF."""
    values = ["800", str(unit), MESSAGE, "0", str(REPEAT_PAUSE_MS), str(repeat_count), "0",
              "vakant", "vakant", "vakant"]
    return "".join(f"MV{i:03d}".ljust(9) + f"{v}\r\n" for i, v in enumerate(values, 1)).encode()


def nominal(unit):
    """The nominal tones and the silences between them, in ms: a tone is 1 or 3
    units and is followed by 1 unit; a character by 3 more; a space by 7."""
    tones, silences = [], []
    gap = None
    for ch in MESSAGE:
        if ch == " ":
            gap += 7 * unit
            continue
        for element in MORSE[ch]:
            if gap is not None:
                silences.append(gap)
            tones.append(unit * (1 if element == "." else 3))
            gap = unit
        gap += 3 * unit
    return tones, silences


def message_ms(unit):
    """First tone start to last tone end."""
    tones, silences = nominal(unit)
    return sum(tones) + sum(silences)


def period_ms(unit):
    """One transmission: the message, the gap after its last character
    (element gap and letter gap) and the pause after the text."""
    return message_ms(unit) + 4 * unit + REPEAT_PAUSE_MS


def ms(count):
    return count * 1000.0 / RATE


# ---- finding the tones --------------------------------------------------------

def find_tones(data, begin=0, end=None):
    """The tones in the 16-bit little-endian samples `data` between sample
    indices `begin` and `end`, as (start, end) sample indices, end exclusive,
    to the sample: loud samples no more than 9 quiet ones apart (the zero
    crossings of 800 Hz are one or two samples; a stream that runs dry leaves
    far more). A tone begins with the sample 0 of its first period, just
    before its first loud sample; it ends after its last loud sample (a tone
    cut exactly after phase 0 or 30 would read one sample short). Shaped
    tones (RISE_MS) are timed at half amplitude, to a fraction of a sample."""
    if RISE_MS > 0:
        import numpy as np
        samples = np.frombuffer(bytes(data[:len(data) // 2 * 2]), dtype="<i2")
        return audio.half_amplitude_tones(samples, rate=RATE, start=begin, end=end)
    return [(first - 1, last) for first, last in
            audio.tone_segments(data, threshold=THRESHOLD, bridge=10, start=begin, end=end)]


def split_transmissions(tones, unit):
    """Cuts the tones of a Run into transmissions at the silences longer than
    halfway between a word gap and the pause after a transmission."""
    limit = (7 * unit + 4 * unit + REPEAT_PAUSE_MS) / 2 * RATE / 1000
    return audio.split_transmissions(tones, limit)


def decode(tones, unit):
    """The text of one transmission as heard: a tone under 2 units is a dot,
    a longer one a dash; a silence under 2 units stays in the character,
    under 5 units ends it, a longer one ends the word. "#" for a pattern that
    is no character. Every tone keys an element, and a dropout inside a tone
    is not bridged here: it shows in the text."""
    return audio.decode(tones, unit_ms=unit, carrier_units=None, break_units=None,
                        letter_units=2, word_units=5, dropout_units=0)[0]["text"]


def transmission(tones, unit):
    """One transmission's tones against the nominal rhythm: the decoded text,
    the dropouts and, when the tones pair up with the keyed ones, the
    differences of tones and silences (measured minus nominal, ms)."""
    tones_nominal, silences_nominal = nominal(unit)
    result = {"text": decode(tones, unit), "first": tones[0][0], "last": tones[-1][1],
              "paired": False, "tone_diffs": [], "silence_diffs": [], "edge_diffs": [],
              "dropouts": 0}
    # A stream that underruns puts silence inside a tone. While more tones
    # are found than keyed, the two closest are joined into one (its length
    # then includes the dropout) and the dropout is counted.
    joined = list(tones)
    while len(joined) > len(tones_nominal):
        k = min(range(len(joined) - 1), key=lambda i: joined[i + 1][0] - joined[i][1])
        joined[k:k + 2] = [(joined[k][0], joined[k + 1][1])]
        result["dropouts"] += 1
    if len(joined) == len(tones_nominal):
        result["paired"] = True
        # Every edge against its schedule: its distance from the first tone's
        # start, measured minus nominal (in ms). Slips add up here, where the
        # lengths of tones and silences show each one only once.
        offset = 0
        for k, (a, b) in enumerate(joined):
            result["edge_diffs"] += [(ms(a - joined[0][0]), offset),
                                     (ms(b - joined[0][0]), offset + tones_nominal[k])]
            offset += tones_nominal[k] + (silences_nominal[k] if k < len(silences_nominal) else 0)
        for k, (a, b) in enumerate(joined):
            result["tone_diffs"].append(ms(b - a) - tones_nominal[k])
            if k + 1 < len(joined):
                result["silence_diffs"].append(ms(joined[k + 1][0] - b) - silences_nominal[k])
    return result


class Spinners:
    """`count` busy processes for as long as the block runs; each is ended by
    its id when the block is left, however it is left."""

    def __init__(self, count):
        self.count = count
        self.processes = []

    def __enter__(self):
        try:
            for _ in range(self.count):
                self.processes.append(subprocess.Popen(SPINNER, stdin=subprocess.DEVNULL))
        except BaseException:
            self.__exit__()
            raise
        if self.count:
            note(f"{self.count} busy process(es) started:", [p.pid for p in self.processes])
        return self

    def __exit__(self, *exc):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
        for p in self.processes:
            p.wait()
        self.processes = []
        return False


class XClick:
    """A button click sent straight to the X server through its XTEST
    extension, on a connection of our own, so that it is known when it
    happened: xdotool takes a hundred milliseconds or so to start and to end,
    and sends its click somewhere in between. The pointer is put over the
    button first (by xdotool, untimed); then the press and the release go in
    one write, followed by a round trip: the server has made the release by
    the time the reply comes, and it made it after the write began."""

    def __init__(self, display):
        number = display.lstrip(":").split(".")[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"/tmp/.X11-unix/X{number}")
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self._read(8)
        if head[0] != 1:
            raise RuntimeError("the X server refused the connection")
        self._read(4 * struct.unpack_from("<H", head, 6)[0])
        self.sequence = 0
        name = b"XTEST"
        self._request(struct.pack("<BxHHxx", 98, 2 + (len(name) + 3) // 4, len(name))
                      + name + b"\0" * (-len(name) % 4))
        reply = self._reply()
        if not reply[8]:
            raise RuntimeError("the X server has no XTEST extension")
        self.opcode = reply[9]

    def _read(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise RuntimeError("the X server closed the connection")
            data += piece
        return data

    def _request(self, data):
        self.sequence += 1
        self.sock.sendall(data)

    def _reply(self):
        """The reply to the last request (events are not asked for)."""
        while True:
            packet = self._read(32)
            if packet[0] == 0:
                raise RuntimeError(f"X error {packet[1]} on request {packet[10]}")
            if packet[0] == 1:
                self._read(4 * struct.unpack_from("<I", packet, 4)[0])
                if struct.unpack_from("<H", packet, 2)[0] == self.sequence & 0xFFFF:
                    return packet

    def _fake(self, kind):
        return struct.pack("<BBHBBxxIIxxxxxxxxhhxxxxxxxB", self.opcode, 2, 9, kind, 1,
                           0, 0, 0, 0, 0)

    def click(self):
        """Presses and releases the first button where the pointer is; returns
        the monotonic times (ns) before the write and after the round trip."""
        self.sequence += 2
        round_trip = struct.pack("<BxH", 43, 1)  # GetInputFocus
        before = time.monotonic_ns()
        self._request(self._fake(4) + self._fake(5) + round_trip)
        self._reply()
        return before, time.monotonic_ns()

    def close(self):
        self.sock.close()


def click(keyer, name):
    """Clicks a button; returns the monotonic times (ns) between which the X
    server made the click."""
    x, y, w, h = harness.BUTTONS[name]
    keyer.session.xdotool("mousemove", "--window", str(keyer.window),
                          str(x + w // 2), str(y + h // 2))
    keyer.sync()
    clicker = XClick(keyer.session.env["DISPLAY"])
    try:
        return clicker.click()
    finally:
        clicker.close()


# With --alsa the keyer uses SDL's ALSA driver, reaching the session's null
# sink through ALSA's PulseAudio plugin (the session's own ~/.asoundrc).
THROUGH_ALSA = False


def start_keyer(session, unit, repeat_count):
    if THROUGH_ALSA:
        with open(os.path.join(session.env["HOME"], ".asoundrc"), "w") as f:
            f.write("pcm.!default { type pulse }\n")
        session.env["SDL_AUDIODRIVER"] = "alsa"
    workdir = session.workdir()
    with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
        f.write(settings_file(unit, repeat_count))
    options = ["--rise-ms", str(RISE_MS)] if RISE_MS > 0 else []
    return session.start_keyer(workdir, options=options)


# ---- the measurements -------------------------------------------------------------

class Session(harness.Session):
    """The harness's session with the sound server SERVER ("pulseaudio" or
    "pipewire")."""

    def __init__(self, binary):
        super().__init__(binary, sound=(SERVER == "pulseaudio"), accessibility=False)

    def __enter__(self):
        super().__enter__()
        if SERVER_LATENCY_MS:
            self.env["PULSE_LATENCY_MSEC"] = str(SERVER_LATENCY_MS)
        try:
            if CARRIED_RATES:
                os.makedirs(self.kept_rates_dir())
                if os.path.exists(CARRIED_RATES):
                    shutil.copy2(CARRIED_RATES, self.kept_rates_dir())
            if SERVER == "pipewire":
                start_pipewire(self)
        except BaseException:
            self.close()
            raise
        return self

    def kept_rates_dir(self):
        return os.path.join(self.env["HOME"], ".local", "state", "marlivox")

    def close(self):
        # The keyers end first, through "Avsluta": a keyer writes its rate as
        # it ends, and a plain SIGTERM ends the window keyer without that.
        for keyer in self.keyers:
            if CARRIED_RATES and keyer.running():
                try:
                    keyer.click_button("Avsluta")
                    keyer.wait_exit(timeout=10)
                except Exception as error:  # a keyer that will not end is stopped below
                    note("the keyer did not end through Avsluta:", error)
            keyer.stop()
        kept = os.path.join(self.kept_rates_dir(), "sound-rates")
        if CARRIED_RATES and os.path.exists(kept):
            shutil.copy2(kept, CARRIED_RATES)
        super().close()


SERVER = "pulseaudio"
# With --carry-rates: the file of kept rates that each session starts from
# and leaves its own in.
CARRIED_RATES = None
# With --latency-ms: PULSE_LATENCY_MSEC for every keyer.
SERVER_LATENCY_MS = None


def stop_during(pid, stops, unit):
    """Stops the process `pid` for `stops` = (count, ms) at random moments of
    a Test that was just clicked, one in each count-th part of the message;
    returns the thread doing it (join it). The process is always continued."""
    count, length_ms = stops
    span = message_ms(unit) / 1000.0
    part = span / count
    moments = [k * part + random.uniform(0, max(0.0, part - length_ms / 1000.0))
               for k in range(count)]
    start = time.monotonic()

    def run():
        for moment in moments:
            time.sleep(max(0.0, start + 0.1 + moment - time.monotonic()))
            os.kill(pid, signal.SIGSTOP)
            try:
                time.sleep(length_ms / 1000.0)
            finally:
                os.kill(pid, signal.SIGCONT)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def measure_tests(binary, unit, repeats, load, window_s, stops=None):
    """Clicks "Test" `repeats` times with `load` spinners beside the keyer,
    and its process stopped during each as `stops` says."""
    tests = []
    with Session(binary) as session:
        recorder = TimedRecorder(session.env)
        try:
            keyer = start_keyer(session, unit, 1)
            with Spinners(load):
                for n in range(repeats):
                    begin = recorder.sample_count()
                    before, after = click(keyer, "Test")
                    stopper = stop_during(keyer.pid, stops, unit) if stops else None
                    # The bench itself stays still while the keyer keys; the
                    # recording is looked at once everything is over.
                    time.sleep(period_ms(unit) / 1000.0)
                    if stopper:
                        stopper.join()
                    keyer.sync(timeout=120)  # the Test is over: the next click starts a new one
                    recorder.wait_more(0.5)
                    tests.append((begin, recorder.sample_count(), before, after))
                    note(f"UnitMs {unit}, load {load}: Test {n + 1} of {repeats} done")
        finally:
            recorder.stop()
    results = []
    nominal_ns = message_ms(unit) * 1e6
    drift = recorder.drift(tests[0][0], tests[-1][1]) if tests else 0.0
    for begin, end, before, after in tests:
        tones = find_tones(recorder.data, begin, end)
        if not tones:
            results.append(None)
            continue
        t = transmission(tones, unit)
        t["click_span"] = (after - before) / 1e6
        t["delay_first"] = (recorder.time_ns(t["first"], window_s) - after) / 1e6
        t["delay_last"] = (recorder.time_ns(t["last"], window_s) - after - nominal_ns) / 1e6
        t["length_diff"] = ms(t["last"] - t["first"]) - message_ms(unit)
        t["edge_diffs"] = [m * (1 + drift) - n for m, n in t["edge_diffs"]]
        on_monotonic(t, unit, drift)
        results.append(t)
    return results, drift


def on_monotonic(t, unit, drift):
    """The lengths of tones and silences in the sink's samples are kept as
    "..._sink"; "tone_diffs" and "silence_diffs" become their lengths on the
    monotonic clock (the keying schedule's), through the sink clock's rate."""
    tones_nominal, silences_nominal = nominal(unit)
    t["tone_diffs_sink"] = t["tone_diffs"]
    t["silence_diffs_sink"] = t["silence_diffs"]
    t["tone_diffs"] = [(d + n) * (1 + drift) - n for d, n in zip(t["tone_diffs"], tones_nominal)]
    t["silence_diffs"] = [(d + n) * (1 + drift) - n
                          for d, n in zip(t["silence_diffs"], silences_nominal)]


def measure_run(binary, unit, minutes, load, window_s):
    """Clicks "Kör" once with a repeat count that keys about `minutes`."""
    count = max(1, round(minutes * 60000 / period_ms(unit)))
    with Session(binary) as session:
        recorder = TimedRecorder(session.env)
        try:
            keyer = start_keyer(session, unit, count)
            with Spinners(load):
                begin = recorder.sample_count()
                before, after = click(keyer, "Kör")
                note(f"UnitMs {unit}, load {load}: Run of {count} transmissions, "
                     f"{count * period_ms(unit) / 60000:.1f} min")
                time.sleep(count * period_ms(unit) / 1000.0)
                keyer.sync(timeout=300)
                recorder.wait_more(0.5)
                end = recorder.sample_count()
        finally:
            recorder.stop()
    tones = find_tones(recorder.data, begin, end)
    period = period_ms(unit) * RATE / 1000
    run = {"count": count, "click_span": (after - before) / 1e6, "transmissions": {},
           "extra": [], "pause_diffs": [], "edge_diffs": [], "drift": 0.0}
    if not tones:
        return run
    origin = tones[0][0]
    scale = 1 + recorder.drift(begin, end)
    run["drift"] = scale - 1
    previous = None
    for group in split_transmissions(tones, unit):
        t = transmission(group, unit)
        on_monotonic(t, unit, scale - 1)
        # Which transmission this is follows from where it starts.
        k = round((t["first"] - origin) / period)
        if k in run["transmissions"] or not 0 <= k < count:
            run["extra"].append(t)
            continue
        t["delay"] = (recorder.time_ns(t["first"], window_s) - after
                      - k * period_ms(unit) * 1e6) / 1e6
        run["transmissions"][k] = t
        start = ms(t["first"] - origin) * scale - k * period_ms(unit)
        run["edge_diffs"] += [start + m * scale - n for m, n in t["edge_diffs"]]
        if previous is not None and previous[0] == k - 1:
            run["pause_diffs"].append(ms(t["first"] - previous[1]["last"])
                                      - (4 * unit + REPEAT_PAUSE_MS))
        previous = (k, t)
    return run


def capture_sound_only(build_dir, binary, unit, repeats, load):
    """bench/sound_rhythm keys the rhythm with the sound output alone."""
    with harness.Session(binary, sound=True, accessibility=False) as session:
        starts_path = os.path.join(session.workdir(), "starts.txt")
        recorder = TimedRecorder(session.env)
        try:
            with Spinners(load):
                subprocess.run([os.path.join(build_dir, "bench", "sound_rhythm"), str(unit),
                                str(repeats), str(REPEAT_PAUSE_MS), starts_path],
                               env=session.env, check=True)
        finally:
            recorder.stop()
        with open(starts_path) as f:
            calls = [int(line) for line in f]
    tones = find_tones(recorder.data)
    results = [transmission(group, unit) for group in split_transmissions(tones, unit)]
    delays = []
    if len(calls) == len(tones):
        values = [(recorder.first_sample_ns + a * 1e9 / RATE - call) / 1e6
                  for (a, _), call in zip(tones, calls)]
        per = len(nominal(unit)[0])
        delays = [values[i:i + per] for i in range(0, len(values), per)]
    else:
        note(f"{len(calls)} calls against {len(tones)} tones: no delays")
    return results, delays


# ---- the tables -----------------------------------------------------------------

def shares_row(label, diffs):
    if not diffs:
        return f"| {label} | 0 | | | | |"
    n = len(diffs)
    # One sample, and what the sink clock's measured rate may be off by.
    within = [sum(1 for d in diffs if abs(d) <= limit + 1e-9)
              for limit in (SAMPLE_MS * 1.05, 0.1, 1.0)]
    return (f"| {label} | {n} | {within[0]} | {100.0 * within[1] / n:.1f} % "
            f"| {100.0 * within[2] / n:.1f} % | {max(diffs, key=abs):+.3f} |")


def text_cell(text):
    mark = "" if text == MESSAGE else " **wrong**"
    return f"`{text}`{mark}"


def print_rhythm(rows):
    print("| UnitMs | load | command | what | count | within one sample | within 0.1 ms "
          "| within 1 ms | largest (ms) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for unit, load, command, what, diffs in rows:
        print(shares_row(f"{unit} | {load} | {command} | {what}", diffs))


def main():
    global THROUGH_ALSA, RISE_MS, MESSAGE, CARRIED_RATES, SERVER_LATENCY_MS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--repeats", type=int, default=3, help="Tests per unit and load")
    parser.add_argument("--units", default="50,20", help="UnitMs values, comma-separated")
    parser.add_argument("--load", type=int, default=0, help="busy processes beside the keyer")
    parser.add_argument("--loads", help="several loads measured in turn, e.g. 0,4")
    parser.add_argument("--run-minutes", type=float, default=0,
                        help="also measure one Run of about this many minutes")
    parser.add_argument("--window", type=float, default=2.0,
                        help="seconds either side of a sample for placing it in time")
    parser.add_argument("--sound-only", action="store_true")
    parser.add_argument("--alsa", action="store_true",
                        help="the keyer on SDL's ALSA driver, through ALSA's PulseAudio plugin")
    parser.add_argument("--rise-ms", type=int, default=0,
                        help="start the keyer with --rise-ms MS; tones timed at half amplitude")
    parser.add_argument("--stops", help="also Tests with the keyer stopped N times for MS ms: NxMS")
    parser.add_argument("--servers", default="pulseaudio", help="pulseaudio, pipewire or both")
    parser.add_argument("--message", default=MESSAGE, help="the text keyed")
    parser.add_argument("--carry-rates", action="store_true",
                        help="each keyer starts from the sound output's rate that the one "
                             "before kept (as on a station where the keyer has run before)")
    parser.add_argument("--latency-ms", type=int, default=None,
                        help="PULSE_LATENCY_MSEC for every keyer (its own default: 240)")
    args = parser.parse_args()
    SERVER_LATENCY_MS = args.latency_ms
    THROUGH_ALSA = args.alsa
    RISE_MS = args.rise_ms
    MESSAGE = args.message
    # A termination request leaves through the same doors as an error, so
    # the spinners, the recorder and the session are ended.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    build_dir = os.path.abspath(args.build_dir)
    # A copy, so that a rebuild during a long measurement changes nothing.
    built = describe_build(build_dir)
    copy_dir = tempfile.mkdtemp(prefix="marlivox-bench-")
    try:
        binary = os.path.join(copy_dir, "marlivox")
        if args.carry_rates:
            CARRIED_RATES = os.path.join(copy_dir, "sound-rates")
        shutil.copy2(os.path.join(build_dir, "marlivox"), binary)
        # marlivox starts the window beside it.
        shutil.copy2(os.path.join(build_dir, "marlivox-window"),
                     os.path.join(copy_dir, "marlivox-window"))
        measure(args, build_dir, binary, built)
    finally:
        shutil.rmtree(copy_dir, ignore_errors=True)


def describe_build(build_dir):
    """The binary's time and the source tree it was built from."""
    path = os.path.join(build_dir, "marlivox")
    stamp = time.strftime("%Y-%m-%d %H:%M", time.gmtime(os.path.getmtime(path)))
    source = None
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    source = line.split("=", 1)[1].strip()
    except OSError:
        pass
    if not source:
        return f"`marlivox` built {stamp} UTC"
    git = ["git", "-C", source]
    head = subprocess.run(git + ["rev-parse", "--short", "HEAD"], capture_output=True,
                          text=True).stdout.strip() or "?"
    changed = subprocess.run(git + ["status", "--porcelain", "--untracked-files=no"],
                             capture_output=True, text=True).stdout.strip()
    return (f"`marlivox` built {stamp} UTC from {source} at commit `{head}`"
            + (" with local changes" if changed else ""))


def measure(args, build_dir, binary, built):
    os.environ.setdefault("MARLIVOX_XPING", os.path.join(build_dir, "tests", "xping"))
    units = [int(u) for u in args.units.split(",")]
    loads = [int(n) for n in args.loads.split(",")] if args.loads else [args.load]

    keyed_by = "bench/sound_rhythm" if args.sound_only else "the keyer"
    shaped = (f", {RISE_MS} ms slopes (--rise-ms), tones timed at half amplitude"
              if RISE_MS > 0 else "")
    header = (f"{built}. Message {MESSAGE!r}, 800 Hz, no carrier, {REPEAT_PAUSE_MS} ms "
              f"pause{shaped}, keyed by {keyed_by}; {os.cpu_count()} processors, load average "
              f"{os.getloadavg()[0]:.2f} at the start; busy processes: "
              f"{', '.join(map(str, loads))}.")

    if args.sound_only:
        rows, dropouts, texts, delay_rows = [], [], [], []
        for unit in units:
            for load in loads:
                results, delays = capture_sound_only(build_dir, binary, unit, args.repeats, load)
                paired = [r for r in results if r["paired"]]
                rows.append((unit, load, "sound_rhythm", "tones",
                             [d for r in paired for d in r["tone_diffs"]]))
                rows.append((unit, load, "sound_rhythm", "silences",
                             [d for r in paired for d in r["silence_diffs"]]))
                dropouts.append((unit, load, sum(r["dropouts"] for r in results)))
                texts.append((unit, load, [r["text"] for r in results]))
                delay_rows += [(unit, load, n, v) for n, v in enumerate(delays, 1)]
        print(header + "\n")
        print_rhythm(rows)
        print()
        for unit, load, n in dropouts:
            print(f"UnitMs {unit}, load {load}: {n} dropout(s) inside tones")
        for unit, load, decoded in texts:
            print(f"UnitMs {unit}, load {load}: decoded " + ", ".join(map(text_cell, decoded)))
        if delay_rows:
            print("\nDelay from each StartToneLoop call to its tone at the null sink's monitor")
            print("(an upper bound, within the recorder's wake-up latency), per transmission:\n")
            print("| UnitMs | load | transmission | median (ms) | smallest | largest |")
            print("|---|---|---|---|---|---|")
            for unit, load, n, v in delay_rows:
                print(f"| {unit} | {load} | {n} | {statistics.median(v):.2f} | {min(v):.2f} | "
                      f"{max(v):.2f} |")
        return

    global SERVER
    stops = tuple(int(v) for v in args.stops.split("x")) if args.stops else None
    tests, runs = [], []
    for server in args.servers.split(","):
        SERVER = server
        for unit in units:
            for load in loads:
                label = f"{server}, {load} busy"
                if args.repeats > 0:
                    tests.append((unit, label, measure_tests(binary, unit, args.repeats, load,
                                                             args.window)))
                if args.run_minutes > 0:
                    runs.append((unit, label, measure_run(binary, unit, args.run_minutes, load,
                                                          args.window)))
            if stops and args.repeats > 0:
                label = f"{server}, {stops[0]} stops of {stops[1]} ms"
                tests.append((unit, label, measure_tests(binary, unit, args.repeats, 0,
                                                         args.window, stops)))

    print(header)
    print("Differences are measured minus nominal, to the sample (1/48 ms); \"largest\" is")
    print("the difference of largest size, with its sign. \"Edges against schedule\": every")
    print("tone's start and end, its distance from the first tone of its transmission (of")
    print("the Run, in a Run) against the nominal one, so that slips add up; converted to")
    print("the monotonic clock with the sink clock's rate measured over the recording")
    print("(\"sink clock\" below: how much longer its samples last than 1/48000 s). Tones")
    print("and silences too are on the monotonic clock; \"(sink samples)\" counts them in")
    print("the sink's samples instead. \"Within one sample\": 1/48 ms, and the 5 % the sink")
    print("clock's measured rate may be off by over the longest gap.\n")
    rows, summary = [], []
    for unit, load, (results, drift) in tests:
        found = [r for r in results if r]
        paired = [r for r in found if r["paired"]]
        command = f"Test x{len(results)}"
        rows.append((unit, load, command, "tones", [d for r in paired for d in r["tone_diffs"]]))
        rows.append((unit, load, command, "silences",
                     [d for r in paired for d in r["silence_diffs"]]))
        rows.append((unit, load, command, "tones (sink samples)",
                     [d for r in paired for d in r["tone_diffs_sink"]]))
        rows.append((unit, load, command, "silences (sink samples)",
                     [d for r in paired for d in r["silence_diffs_sink"]]))
        rows.append((unit, load, command, "edges against schedule",
                     [d for r in paired for d in r["edge_diffs"]]))
        right = sum(1 for r in found if r["text"] == MESSAGE)
        summary.append((unit, load, command, len(results), right,
                        sum(r["dropouts"] for r in found), len(results) - len(paired), drift))
    for unit, load, run in runs:
        found = list(run["transmissions"].values())
        paired = [r for r in found if r["paired"]]
        command = f"Run x{run['count']}"
        rows.append((unit, load, command, "tones", [d for r in paired for d in r["tone_diffs"]]))
        rows.append((unit, load, command, "silences",
                     [d for r in paired for d in r["silence_diffs"]]))
        rows.append((unit, load, command, "pauses between", run["pause_diffs"]))
        rows.append((unit, load, command, "edges against schedule", run["edge_diffs"]))
        right = sum(1 for r in found if r["text"] == MESSAGE)
        summary.append((unit, load, command, run["count"], right,
                        sum(r["dropouts"] for r in found + run["extra"]),
                        run["count"] - len(paired) + len(run["extra"]), run["drift"]))
    print_rhythm(rows)

    print("\nTransmissions decoded from the recording against the keyed text; dropouts are")
    print("silences inside a tone (the stream ran dry); \"unmatched\" transmissions had tones")
    print("that did not pair up with the keyed ones and are left out of the rhythm above.\n")
    print("| UnitMs | load | command | transmissions | decoded right | dropouts | unmatched "
          "| sink clock (ppm) |")
    print("|---|---|---|---|---|---|---|---|")
    for unit, load, command, n, right, drops, unmatched, drift in summary:
        print(f"| {unit} | {load} | {command} | {n} | {right} | {drops} | {unmatched} "
              f"| {drift * 1e6:+.0f} |")

    if tests:
        print("\nEach Test: the decoded text; the delay from the click to the first tone, and")
        print("to the last tone's end less the nominal message length (both on the monotonic")
        print("clock); the message's length in samples against nominal (the change of the")
        print("delay on the sound server's clock); the click's round trip; its tones and")
        print("silences off by more than one sample, and the largest difference in samples.\n")
        print("| UnitMs | load | Test | decoded | delay at first tone (ms) "
              "| delay at last edge (ms) | length - nominal (ms) | click span (ms) "
              "| off by over a sample | largest (samples) |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for unit, load, (results, _) in tests:
            for n, r in enumerate(results, 1):
                if r is None:
                    print(f"| {unit} | {load} | {n} | no sound | | | | | | |")
                    continue
                segments = r["tone_diffs"] + r["silence_diffs"] if r["paired"] else []
                off = [d for d in segments if abs(d) > SAMPLE_MS * 1.05 + 1e-9]
                largest = f"{max(segments, key=abs) / SAMPLE_MS:+.2f}" if segments else ""
                print(f"| {unit} | {load} | {n} | {text_cell(r['text'])} | "
                      f"{r['delay_first']:.2f} | {r['delay_last']:.2f} | "
                      f"{r['length_diff']:+.3f} | {r['click_span']:.2f} | "
                      f"{len(off) if r['paired'] else 'unpaired'} | {largest} |")

    if tests:
        print("\nTests alike: a cell's Tests against each other, segment by segment in the")
        print("sink's samples (what the sink played, with no clock of the bench's in it):")
        print("the Tests whose every tone and silence lies within one sample of that segment's")
        print("median over the cell, and the largest departure from it. A stop or a busy")
        print("machine that moved anything heard shows here; a cell whose rate is still")
        print("being learned shows as well.\n")
        print("| UnitMs | load | Tests | alike | largest departure (samples) |")
        print("|---|---|---|---|---|")
        for unit, load, (results, _) in tests:
            vectors = [r["tone_diffs_sink"] + r["silence_diffs_sink"]
                       for r in results if r and r["paired"]]
            if not vectors:
                continue
            medians = [statistics.median(column) for column in zip(*vectors)]
            departures = [max(abs(d - m) for d, m in zip(v, medians)) for v in vectors]
            alike = sum(1 for d in departures if d <= SAMPLE_MS * 1.05 + 1e-9)
            print(f"| {unit} | {load} | {len(vectors)} | {alike} | "
                  f"{max(departures) / SAMPLE_MS:.2f} |")

    if runs:
        print("\nEach Run: the delay of transmission k = its first tone as heard minus (click")
        print("time + k x nominal transmission period), for the first and the last, their")
        print("range over all transmissions, and the wrongly decoded ones.\n")
        print("| UnitMs | load | transmissions | period (ms) | first (ms) | last (ms) "
              "| smallest | largest | spread (ms) | click span (ms) |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        wrong, steps = [], []
        for unit, load, run in runs:
            found = run["transmissions"]
            if not found:
                print(f"| {unit} | {load} | {run['count']} | {period_ms(unit)} | no sound "
                      f"| | | | | |")
                continue
            delays = [found[k]["delay"] for k in sorted(found)]
            first, last = found[min(found)], found[max(found)]
            print(f"| {unit} | {load} | {len(found)} of {run['count']} | {period_ms(unit)} | "
                  f"{first['delay']:.2f} (#{min(found) + 1}) | "
                  f"{last['delay']:.2f} (#{max(found) + 1}) | {min(delays):.2f} | "
                  f"{max(delays):.2f} | {max(delays) - min(delays):.2f} | "
                  f"{run['click_span']:.2f} |")
            order = sorted(found)
            steps += [(unit, load, k + 1, found[k]["delay"] - found[j]["delay"])
                      for j, k in zip(order, order[1:])
                      if abs(found[k]["delay"] - found[j]["delay"]) > 1.0]
            wrong += [(unit, load, k + 1, found[k]["text"]) for k in sorted(found)
                      if found[k]["text"] != MESSAGE]
            wrong += [(unit, load, "?", r["text"]) for r in run["extra"]]
        if steps:
            print("\nSteps of the delay of more than 1 ms from one transmission to the next:\n")
            for unit, load, k, step in steps:
                print(f"- UnitMs {unit}, load {load}, transmission {k}: {step:+.2f} ms")
        if wrong:
            print("\nWrongly decoded transmissions of the Runs:\n")
            for unit, load, k, text in wrong:
                print(f"- UnitMs {unit}, load {load}, transmission {k}: `{text}`")


if __name__ == "__main__":
    main()
