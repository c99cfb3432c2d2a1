"""End to end: push-to-talk through hamlib's rig daemon. The real keyer keys
`rigctld -m 1` (the dummy rig) on a private port; the daemon's log says when
it set the rig's PTT, and the sound is recorded from a private PulseAudio null
sink, both put on the monotonic clock, so the times the daemon saw are set
against the sound as heard.
Usage: test_ptt.py MARLIVOX_BINARY"""

import os
import signal
import subprocess

import audio
import harness
import rig
from harness import check, check_equal
from test_clean_signal import sound_session

LEAD_MS = 30
TAIL_MS = 50
# The sound is heard some milliseconds earlier or later than the sound
# output's stated delay, which moves lead and tail in opposite directions
# (up to 13 ms measured, see docs/performance.md); what PTT adds itself (the
# worker or the daemon late) moves both the same way and is about a
# millisecond. The recorder notes its samples late by its own wake-up and a
# busy machine holds things up: so each of lead and tail must lie within
# SLACK_MS of the asked value, PTT's own part within OWN_SLACK_MS, and PTT
# must always enclose the sound.
SLACK_MS = 25
OWN_SLACK_MS = 10


def settings_file(tone, unit, message, carrier, repeat_pause, count, carrier_pause=0):
    values = [str(tone), str(unit), message, str(carrier), str(repeat_pause), str(count),
              str(carrier_pause), "vakant", "vakant", "vakant"]
    return "".join(f"MV{i:03d}    {value}\r\n" for i, value in enumerate(values, 1)).encode()


def workdir_with(session, settings):
    workdir = session.workdir()
    with open(os.path.join(workdir, "marlivox.cnf"), "wb") as f:
        f.write(settings)
    return workdir


def ptt_options(port, lead_ms=LEAD_MS, tail_ms=TAIL_MS, timeout_s=None):
    options = ["--ptt", f"127.0.0.1:{port}", "--ptt-lead", str(lead_ms),
               "--ptt-tail", str(tail_ms)]
    return options + (["--ptt-timeout", str(timeout_s)] if timeout_s else [])



def wait_status(keyer, text):
    harness.wait_until(lambda: keyer.read_text(8) == text, 120, f"the status {text!r}",
                       interval=0.2)


def heard_against_ptt(recorder, rig_log, since_sample, since_interval):
    """(lead ms, tail ms) of each transmission heard since these: from PTT on
    to its first sample, and from its last sample to PTT off."""
    segments = audio.tone_segments(recorder.samples(), start=since_sample)
    heard = rig.transmissions(segments)
    keyed = rig_log.intervals()[since_interval:]
    harness.log("heard (ms from the first):",
                [(round((a - heard[0][0]) / 48), round((b - heard[0][0]) / 48)) for a, b in heard])
    harness.log("PTT on (ms from the first sound):",
                [(round((on - recorder.sample_ns(heard[0][0])) / 1e6, 1),
                  None if off is None else round((off - recorder.sample_ns(heard[0][0])) / 1e6, 1))
                 for on, off in keyed])
    check_equal(len(keyed), len(heard), "times PTT was on, against transmissions heard")
    out = []
    for (first, end), (on, off) in zip(heard, keyed):
        check(off is not None, "PTT is still on")
        out.append(((recorder.sample_ns(first) - on) / 1e6, (off - recorder.sample_ns(end)) / 1e6))
    return out


def timing_faults(figures):
    """What is wrong with the measured (lead, tail) pairs; empty when nothing."""
    faults = []
    for lead, tail in figures:
        if lead <= 0 or tail <= 0:
            faults.append(f"PTT on {lead:.1f} ms before the sound and off {tail:.1f} ms after "
                          "it: it must enclose the sound")
        if abs(lead - LEAD_MS) > SLACK_MS:
            faults.append(f"PTT on {lead:.1f} ms before the sound")
        if abs(tail - TAIL_MS) > SLACK_MS:
            faults.append(f"PTT off {tail:.1f} ms after the sound")
        own = ((lead - LEAD_MS) + (tail - TAIL_MS)) / 2
        if abs(own) > OWN_SLACK_MS:
            faults.append(f"PTT's own timing is {own:+.1f} ms off")
    return faults


# A busy machine may hold up the sound server, which stretches a silence or
# cuts a tone, or the recorder, which then notes its samples late: such a
# slip is random while a fault of PTT's timing repeats, so a Test and a Run
# whose timing is off are tried again, up to this many times in all.
ATTEMPTS = 3


# "TE" at UnitMs 40, a Run of three with 1500 ms pauses.
TE_SETTINGS = settings_file(800, 40, "TE", 0, 1500, 3)


def keyer_on_rig(session, settings):
    """rigctld on a free port, a recorder with the times its pieces arrive,
    and the keyer keying that rig's PTT: (port, rig_log, recorder, keyer).
    The caller stops the recorder."""
    port = rig.free_port()
    rig_log = rig.start_rigctld(session, port)
    recorder = rig.TimedRecorder(session.env)
    try:
        keyer = session.start_keyer(workdir_with(session, settings), options=ptt_options(port))
    except BaseException:
        recorder.stop()
        raise
    return port, rig_log, recorder, keyer


def logged_faults(attempt, figures):
    """timing_faults of one attempt's figures, each logged."""
    harness.log(f"attempt {attempt}: lead, tail (ms):",
                [(round(a, 1), round(b, 1)) for a, b in figures])
    faults = timing_faults(figures)
    if faults:
        harness.log("  off:", "; ".join(faults))
    return faults


def test_help_and_bad_options(binary):
    result = subprocess.run([binary, "--help"], capture_output=True, timeout=30,
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    check_equal(result.returncode, 0, "exit code of --help")
    out = result.stdout.decode()
    check(out.startswith("Usage: marlivox [--ptt HOST:PORT"), f"--help printed {out!r}")
    for option in ("--ptt-lead MS", "--ptt-tail MS", "--ptt-timeout SECONDS"):
        check(option in out, f"--help names {option}")
    for args, said in ((["--ptt", "nohost"], "--ptt needs HOST:PORT"),
                       (["--ptt", "h:1", "--ptt-timeout", "0"], "--ptt-timeout needs whole seconds"),
                       (["--ptt", "h:1", "--ptt", "h:2"], "--ptt is given twice"),
                       (["--bogus"], "unknown option '--bogus'")):
        result = subprocess.run([binary, *args], capture_output=True, timeout=30)
        check_equal(result.returncode, 2, f"exit code of {args}")
        err = result.stderr.decode()
        check(said in err and err.count("\n") == 1, f"{args}: standard error {err!r}")


def test_ptt_around_test_and_each_transmission_of_a_run(binary):
    with harness.Session(binary, sound=True) as session:
        port, rig_log, recorder, keyer = keyer_on_rig(session, TE_SETTINGS)
        try:
            for attempt in range(1, ATTEMPTS + 1):
                since_sample = len(recorder.samples())
                since_interval = len(rig_log.intervals())
                keyer.click_button("Test")
                harness.wait_until(lambda: len(rig_log.intervals()) == since_interval + 1
                                   and rig_log.state() == 0, 30, "PTT on and off for the Test")
                wait_status(keyer, "Klart")
                keyer.click_button("Kör")
                # The window shows the Run once it is heard: until then it
                # still shows the last one's count and the Test's "Klart".
                harness.wait_until(lambda: len(rig_log.intervals()) > since_interval + 1, 60,
                                   "PTT on for the Run")
                harness.wait_until(lambda: keyer.read_text(13) == " 3"
                                   and keyer.read_text(8) == "Klart", 120, "the Run's end",
                                   interval=0.2)
                # PTT went off after each transmission, before its pause ended.
                check_equal([off is not None for _, off in rig_log.intervals()[since_interval:]],
                            [True] * 4, "PTT off after each of the four transmissions")
                figures = heard_against_ptt(recorder, rig_log, since_sample, since_interval)
                faults = logged_faults(attempt, figures)
                if not faults:
                    break
            check_equal(faults, [], "what is off in PTT's timing")
        finally:
            recorder.stop()
        check_equal(rig.ask(port, "t"), "0", "PTT after the Run")
        check_equal(keyer.stderr(), "", "standard error")


def test_ptt_encloses_the_sound_on_pipewire(binary):
    # PipeWire's PulseAudio service holds less of the stream than PulseAudio
    # asked for the same latency: a delay taken from PulseAudio's figure put
    # PTT on after the first tone had started. One Test a session: a PipeWire
    # server just started runs its sink's clock off the monotonic one for a
    # while, which a longer recording would take for PTT's error.
    for attempt in range(1, ATTEMPTS + 1):
        with sound_session(binary, "pipewire") as session:
            _, rig_log, recorder, keyer = keyer_on_rig(session, TE_SETTINGS)
            try:
                keyer.click_button("Test")
                harness.wait_until(lambda: len(rig_log.intervals()) == 1
                                   and rig_log.state() == 0, 30, "PTT on and off for the Test")
                wait_status(keyer, "Klart")
                figures = heard_against_ptt(recorder, rig_log, 0, 0)
            finally:
                recorder.stop()
            faults = logged_faults(attempt, figures)
            if not faults:
                break
    check_equal(faults, [], "what is off in PTT's timing on PipeWire")


def test_every_ending_releases_ptt(binary):
    # SIGTERM, SIGHUP and the X server going away in the middle of a carrier,
    # Escape at a dot of a Run.
    for ending in ("SIGTERM", "SIGHUP", "X server", "Escape"):
        harness.log("ending by", ending)
        with harness.Session(binary, sound=True) as session:
            port = rig.free_port()
            rig_log = rig.start_rigctld(session, port)
            carrier = 0 if ending == "Escape" else 5000
            workdir = workdir_with(session, settings_file(800, 60, "E" * 12, carrier, 1000, 5))
            capture = session.start_recording()
            keyer = session.start_keyer(workdir, options=ptt_options(port))
            keyer.click_button("Kör")
            harness.wait_until(lambda: rig_log.state() == 1, 30, "PTT on")
            if ending == "Escape":
                # Held while three dots sound, then let go: the next dot ends the keyer.
                held_from = audio.wav_sample_count(capture)
                keyer.key_down("Escape")
                session.wait_for_tones(3, start_sample=held_from)
                keyer.key_up("Escape")
                check_equal(keyer.wait_exit(), 0, "exit code after Escape")
            elif ending == "X server":
                xvfb = [p for name, p in session.processes if name == "Xvfb"][0]
                xvfb.kill()
                xvfb.wait()
                check_equal(keyer.wait_exit(), 0, "exit code after the X server went away")
            else:
                number = getattr(signal, ending)
                keyer.process.send_signal(number)
                check_equal(keyer.wait_exit(), -number, f"ended by {ending}")
            # The daemon carried out the off before the keyer was gone.
            check_equal(rig_log.state(), 0, f"the last PTT command ({ending})")
            check_equal(rig.ask(port, "t"), "0", f"PTT once the keyer ended ({ending})")


def test_sound_output_failing_mid_transmission_releases_ptt(binary):
    with harness.Session(binary, sound=True) as session:
        port = rig.free_port()
        rig_log = rig.start_rigctld(session, port)
        # 40 dots: the message takes almost ten seconds, with or without sound.
        workdir = workdir_with(session, settings_file(800, 60, "E" * 40, 2000, 0, 1))
        keyer = session.start_keyer(workdir, options=ptt_options(port))
        keyer.click_button("Test")
        harness.wait_until(lambda: rig_log.state() == 1, 30, "PTT on")
        pulse = [p for name, p in session.processes if name == "pulseaudio"][0]
        pulse.kill()
        pulse.wait()
        # The carrier ends; the first dot finds no sound output: PTT goes off
        # while the keyer goes on through the message without sound.
        harness.wait_until(lambda: rig_log.state() == 0, 30, "PTT off")
        check_equal(keyer.read_text(8), "Meddelandet sänds ut", "the status once PTT is off")
        check_equal(len(rig_log.intervals()), 1, "times PTT was on")
        check_equal(rig.ask(port, "t"), "0", "PTT without a sound output")


def test_daemon_absent_then_started(binary):
    with harness.Session(binary, sound=True) as session:
        port = rig.free_port()
        workdir = workdir_with(session, settings_file(800, 40, "E", 0, 200, 1))
        keyer = session.start_keyer(workdir, options=ptt_options(port))
        trouble = (f"MARLIVOX: PTT: cannot connect to the rig daemon at 127.0.0.1:{port} "
                   "(Connection refused); keying sound without PTT until it answers again\n")
        harness.wait_until(lambda: keyer.stderr() == trouble, 30, "the line on standard error")
        # The keyer keys sound without PTT, tries again and says nothing more.
        recording = session.start_recording()
        keyer.click_button("Test")
        wait_status(keyer, "Klart")
        check_equal(keyer.stderr(), trouble, "standard error after a Test without the daemon")
        session.wait_for_tones(1, timeout=30)
        rig_log = rig.start_rigctld(session, port)
        keyer.click_button("Test")
        harness.wait_until(lambda: len(rig_log.intervals()) == 1 and rig_log.state() == 0,
                           30, "PTT on and off around the Test")
        session.wait_for_tones(2)
        session.stop_recording()
        check_equal(len(audio.tone_segments(audio.read_wav(recording)[1])), 2, "tones heard")
        check_equal(keyer.stderr(),
                    trouble + f"MARLIVOX: PTT: the rig daemon at 127.0.0.1:{port} answers again\n",
                    "standard error once the daemon answers")


if __name__ == "__main__":
    harness.main([test_help_and_bad_options, test_ptt_around_test_and_each_transmission_of_a_run,
                  test_ptt_encloses_the_sound_on_pipewire,
                  test_every_ending_releases_ptt,
                  test_sound_output_failing_mid_transmission_releases_ptt,
                  test_daemon_absent_then_started])
