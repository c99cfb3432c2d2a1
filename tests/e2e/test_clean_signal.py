"""End to end: shaped keying edges (--rise-ms) and the choice of output
(--output, --list-outputs), under PulseAudio and under PipeWire with its
PulseAudio service.
Usage: test_clean_signal.py MARLIVOX_BINARY"""

import contextlib
import os
import re
import subprocess

import audio
import harness
from harness import check, check_equal
from test_keying import (ATTEMPTS, DEFAULT_MESSAGE, press_until_heard, settings_file,
                         wait_status)
from test_sound_output import NO_SOUND, start_keying


# ---- PipeWire, as a Debian 12 desktop runs it --------------------------------------

def start_pipewire(session):
    """PipeWire, its session manager and its PulseAudio service, private to
    the session, with a null sink "capture" as the default; the session then
    records and keys through it as through its PulseAudio server."""
    d = session.mkdir("pipewire", 0o700)
    env = dict(session.env)
    env.update({"HOME": d, "XDG_RUNTIME_DIR": d, "XDG_CONFIG_HOME": d, "XDG_STATE_HOME": d,
                "PIPEWIRE_RUNTIME_DIR": d, "DBUS_SESSION_BUS_ADDRESS": f"unix:path={d}/bus"})
    env.pop("DISPLAY", None)
    log = open(os.path.join(session.tmp, "pipewire.log"), "wb")
    session._spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                   f"--address=unix:path={d}/bus"], env=env, stdout=log, stderr=log)
    harness.wait_until(lambda: os.path.exists(f"{d}/bus"), harness.DEFAULT_TIMEOUT, "the bus")
    session._spawn("pipewire", ["pipewire"], env=env, stdout=log, stderr=log)
    harness.wait_until(lambda: os.path.exists(f"{d}/pipewire-0"), harness.DEFAULT_TIMEOUT,
                       "PipeWire")
    session._spawn("wireplumber", ["wireplumber"], env=env, stdout=log, stderr=log)
    session._spawn("pipewire-pulse", ["pipewire-pulse"], env=env, stdout=log, stderr=log)
    log.close()
    socket = os.path.join(d, "pulse", "native")
    session.env.update({"PULSE_SERVER": "unix:" + socket, "SDL_AUDIODRIVER": "pulseaudio"})

    def ready():
        return os.path.exists(socket) and subprocess.run(
            ["pactl", "info"], env=session.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0
    harness.wait_until(ready, harness.DEFAULT_TIMEOUT, "PipeWire's PulseAudio service")
    session.run(["pactl", "load-module", "module-null-sink", "sink_name=capture", "rate=48000",
                 "channels=1"])
    session.run(["pactl", "set-default-sink", "capture"])
    harness.wait_until(lambda: "capture" in sinks(session), harness.DEFAULT_TIMEOUT,
                       "the sink 'capture'")
    os.chmod(d, 0o755)
    session.sound = True


@contextlib.contextmanager
def sound_session(binary, server):
    """A session whose sound server is PulseAudio or PipeWire."""
    with harness.Session(binary, sound=(server == "pulseaudio")) as session:
        if server == "pipewire":
            start_pipewire(session)
        yield session


def sinks(session):
    out = session.run(["pactl", "list", "short", "sinks"]).stdout.decode()
    return [line.split("\t")[1] for line in out.splitlines() if "\t" in line]


def load_sink(session, name):
    """A null sink `name`; returns the module's number."""
    # Without rewinds a PulseAudio null sink plays what a stream gives it at
    # once (see the harness); PipeWire's takes the word and does so anyway.
    module = session.run(["pactl", "load-module", "module-null-sink", f"sink_name={name}",
                          "rate=48000", "channels=1", "norewinds=1"]).stdout.decode().strip()
    harness.wait_until(lambda: name in sinks(session), harness.DEFAULT_TIMEOUT,
                       f"the sink {name!r}")
    return module


def record(session, sink, name):
    """Records the monitor of `sink`; returns the path once the file grows."""
    path = os.path.join(session.tmp, name)
    session._spawn("parec " + name, ["parec", "-d", sink + ".monitor", "--format=s16le",
                                     "--rate=48000", "--channels=1", "--file-format=wav", path])
    harness.wait_until(lambda: audio.wav_sample_count(path) > 0, harness.DEFAULT_TIMEOUT,
                       f"the recording of {sink}")
    return path


def loud_samples(path, start=0):
    _, samples = audio.read_wav(path)
    return sum(1 for v in samples[start:] if v > 300 or v < -300)


# ---- shaped edges -------------------------------------------------------------------

def test_a_shaped_test_decodes_right_and_stays_narrow(binary):
    # 5 ms slopes at unit 50 and 20: the text as keyed, every tone of its
    # nominal length at half amplitude, and the spectrum no wider than that
    # of an ideal keying with the same slopes. A dropout of the sound output
    # on a busy machine clicks and widens the spectrum once; a fault of the
    # shaping does so every time, so each Test is tried up to ATTEMPTS times.
    for unit in (50, 20):
        with harness.Session(binary, sound=True) as session:
            workdir = session.workdir()
            with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
                f.write(settings_file(tone=800, unit=unit, message=DEFAULT_MESSAGE, carrier=0,
                                      repeat_pause=0, count=1, carrier_pause=0))
            capture = session.start_recording()
            keyer = session.start_keyer(workdir, options=["--rise-ms", "5"])
            tones = sum(len(audio.MORSE.get(c, "")) for c in DEFAULT_MESSAGE)
            ideal = audio.occupied_width(audio.ideal_keying(DEFAULT_MESSAGE, unit))
            nominal = audio.keyed_tones(DEFAULT_MESSAGE, unit)
            for attempt in range(1, ATTEMPTS + 1):
                start = audio.wav_sample_count(capture)
                got = press_until_heard(session, keyer, capture, "Test", tones, unit,
                                        [(DEFAULT_MESSAGE, 0)])
                rate, samples = audio.read_wav(capture)
                samples = samples[start:]
                measured = audio.occupied_width(samples, rate)
                edges = audio.half_amplitude_tones(samples, rate=rate)
                lengths = [(b - a) * 1000.0 / rate - (nb - na)
                           for (a, b), (na, nb) in zip(edges, nominal)]
                harness.log(f"unit {unit}, attempt {attempt}: width at -40/-60 dB {measured} Hz "
                            f"(ideal {ideal}); tones {len(edges)}, largest length difference "
                            f"{max(map(abs, lengths), default=0):.3f} ms")
                narrow = all(m <= i * 1.05 for m, i in zip(measured, ideal))
                timed = len(edges) == len(nominal) and max(map(abs, lengths)) < 0.5
                if got == [(DEFAULT_MESSAGE, 0)] and narrow and timed:
                    break
            check_equal(got, [(DEFAULT_MESSAGE, 0)], f"the text heard at unit {unit}")
            for level, m, i in zip((40, 60), measured, ideal):
                check(m <= i * 1.05, f"unit {unit}: {m:.0f} Hz at -{level} dB, ideal {i:.0f}")
            check(timed, f"unit {unit}: tones at half amplitude off their lengths: {lengths}")


def test_bad_values_are_refused(binary):
    with harness.Session(binary) as session:
        for args, wanted in [
                (["--rise-ms", "25"], "--rise-ms needs whole milliseconds from 0 to 20, not '25'"),
                (["--rise-ms", "x"], "--rise-ms needs whole milliseconds from 0 to 20, not 'x'"),
                (["--output"], "--output needs a value"),
                (["--output", "no-such-sink"], "there is no sound output 'no-such-sink'")]:
            result = session.run([session.keyer_binary, *args], check=False)
            check_equal(result.returncode, 2, f"exit code of {args}")
            lines = result.stderr.decode().splitlines()
            check(len(lines) == 1 and wanted in lines[0], f"{args}: {lines!r}")


# ---- the output --------------------------------------------------------------------

def keep_testing_until(keyer, done, what):
    """Clicks Test until `done` holds, three times at most. Under PipeWire the
    first Test on a named sink now and then reaches no sink at all on a busy
    machine (the cause is not found yet; each miss is logged with the keyer's
    standard error): a later Test is given its chance, and what reached the
    default sink meanwhile is still checked by the caller."""
    for attempt in range(3):
        keyer.click_button("Test")
        wait_status(keyer, "Klart")
        try:
            harness.wait_until(done, harness.DEFAULT_TIMEOUT, what, interval=0.2)
            return
        except harness.HarnessError:
            harness.log(f"Test {attempt + 1}: timed out waiting for {what}; "
                        f"standard error {keyer.stderr()!r}")
            if attempt == 2:
                raise


def check_output_choice(binary, server):
    with sound_session(binary, server) as session:
        load_sink(session, "radio")
        listed = session.run([session.keyer_binary, "--list-outputs"])
        check_equal(sorted(listed.stdout.decode().splitlines()), ["capture", "radio"],
                    "the outputs listed")
        missing = session.run([session.keyer_binary, "--output", "radi"], check=False)
        check_equal(missing.returncode, 2, "exit code for a missing output")
        check(re.search(r"'radi'.*'capture', 'radio'", missing.stderr.decode()) is not None,
              f"the error names the outputs: {missing.stderr.decode()!r}")

        workdir = session.workdir()
        with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
            f.write(settings_file(tone=800, unit=20, message="EE", carrier=0, repeat_pause=0,
                                  count=1, carrier_pause=0))
        speakers = record(session, "capture", "capture.wav")
        radio = record(session, "radio", "radio.wav")
        keyer = session.start_keyer(workdir, options=["--output", "radio"])
        keep_testing_until(keyer, lambda: len(audio.tone_segments(audio.read_wav(radio)[1])) >= 2,
                   "two tones on the sink 'radio'")
        check_equal(loud_samples(speakers), 0, "loud samples on the default sink")

        # Unplugged: keying in silence, said once, and nothing reaches the
        # default sink; plugged in again: the sound is back on it.
        module = session.run(["pactl", "list", "short", "modules"]).stdout.decode()
        number = next(line.split("\t")[0] for line in module.splitlines()
                      if "sink_name=radio" in line)
        session.run(["pactl", "unload-module", number])
        harness.wait_until(lambda: "radio" not in sinks(session), harness.DEFAULT_TIMEOUT,
                           "the sink 'radio' gone")
        keyer.click_button("Test")
        wait_status(keyer, "Klart")
        keyer.sync()
        lines = [line for line in keyer.stderr().splitlines() if line.startswith(NO_SOUND)]
        check(len(lines) == 1 and "'radio'" in lines[0], f"no-sound lines: {keyer.stderr()!r}")
        check_equal(loud_samples(speakers), 0, "loud samples on the default sink, unplugged")

        load_sink(session, "radio")
        radio = record(session, "radio", "radio-again.wav")
        def tones_on_radio():
            return len(audio.tone_segments(audio.read_wav(radio)[1])) >= 2
        # The server may also take a moment to offer the sink again.
        keep_testing_until(keyer, tones_on_radio, "two tones on the sink 'radio' again")
        check_equal(loud_samples(speakers), 0, "loud samples on the default sink, at the end")

        # Without --output, PULSE_SINK still chooses the sink.
        keyer.stop()
        before = len(audio.tone_segments(audio.read_wav(radio)[1]))
        keyer = session.start_keyer(workdir, env=dict(session.env, PULSE_SINK="radio"))
        def more_tones_on_radio():
            return len(audio.tone_segments(audio.read_wav(radio)[1])) >= before + 2
        keep_testing_until(keyer, more_tones_on_radio, "two tones on the sink that PULSE_SINK names")
        check_equal(loud_samples(speakers), 0, "loud samples on the default sink with PULSE_SINK")


def test_the_output_named_under_pulseaudio(binary):
    check_output_choice(binary, "pulseaudio")


def test_the_output_named_under_pipewire(binary):
    check_output_choice(binary, "pipewire")


if __name__ == "__main__":
    harness.main([
        test_bad_values_are_refused,
        test_the_output_named_under_pulseaudio,
        test_the_output_named_under_pipewire,
        test_a_shaped_test_decodes_right_and_stays_narrow,
    ])
