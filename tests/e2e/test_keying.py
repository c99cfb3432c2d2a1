"""End to end: the sound of "Test" and "Kör", captured from a private
PulseAudio null sink and decoded back into text, and Escape during a Run.
Usage: test_keying.py MARLIVOX_BINARY"""

import os

import audio
import harness
from harness import check, check_equal

DEFAULT_MESSAGE = "TEST DE QZ0XYZ ="
STATUS = harness.STATUS_VIEW  # where "Klart" stands after a command


def settings_file(tone, unit, message, carrier, repeat_pause, count, carrier_pause):
    """A settings file in the keyer's own format, written out here."""
    values = [str(tone), str(unit), message, str(carrier), str(repeat_pause), str(count),
              str(carrier_pause), "vakant", "vakant", "vakant"]
    return "".join(f"MV{i:03d}    {value}\r\n" for i, value in enumerate(values, 1)).encode()


def element_count(message):
    return sum(len(audio.MORSE.get(c, "")) for c in message)


def wait_status(keyer, text):
    """Waits until the status label reads exactly `text`."""
    def shown():
        return keyer.read_text(8) == text
    harness.wait_until(shown, 120, f"the status {text!r}", interval=0.2)


# On a busy machine the keyer's thread may be late now and then, which
# stretches a silence by a unit or more, and a sound output may drop a few
# milliseconds inside a tone. Such a slip is random while a fault of keying
# repeats, so a command whose sound does not decode is tried again, up to
# this many times in all; every attempt is logged.
ATTEMPTS = 3


def heard(transmissions):
    return [(t["text"], [round(c) for c in t["carriers"]], t["dropouts"])
            for t in transmissions]


def decode_since(capture, start, unit_ms):
    """Decodes what the recording holds from sample `start` on."""
    rate, samples = audio.read_wav(capture)
    return audio.decode(audio.tone_segments(samples, start=start), rate=rate, unit_ms=unit_ms)


def press_until_heard(session, keyer, capture, button, tones, unit_ms, wanted, after=None):
    """Clicks `button`, waits for `tones` tones and "Klart", calls `after`
    (checks of the window once the command is over) and decodes what was
    sounded; again while it is not `wanted`, up to ATTEMPTS times. Returns the
    (text, number of carriers) of each transmission last heard."""
    for attempt in range(1, ATTEMPTS + 1):
        start = audio.wav_sample_count(capture)
        keyer.click_button(button)
        session.wait_for_tones(tones, start_sample=start, unit_ms=unit_ms)
        wait_status(keyer, "Klart")
        if after:
            after()
        transmissions = decode_since(capture, start, unit_ms)
        harness.log(f"attempt {attempt} heard (text, carriers ms, dropouts):",
                    heard(transmissions))
        got = [(t["text"], len(t["carriers"])) for t in transmissions]
        if got == wanted:
            break
    return got


def test_test_sounds_the_default_message(binary):
    with harness.Session(binary, sound=True) as session:
        workdir = session.workdir()
        capture = session.start_recording()
        keyer = session.start_keyer(workdir)
        tones = 1 + element_count(DEFAULT_MESSAGE)  # the carrier, then the text
        wanted = [(DEFAULT_MESSAGE, 1)]             # (text, carriers) of one transmission
        got = press_until_heard(session, keyer, capture, "Test", tones, 50, wanted)
        check_equal(got, wanted, "the decoded sound (text, number of carriers)")
        check_equal(keyer.read_label(harness.SENT_TEXT_VIEW), " " + DEFAULT_MESSAGE,
                    "the sent-text display")
        keyer.press_escape()
        check_equal(keyer.wait_exit(), 0, "exit code after Escape")
        session.stop_recording()


def test_run_sounds_the_message_three_times_and_counts(binary):
    message = "SOS DE"
    unit = 80
    with harness.Session(binary, sound=True) as session:
        workdir = session.workdir()
        with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
            f.write(settings_file(tone=700, unit=unit, message=message, carrier=0,
                                  repeat_pause=1500, count=3, carrier_pause=1000))
        capture = session.start_recording()
        keyer = session.start_keyer(workdir)
        wanted = [(message, 0)] * 3

        def count_shown():
            check_equal(keyer.read_label(harness.COUNT_VIEW), " 3",
                        "the count shown after the Run")

        got = press_until_heard(session, keyer, capture, "Kör", 3 * element_count(message),
                                unit, wanted, after=count_shown)
        check_equal(got, wanted, "the decoded sound (text, number of carriers)")
        keyer.press_escape()
        check_equal(keyer.wait_exit(), 0, "exit code after Escape")
        session.stop_recording()


def test_escape_during_a_run_ends_the_process(binary):
    with harness.Session(binary, sound=True) as session:
        workdir = session.workdir()
        # 73 transmissions of twenty dots: minutes of keying unless Escape ends it.
        with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
            f.write(settings_file(tone=800, unit=50, message="E" * 20, carrier=0,
                                  repeat_pause=500, count=73, carrier_pause=0))
        capture = session.start_recording()
        keyer = session.start_keyer(workdir)
        keyer.click_button("Kör")
        session.wait_for_tones(2)
        # Read while the keyer keys: each change of a display replaced its
        # label, and the texts read are those of the labels shown now.
        status = keyer.read_text(8)
        check(status in ("Meddelandet sänds ut", "Pause mellan utsändningarna", ""),
              f"the status during a Run reads {status!r}")
        sent = keyer.read_text(10)
        check(sent[:1] == " " and 1 <= len(sent) - 1 <= 20 and set(sent[1:]) == {"E"},
              f"the sent-text display during a Run reads {sent!r}")
        # Escape held while three more dots sound (the keyer looks at the key
        # around each dot), then released: the next dot ends the process.
        held_from = audio.wav_sample_count(capture)
        keyer.key_down("Escape")
        session.wait_for_tones(3, start_sample=held_from)
        keyer.key_up("Escape")
        check_equal(keyer.wait_exit(60), 0, "exit code after Escape during a Run")


def watched_test(session, settings):
    """Starts the keyer on `settings` (a settings file's bytes) and clicks
    "Test" with the sent-text display and the status line watched and the
    sound recorded with the times its pieces arrive; returns (changes,
    recorder, blind) once "Klart" is shown and the end of the sound
    recorded; `blind` are the watch's spells in which changes may have been
    seen as one, [(from ns, to ns), ...]."""
    workdir = session.workdir()
    with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
        f.write(settings)
    recorder = audio.TimedRecorder(session.env)
    try:
        keyer = session.start_keyer(workdir)
        x, y, w, h = harness.SENT_TEXT_VIEW
        watch = keyer.watch([(x + 3, y + 3, w - 6, h - 6), harness.STATUS_VIEW])
        keyer.click_button("Test")
        wait_status(keyer, "Klart")
        recorder.wait_more(0.5)
        changes = watch.stop()
    finally:
        recorder.stop()
    return changes, recorder, watch.blind


def grouped(times, within_ns=15_000_000):
    """The first of each run of times that follow each other within
    `within_ns` (a change painted in two goes counts once)."""
    firsts = []
    for t in sorted(times):
        if not firsts or t - last > within_ns:
            firsts.append(t)
        last = t
    return firsts


def test_the_window_shows_what_is_heard(binary):
    # The sound output plays every edge some 245 ms after the keying thread
    # stamps it (the server's queue). The sent-text display changes as each
    # character's first tone is heard, not when the thread keys it, and
    # "Klart" comes once the end of the message is heard. The window's
    # pixels are watched every millisecond; the sound is recorded with the
    # times its pieces arrive, on the same clock.
    unit = 60
    message = "EEEEE"
    with harness.Session(binary, sound=True) as session:
        # A watch that was not run (or whose X server did not answer) for
        # half a character or more may have seen two changes as one, and
        # proves nothing of the keyer: its Test is watched again.
        for _ in range(3):
            changes, recorder, blind = watched_test(
                session, settings_file(tone=700, unit=unit, message=message, carrier=0,
                                       repeat_pause=0, count=1, carrier_pause=0))
            longest = max((b - a for a, b in blind), default=0)
            if longest < unit * 5e6 / 2:
                break
            harness.log(f"the watch was blind for {longest / 1e6:.1f} ms; watched again")
        tones = audio.tone_segments(recorder.samples())
        heard = [recorder.time_ns(first, 1.0) for first, _ in tones]
        sent = grouped(t for t, index in changes[2:] if index == 0)
        status = [t for t, index in changes[2:] if index == 1]
        harness.log("each character shown after its tone is heard (ms):",
                    [round((s - h) / 1e6, 1) for s, h in zip(sent, heard)])
        check_equal(len(tones), len(message), "tones heard")
        check_equal(len(sent), len(message), "changes of the sent-text display (the watch blind "
                    f"for {[round((b - a) / 1e6, 1) for a, b in blind]} ms)")
        for k, (shown, first) in enumerate(zip(sent, heard)):
            check(-40e6 <= shown - first <= 500e6,
                  f"character {k + 1} shown {(shown - first) / 1e6:+.1f} ms from when it is heard")
        # The message ends with the letter gap after its last element: heard
        # 4 units after the last tone ends.
        end_heard = recorder.time_ns(tones[-1][1], 1.0) + 4 * unit * 1e6
        check(status != [], "the status line changed")
        harness.log(f"Klart shown {(status[-1] - end_heard) / 1e6:.1f} ms after the end "
                    "of the message is heard")
        check(status[-1] - end_heard >= -40e6,
              f"Klart shown {(end_heard - status[-1]) / 1e6:.1f} ms before the end is heard")


if __name__ == "__main__":
    harness.main([
        test_test_sounds_the_default_message,
        test_run_sounds_the_message_three_times_and_counts,
        test_escape_during_a_run_ends_the_process,
        test_the_window_shows_what_is_heard,
    ])
