"""End to end: the sound output when the machine does not help. No sound
server at all; a sound server that stops answering (SIGSTOP) from idle and in
the middle of a Run; a unit of 0 ms; a Test with twice as many busy processes
as processors beside the keyer; the output's rate kept for the next start.
Usage: test_sound_output.py MARLIVOX_BINARY"""

import os
import signal
import subprocess
import time

import audio
import harness
from harness import check, check_equal
from test_keying import ATTEMPTS, decode_since, settings_file, wait_status

NO_SOUND = "MARLIVOX: no sound output, keying in silence: "


def pulse_server(session):
    return next(p for name, p in session.processes if name == "pulseaudio")


def start_keying(session, **values):
    """A keyer in a fresh working directory whose settings file holds
    `values` (those of test_keying.settings_file), with the null sink
    recorded; returns the keyer and the recording's path."""
    workdir = session.workdir()
    with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
        f.write(settings_file(**values))
    capture = session.start_recording()
    return session.start_keyer(workdir), capture


def no_sound_lines(keyer):
    return [line for line in keyer.stderr().splitlines() if line.startswith(NO_SOUND)]


def test_no_sound_server_is_said_once_per_command(binary):
    with harness.Session(binary) as session:
        workdir = session.workdir()
        with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
            f.write(settings_file(tone=800, unit=20, message="EE", carrier=0,
                                  repeat_pause=0, count=2, carrier_pause=0))
        # No server where the client library looks, and no driver named: the
        # sound library tries every back-end it has, ALSA's among them.
        env = dict(session.env, PULSE_SERVER="unix:/nonexistent/native")
        env.pop("SDL_AUDIODRIVER", None)
        keyer = session.start_keyer(workdir, env=env)
        keyer.click_button("Test")
        wait_status(keyer, "Klart")
        keyer.click_button("Kör")
        keyer.sync()
        wait_status(keyer, "Klart")
        keyer.sync()
        lines = no_sound_lines(keyer)
        check_equal(len(lines), 2, f"no-sound lines for two commands in {keyer.stderr()!r}")
        # It names what was tried: the sound server first, then ALSA, which
        # the sound library took when no server answered.
        check(lines[0].startswith(NO_SOUND + "no sound server answered (pulseaudio: ")
              and "; alsa: " in lines[0], f"the line names what was tried: {lines[0]!r}")
        chatter = [line for line in keyer.stderr().splitlines() if not line.startswith(NO_SOUND)
                   and ("ALSA" in line or "jack" in line.lower() or "pulse" in line.lower())]
        check_equal(chatter, [], "the sound library's own lines on standard error")
        check_equal(keyer.read_text(10), " EE", "the message shown as sent")


def test_a_sound_server_that_stops_answering_never_holds_the_keyer(binary):
    with harness.Session(binary, sound=True) as session:
        keyer, capture = start_keying(session, tone=800, unit=40, message="E" * 30, carrier=0,
                                      repeat_pause=300, count=73, carrier_pause=0)
        server = pulse_server(session)

        # From idle: the first element waits a fifth of a second for the
        # device, then the Test runs through without sound and says so.
        server.send_signal(signal.SIGSTOP)
        try:
            keyer.click_button("Test")
            check(keyer.ping_ok(timeout=3.0), "the window answers while the server is stopped")
            wait_status(keyer, "Klart")
            lines = no_sound_lines(keyer)
            check_equal(len(lines), 1, f"no-sound lines in {keyer.stderr()!r}")
            check(lines[0].endswith("the sound server does not answer"), lines[0])
        finally:
            server.send_signal(signal.SIGCONT)

        # The server answers again: the sound comes back by itself.
        start = audio.wav_sample_count(capture)
        keyer.click_button("Kör")
        session.wait_for_tones(3, start_sample=start)

        # Stopped in the middle of a Run: the window keeps answering, and
        # once the server goes on, so does the sound.
        server.send_signal(signal.SIGSTOP)
        try:
            time.sleep(1.0)
            check(keyer.ping_ok(timeout=3.0), "the window answers during a Run with the server stopped")
            status = keyer.read_text(8)
            check(status in ("Meddelandet sänds ut", "Pause mellan utsändningarna", ""),
                  f"the status during the stop reads {status!r}")
        finally:
            server.send_signal(signal.SIGCONT)
        start = audio.wav_sample_count(capture)
        session.wait_for_tones(3, start_sample=start)

        # Stopped again, Escape at a dot still ends the program, with exit code 0.
        server.send_signal(signal.SIGSTOP)
        try:
            time.sleep(0.3)
            keyer.key_down("Escape")
            time.sleep(0.3)
            keyer.key_up("Escape")
            check_equal(keyer.wait_exit(10), 0, "exit code after Escape with the server stopped")
        finally:
            server.send_signal(signal.SIGCONT)


def test_a_unit_of_0_ms_sounds_nothing(binary):
    with harness.Session(binary, sound=True) as session:
        keyer, capture = start_keying(session, tone=800, unit=0, message="EEEE TTTT", carrier=0,
                                      repeat_pause=0, count=1, carrier_pause=0)
        start = audio.wav_sample_count(capture)
        keyer.click_button("Test")
        wait_status(keyer, "Klart")
        # What was keyed is heard a constant delay later: a second of the
        # recording after the end holds whatever there was to hear.
        done = audio.wav_sample_count(capture)
        harness.wait_until(lambda: audio.wav_sample_count(capture) >= done + 48000,
                           harness.DEFAULT_TIMEOUT, "a second more of the recording")
        rate, samples = audio.read_wav(capture)
        check_equal(audio.tone_segments(samples, start=start), [], "tones heard at a unit of 0 ms")


def test_a_test_beside_busy_processes_keys_every_character_right(binary):
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
            for _ in range(2 * (os.cpu_count() or 2))]
    try:
        with harness.Session(binary, sound=True) as session:
            keyer, capture = start_keying(session, tone=800, unit=50, message="TEST", carrier=0,
                                          repeat_pause=0, count=1, carrier_pause=0)
            got = None
            # Retried as the other keying tests are: a test machine shared
            # with other work may stop the whole session now and then.
            for attempt in range(1, ATTEMPTS + 1):
                start = audio.wav_sample_count(capture)
                keyer.click_button("Test")
                session.wait_for_tones(6, start_sample=start, unit_ms=50)
                wait_status(keyer, "Klart")
                got = [t["text"] for t in decode_since(capture, start, 50)]
                harness.log(f"attempt {attempt} under load heard", got)
                if got == ["TEST"]:
                    break
            check_equal(got, ["TEST"], "the message heard beside busy processes")
    finally:
        for process in busy:
            process.kill()
            process.wait()


def kept_rates(path):
    """The lines of the file of kept rates: {key: (ppm, windows)}."""
    rates = {}
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                ppm, windows, key = line.rstrip("\n").split(" ", 2)
                rates[key] = (float(ppm), int(windows))
    except FileNotFoundError:
        pass
    return rates


def test_the_outputs_rate_is_kept_for_the_next_start(binary):
    # Long enough for the rate loop to measure the stream (some 8 s).
    values = dict(tone=800, unit=50, message="PARIS PARIS PARIS", carrier=0, repeat_pause=0,
                  count=1, carrier_pause=0)
    with harness.Session(binary, sound=True) as session:
        state = os.path.join(session.env["HOME"], ".local", "state", "marlivox")
        path = os.path.join(state, "sound-rates")

        def test_once():
            keyer, _ = start_keying(session, **values)
            keyer.click_button("Test")
            wait_status(keyer, "Klart")
            # Written as the keyer ends (and while it runs, every half minute
            # or so of sound measured).
            keyer.click_button("Avsluta")
            check_equal(keyer.wait_exit(), 0, "the keyer's exit code")
            return kept_rates(path)

        # A first run learns the session's sink ("capture", the server's
        # default) and keeps what it measured. A private null sink runs
        # tens to a hundred ppm off the system's clock, by session: a rate
        # made up here could be wrong enough for the loop to learn it again,
        # as it should.
        rates = test_once()
        check("pulseaudio capture" in rates, f"the rate kept by a first run: {rates}")
        learned, measured = rates["pulseaudio capture"]
        harness.log("kept rate after a first Test:", learned, "ppm,", measured, "windows")
        # As if long measured, with another line and one that cannot be read.
        with open(path, "w") as f:
            f.write(f"{learned:.4f} 50 pulseaudio capture\n"
                    "12.0000 9 pulseaudio pipewire capture\nnot a rate\n")
        rates = test_once()
        check(rates.get("pulseaudio capture", (0, 0))[1] > 50,
              f"the rate written back as the keyer ended: {rates}")
        ppm, windows = rates["pulseaudio capture"]
        harness.log("kept rate after the Test:", ppm, "ppm,", windows, "windows")
        # The loop went on from the kept rate and its count of windows (a
        # fresh one would have measured a few); each window moves a rate it
        # has long followed by 2.5 ppm at the most.
        check(abs(ppm - learned) <= 2.5 * (windows - 50),
              f"the rate went on from the kept one ({learned}): {ppm}")
        check_equal(rates.get("pulseaudio pipewire capture"), (12.0, 9),
                    "the line of the same sink under PipeWire")
        with open(path) as f:
            check("not a rate" not in f.read(), "the line that could not be read is gone")

        # A state directory that cannot be made: said once, and the keyer keys on.
        blocker = os.path.join(session.env["HOME"], "not-a-directory")
        with open(blocker, "w") as f:
            f.write("")
        env = dict(session.env, XDG_STATE_HOME=blocker)
        workdir = session.workdir("work-unkept")
        with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
            f.write(settings_file(**values))
        keyer = session.start_keyer(workdir, env=env)
        said = "MARLIVOX: the sound output's rate could not be kept in " + blocker + \
            "/marlivox/sound-rates; the next start learns it again"
        keyer.click_button("Test")
        wait_status(keyer, "Klart")
        keyer.click_button("Avsluta")
        check_equal(keyer.wait_exit(), 0, "the keyer's exit code")
        check_equal(keyer.stderr().count(said), 1, "times the unkept rate is said")


if __name__ == "__main__":
    harness.main([
        test_no_sound_server_is_said_once_per_command,
        test_a_sound_server_that_stops_answering_never_holds_the_keyer,
        test_a_unit_of_0_ms_sounds_nothing,
        test_a_test_beside_busy_processes_keys_every_character_right,
        test_the_outputs_rate_is_kept_for_the_next_start,
    ])
