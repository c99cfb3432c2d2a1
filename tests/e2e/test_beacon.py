"""End to end: the keyer without a window. `--no-window --run` keys a Run
with DISPLAY unset, as a beacon under systemd would (the sound recorded from
a private PulseAudio null sink, PTT against the dummy rig of rigctld), tells
each change of its status and each transmission on standard output, and
loads no toolkit; SIGTERM ends it at once with PTT released. `--render`
writes what a Test keys to a WAV file, read back here with Python's own
wave module: every tone and silence exact to the sample, with and without
slopes, at the level asked for, and the same samples that are heard.
Usage: test_beacon.py MARLIVOX_BINARY"""

import math
import os
import re
import signal
import subprocess
import time
import wave

import audio
import harness
import rig
from harness import check, check_equal

TONE_HZ = 700  # a period of 68 samples, which divides none of the lengths below
FULL_SCALE = 8385000
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"


def settings_file(unit, message, carrier=0, repeat_pause=300, count=1, carrier_pause=0,
                  tone=TONE_HZ):
    values = [str(tone), str(unit), message, str(carrier), str(repeat_pause), str(count),
              str(carrier_pause), "vakant", "vakant", "vakant"]
    return "".join(f"MV{i:03d}    {value}\r\n" for i, value in enumerate(values, 1)).encode()


def workdir_with(session, name, settings):
    workdir = session.workdir(name)
    with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
        f.write(settings)
    return workdir


def without_display(session):
    env = dict(session.env)
    env.pop("DISPLAY", None)
    return env


def read_wav24(path):
    """(rate, channels, bits, samples) of a WAV file, by Python's wave module."""
    with wave.open(path, "rb") as w:
        raw = w.readframes(w.getnframes())
        width = w.getsampwidth()
        samples = [int.from_bytes(raw[i:i + width], "little", signed=True)
                   for i in range(0, len(raw), width)]
        return w.getframerate(), w.getnchannels(), 8 * width, samples


def run_in(session, workdir, args):
    """The keyer run to its end in `workdir` (where its settings file is),
    with DISPLAY unset."""
    return subprocess.run([session.keyer_binary, *args], cwd=workdir, env=without_display(session),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=harness.DEFAULT_TIMEOUT)


def render(session, workdir, *options, check_ok=True):
    path = os.path.join(workdir, "test.wav")
    result = run_in(session, workdir, ["--render", path, *options])
    if check_ok:
        check_equal(result.returncode, 0, "exit code of --render: " +
                    result.stderr.decode("utf-8", "replace"))
    return path, result


def expected_tones(message, unit_ms, carrier_ms=0, carrier_pause_ms=0):
    """The tones of a Test, (first, end) in samples from the start of the
    keying, and the keying's length in samples: the carrier and its pause,
    then the message up to its last gap."""
    ms = audio.RATE // 1000
    tones, offset = [], 0
    if carrier_ms > 0:
        tones.append((0, carrier_ms * ms))
        offset = (carrier_ms + carrier_pause_ms) * ms
    keyed = audio.keyed_tones(message, unit_ms)
    # The message's own length: a space before the first character waits its
    # word gap, and the last character is followed by its letter gap.
    lead = 0
    for ch in message:
        if ch != " ":
            break
        lead += 7 * unit_ms
    for start, end in keyed:
        tones.append((offset + int((lead + start) * ms), offset + int((lead + end) * ms)))
    length = offset + int((lead + keyed[-1][1] + 4 * unit_ms) * ms)
    return tones, length


def test_render_is_exact_to_the_sample(binary):
    """A table of units, slopes and carriers: each tone of the file is the
    tone's period from its first sample on, shaped by a raised cosine of the
    asked slope centred on its edges, and every other sample is silent."""
    cases = [
        # unit ms, --rise-ms, message, carrier ms, carrier pause ms
        (50, 0, "PARIS", 0, 0),
        (37, 0, "E T", 0, 0),
        (20, 0, "73", 130, 70),
        (20, 5, "QZ0", 0, 0),
        (60, 20, "K", 240, 90),
    ]
    with harness.Session(binary) as session:
        for n, (unit, rise, message, carrier, pause) in enumerate(cases):
            what = f"unit {unit} ms, --rise-ms {rise}, {message!r}, carrier {carrier} ms"
            workdir = workdir_with(session, f"render{n}",
                                   settings_file(unit, message, carrier=carrier,
                                                 carrier_pause=pause))
            path, _ = render(session, workdir, "--rise-ms", str(rise))
            rate, channels, bits, v = read_wav24(path)
            check_equal((rate, channels, bits), (48000, 1, 24), f"format ({what})")
            w = rise * 48
            tones, length = expected_tones(message, unit, carrier, pause)
            # With slopes the file begins half a slope before the keying.
            tones = [(a + w // 2, b + w // 2) for a, b in tones]
            check_equal(len(v), length + w // 2, f"samples in the file ({what})")
            period = 48000 // TONE_HZ
            a0 = tones[0][0]
            # One period at full gain, by its phase from the first sample of the rise.
            full = {(i - (a0 - w // 2)) % period: v[i] for i in range(a0 + w, a0 + w + period)}
            check_equal(max(abs(x) for x in full.values()), FULL_SCALE, f"peak ({what})")

            def rise_of(x):
                return 0.5 - 0.5 * math.cos(math.pi * min(max(x / w, 0.0), 1.0)) if w else \
                    (1.0 if x >= 0 else 0.0)
            want = [0] * len(v)
            for a, b in tones:
                for i in range(max(0, a - w // 2), min(len(v), b + w // 2)):
                    if w:
                        gain = rise_of(i + 0.5 - (a - w / 2)) - rise_of(i + 0.5 - (b - w / 2))
                    else:
                        gain = 1.0 if a <= i < b else 0.0
                    want[i] = round(full[(i - (a - w // 2)) % period] * gain)
            wrong = [i for i in range(len(v)) if abs(v[i] - want[i]) > 1]
            check(not wrong, f"{what}: {len(wrong)} samples differ from the keying, the first "
                             f"at {wrong[:1]} (file {v[wrong[0]] if wrong else 0}, "
                             f"keyed {want[wrong[0]] if wrong else 0})")


def test_render_level_and_refusals(binary):
    """--level -6 halves the peak (within 0.1 dB); bad levels, a file that
    cannot be written and --run in the options file are refused with one line
    and exit code 2, leaving nothing behind."""
    with harness.Session(binary) as session:
        workdir = workdir_with(session, "level", settings_file(40, "EE"))
        path, _ = render(session, workdir, "--level", "-6")
        peak = max(abs(x) for x in read_wav24(path)[3])
        off_db = 20 * math.log10(peak / (FULL_SCALE / 2))
        check(abs(off_db) <= 0.1, f"--level -6: peak {peak}, {off_db:+.3f} dB from half scale")

        for level in ["1", "-41", "-6.5", "x", "+3", ""]:
            result = run_in(session, workdir, ["--render", path, "--level", level])
            check_equal(result.returncode, 2, f"exit code with --level {level!r}")
            check_equal(len(result.stderr.decode().strip().splitlines()), 1,
                        f"lines on standard error with --level {level!r}")

        before = open(path, "rb").read()
        # Names that cannot be written, even by root: under a file, in a
        # folder that is not there, and a folder itself.
        subdir = os.path.join(workdir, "sub")
        os.mkdir(subdir)
        for name in [os.path.join(workdir, "marlivox.cnf", "x.wav"),
                     os.path.join(workdir, "no", "x.wav"), subdir]:
            result = run_in(session, workdir, ["--render", name])
            check_equal(result.returncode, 2, f"exit code of --render {name}")
            lines = result.stderr.decode().strip().splitlines()
            check(len(lines) == 1 and name in lines[0], f"one line naming {name}: {lines}")
        check_equal(sorted(os.listdir(workdir)), ["marlivox.cnf", "sub", "test.wav"],
                    "the files beside the render after the refusals")
        check_equal(os.listdir(subdir), [], "the folder given as the file's name")
        check(open(path, "rb").read() == before, "a refused render changed the file")

        options = os.path.join(session.env["HOME"], ".config", "marlivox")
        os.makedirs(options, exist_ok=True)
        with open(os.path.join(options, "options"), "w") as f:
            f.write("--run\n")
        result = run_in(session, workdir, ["--no-window", "--run"])
        check_equal(result.returncode, 2, "exit code with --run in the options file")
        err = result.stderr.decode()
        check("--run belongs on the command line" in err and "line 1" in err,
              f"the options file's --run is refused clearly: {err!r}")
        os.remove(os.path.join(options, "options"))

        result = run_in(session, workdir, ["--no-window"])
        check_equal(result.returncode, 2, "exit code of --no-window without --run")
        check("--no-window goes with --run" in result.stderr.decode(), "what --no-window needs")


def told_lines(keyer):
    with open(keyer.stdout_path, "rb") as f:
        return f.read().decode("utf-8").splitlines()


def test_beacon_without_display(binary):
    """Two transmissions keyed with DISPLAY unset: they decode right, the
    standard output tells each status change and each count, the process
    maps no Qt library, it ends by itself with 0, and its first transmission
    holds the samples that --render writes for the same settings."""
    message = "VVV DE QZ0XYZ"
    with harness.Session(binary, sound=True, accessibility=False) as session:
        # A pause of 2 s closes the sound device: the second transmission
        # opens it again.
        workdir = workdir_with(session, "beacon", settings_file(40, message, repeat_pause=2000,
                                                                count=2))
        session.start_recording()
        keyer = session.start_keyer(workdir, env=without_display(session), wait_window=False,
                                    options=["--no-window", "--run", "--rise-ms", "3"])
        harness.wait_until(lambda: any("Meddelandet sänds ut" in line
                                       for line in told_lines(keyer)),
                           60, "the first status line")
        with open(f"/proc/{keyer.pid}/maps") as f:
            maps = f.read()
        check("libQt" not in maps, "the keyer without a window mapped a Qt library")
        check_equal(keyer.wait_exit(timeout=120), 0, "exit code after the last transmission")
        lines = told_lines(keyer)
        for line in lines:
            check(re.fullmatch(STAMP + r" [^:]+: .+", line), f"a told line: {line!r}")
        said = [line.split(" ", 2)[2] for line in lines]
        check_equal([s for s in said if s.startswith("Antal")],
                    ["Antal körda utsändningar: 1", "Antal körda utsändningar: 2"],
                    "the count lines")
        check_equal(said[-1], "Status: Klart", "the last line")
        check_equal(said.count("Status: Meddelandet sänds ut"), 2, "message lines")
        check_equal(said.count("Status: Pause mellan utsändningarna"), 2, "pause lines")

        recorded = session.wait_for_tones(2 * len(audio.keyed_tones(message, 40)))
        session.stop_recording()
        rate, samples = audio.read_wav(session.recording_path)
        sent = audio.decode(audio.tone_segments(samples), rate=rate, unit_ms=40)
        check_equal([t["text"] for t in sent], [message, message], "what was heard")

        # The same settings rendered: each tone of the first transmission
        # heard is the file's (16 bits of its 24). Its rise is the file's
        # within a sample: the sound output follows the device's clock with
        # its edges between samples, so the rise is aligned to the whole
        # sample nearest and then lies at most one step of the slope off the
        # rendered one (its steepest step, at half amplitude, is pi/2 * full
        # scale / the slope's samples). Its fall is only timed: on a busy
        # machine a stop that reaches the sound output late is faded from the
        # gain reached, a shape of its own, so the tone's length is held to
        # the render's within a millisecond. The silences between them may
        # differ by the few samples that the device's clock runs off the
        # schedule's.
        path, _ = render(session, workdir, "--rise-ms", "3")
        v = [x >> 8 for x in read_wav24(path)[3]]
        rendered = audio.tone_segments(v)
        heard = recorded[:len(rendered)]
        check_equal(len(rendered), len(audio.keyed_tones(message, 40)), "tones rendered")
        step = math.ceil(math.pi / 2 * 32767 / (3 * rate // 1000)) + 2
        offsets = []
        for (h0, h1), (r0, r1) in zip(heard, rendered):
            def differs(d, ks):
                return max(abs(samples[h0 + d + k] - v[r0 + k]) for k in ks)
            rise = range(-200, (r1 - r0) // 2)
            d = min(range(-3, 4), key=lambda d: differs(d, rise))
            check(differs(d, rise) <= step, f"the rise of the tone rendered at sample {r0} "
                                            f"differs from the one heard by up to "
                                            f"{differs(d, rise)} (at most {step})")
            check(abs((h1 - h0) - (r1 - r0)) <= rate // 1000,
                  f"the tone rendered at sample {r0} lasts {r1 - r0} samples, "
                  f"heard {h1 - h0}")
            offsets.append(h0 + d - r0)
        moved = [b - a for a, b in zip(offsets, offsets[1:])]
        check(all(abs(m) <= 4 for m in moved), f"silences moved by {moved}")


def test_run_in_the_window(binary):
    """--run: once the window is up a Run starts as a click on "Kör" would,
    with the fields as loaded; the window then waits as after any Run."""
    with harness.Session(binary, sound=True) as session:
        workdir = workdir_with(session, "window", settings_file(40, "EE", repeat_pause=200,
                                                                count=2))
        session.start_recording()
        keyer = session.start_keyer(workdir, options=["--run"])
        harness.wait_until(lambda: keyer.read_text(8) == "Klart", 60, "Klart", interval=0.2)
        check_equal(keyer.read_text(13), " 2", "the count")
        check(keyer.running(), "the window stays after the Run")
        tones = session.wait_for_tones(4)
        check_equal(len(tones), 4, "tones heard")


def test_sigterm_ends_at_once_with_ptt_released(binary):
    """SIGTERM in the middle of a carrier: the keyer without a window ends
    within half a second, and the dummy rig's PTT is off."""
    with harness.Session(binary, sound=True, accessibility=False) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        workdir = workdir_with(session, "term", settings_file(40, "TEST", carrier=20000))
        keyer = session.start_keyer(workdir, env=without_display(session), wait_window=False,
                                    options=["--no-window", "--run", "--ptt", f"127.0.0.1:{port}"])
        harness.wait_until(lambda: rig.ask(port, "t") == "1", 60, "PTT on")
        harness.wait_until(lambda: any("Bärvåg" in line for line in told_lines(keyer)), 30,
                           "the carrier's line")
        sent_ns = time.monotonic_ns()
        keyer.process.send_signal(signal.SIGTERM)
        code = keyer.wait_exit(timeout=30)
        ended_ms = (time.monotonic_ns() - sent_ns) / 1e6
        check_equal(code, -signal.SIGTERM, "how the keyer ended")
        check_equal(rig.ask(port, "t"), "0", "PTT after SIGTERM")
        off = [ns for ns, state in rig_log.changes() if state == 0 and ns >= sent_ns]
        check(off, "the daemon was told T 0 after the signal")
        off_ms = (off[0] - sent_ns) / 1e6
        harness.log(f"SIGTERM: PTT off after {off_ms:.1f} ms, process gone after {ended_ms:.1f} ms")
        check(ended_ms < 500 and off_ms < 500,
              f"ended {ended_ms:.0f} ms and PTT off {off_ms:.0f} ms after SIGTERM")


def told_at_ns(line):
    """When a told line was written, from its local time stamp, on the
    monotonic clock (the offset between the two read now)."""
    stamp = line[:23]
    whole = time.mktime(time.strptime(stamp[:19], "%Y-%m-%d %H:%M:%S"))
    realtime_ns = int(whole) * 1_000_000_000 + int(stamp[20:23]) * 1_000_000
    return realtime_ns - (time.time_ns() - time.monotonic_ns())


def test_told_lines_follow_what_is_heard(binary):
    """The keyer stamps each edge some 245 ms before it is heard (the sound
    server's queue). Its status and count lines are written as what they
    say is heard: the message's line as its first tone is heard, the count
    and "Klart" once the end of the message (its letter gap) is heard."""
    unit = 60
    with harness.Session(binary, sound=True, accessibility=False) as session:
        workdir = workdir_with(session, "told", settings_file(unit, "EE", repeat_pause=0))
        recorder = audio.TimedRecorder(session.env)
        try:
            keyer = session.start_keyer(workdir, env=without_display(session),
                                        wait_window=False, options=["--no-window", "--run"])
            check_equal(keyer.wait_exit(timeout=120), 0, "exit code")
            recorder.wait_more(0.3)
        finally:
            recorder.stop()
        lines = told_lines(keyer)
        tones = audio.tone_segments(recorder.samples())
        check_equal(len(tones), 2, "tones heard")
        first_heard = recorder.time_ns(tones[0][0], 1.0)
        end_heard = recorder.time_ns(tones[-1][1], 1.0) + 4 * unit * 1_000_000
        when = {line[24:]: told_at_ns(line) - (first_heard if "Meddelandet" in line
                                                else end_heard)
                for line in lines}
        harness.log("told after what it says is heard (ms):",
                    {text: round(ns / 1e6, 1) for text, ns in when.items()})
        for text in ("Status: Meddelandet sänds ut", "Antal körda utsändningar: 1",
                     "Status: Klart"):
            check(text in when, f"the line {text!r} was told: {lines!r}")
            # The stamp is cut to the millisecond, and the two clocks'
            # offset is read once.
            check(when[text] >= -40e6,
                  f"{text!r} told {-when[text] / 1e6:.1f} ms before it is heard")
            check(when[text] <= 1000e6, f"{text!r} told {when[text] / 1e6:.1f} ms after it is heard")


if __name__ == "__main__":
    harness.main([test_render_is_exact_to_the_sample, test_render_level_and_refusals,
                  test_beacon_without_display, test_told_lines_follow_what_is_heard,
                  test_run_in_the_window,
                  test_sigterm_ends_at_once_with_ptt_released])
