"""The process session of the end-to-end tests: a private Xvfb, optionally a
private PulseAudio server whose null sink is recorded, and the keyer's
processes, all owned by one Session (a context manager) that ends them, by
their ids, when the test is over; and the runner of a test script's
functions.

Each session has its own HOME and runtime directory in a temporary
directory. A session made with accessibility=False has no accessibility bus
(the keyer then runs as on a desktop without a screen reader) and cannot read
texts. Window titles come from the X server (tools/xping), colours from
screenshots. Driving the keyer through the X server is xdriver.py's part,
reading its texts accessible.py's; Keyer and Session here put the three
together.

Waiting is done by synchronising, not by guessed sleeps: a _NET_WM_PING round
trip (tools/xping) tells that the keyer has handled everything sent to it
before; where nothing can be synchronised on (a window to appear, a process to
end, a sound file to grow) the session polls with a generous time-out.

Python 3 standard library only.
"""

import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

import audio
import basics
from accessible import AccessibleKeyer, AccessibleSession
from basics import DEFAULT_TIMEOUT, HarnessError, wait_until
from xdriver import XKeyer, XSession


class Keyer(XKeyer, AccessibleKeyer):
    """One running keyer process and its main window."""

    def __init__(self, session, process, workdir, stdout_path, stderr_path):
        self.session = session
        self.process = process
        self.workdir = workdir
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path
        self.window = None

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the keyer to end and returns its exit code."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"the keyer did not end within {timeout:.0f} s")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Session(XSession, AccessibleSession):
    """A private X server (and PulseAudio server, when sound matters) for one
    test, with its own HOME and runtime directory in a temporary directory."""

    def __init__(self, keyer_binary, sound=False, layout=None, accessibility=True):
        self.keyer_binary = os.path.abspath(keyer_binary)
        self.sound = sound
        self.layout = layout
        self.accessibility = accessibility
        self.a11y_address = None
        self.reader = None
        self.processes = []  # (name, Popen), ended in reverse order
        self.keyers = []
        self.tmp = None
        self.env = None
        self.recording = None
        self.pulse_dir = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        self.tmp = tempfile.mkdtemp(prefix="marlivox-e2e-")
        # Others (an unprivileged keyer) must be able to reach the directories
        # meant for them inside.
        os.chmod(self.tmp, 0o755)
        home = self.mkdir("home")
        runtime = self.mkdir("runtime", 0o700)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "LC_ALL": "C.UTF-8",
            "QT_QPA_PLATFORM": "xcb",
        }
        self.env = env
        self._start_xvfb()
        if self.layout:
            self.run(["setxkbmap", "-layout", self.layout])
        if self.sound:
            self._start_pulse()
        if self.accessibility:
            self._start_accessibility()

    def mkdir(self, name, mode=0o755):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def _spawn(self, name, args, **kwargs):
        process = subprocess.Popen(args, env=kwargs.pop("env", self.env), **kwargs)
        self.processes.append((name, process))
        return process

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        log_file = open(os.path.join(self.tmp, "xvfb.log"), "wb")
        try:
            # -noreset: by default the server resets when its last client
            # disconnects, and a client that connects during the reset is
            # turned away; the tools here connect and disconnect all the time.
            self._spawn("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                 "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                        pass_fds=(write_end,), stdout=log_file, stderr=log_file)
        finally:
            os.close(write_end)
            log_file.close()
        number = b""
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                os.close(read_end)
                raise HarnessError("Xvfb did not report its display")
            chunk = os.read(read_end, 16)
            if not chunk:
                os.close(read_end)
                raise HarnessError("Xvfb ended without reporting its display")
            number += chunk
        os.close(read_end)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        basics.log("Xvfb on display", self.env["DISPLAY"])

    def _start_pulse(self):
        d = self.mkdir("pulse", 0o700)
        self.pulse_dir = d
        pulse_env = dict(self.env)
        pulse_env.update({
            "HOME": d,
            "XDG_RUNTIME_DIR": d,
            "PULSE_RUNTIME_PATH": d,
            "PULSE_STATE_PATH": d,
        })
        pulse_env.pop("DISPLAY", None)
        socket = os.path.join(d, "native")
        log_file = open(os.path.join(self.tmp, "pulse.log"), "wb")
        self._spawn("pulseaudio", [
            "pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
            "--disallow-exit", "--use-pid-file=no", "-n",
            "--load=module-null-sink sink_name=capture rate=48000 channels=1 norewinds=1",
            f"--load=module-native-protocol-unix auth-anonymous=1 socket={socket}",
        ], env=pulse_env, stdout=log_file, stderr=log_file)
        log_file.close()
        self.env.update({
            "PULSE_SERVER": "unix:" + socket,
            "PULSE_COOKIE": os.path.join(d, "cookie"),
            "PULSE_RUNTIME_PATH": d,
            "SDL_AUDIODRIVER": "pulseaudio",
        })

        def ready():
            if not os.path.exists(socket):
                return False
            return subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
        wait_until(ready, DEFAULT_TIMEOUT, "the PulseAudio server")
        # The socket's directory must be reachable by the keyer, whoever runs it.
        os.chmod(d, 0o755)

    def close(self):
        """Ends every process started here, newest first, then removes the
        temporary directory."""
        for keyer in self.keyers:
            try:
                keyer.stop()
            except Exception:
                traceback.print_exc()
        for name, process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []
        if self.tmp and os.environ.get("MARLIVOX_E2E_KEEP") != "1":
            shutil.rmtree(self.tmp, ignore_errors=True)

    def run(self, args, env_extra=None, timeout=DEFAULT_TIMEOUT, check=True, input=None):
        env = dict(self.env)
        if env_extra:
            env.update(env_extra)
        result = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=timeout, input=input)
        if check and result.returncode != 0:
            raise HarnessError(f"{args[0]} failed ({result.returncode}): "
                               f"{result.stderr.decode('utf-8', 'replace').strip()}")
        return result

    def workdir(self, name="work"):
        return self.mkdir(name)

    def start_keyer(self, workdir, user=None, env=None, wait_window=True, options=(),
                    new_session=False):
        """Starts the keyer in `workdir` (its settings file lives there), with
        the command-line `options`. With `user`, it runs as that user, from a
        copy of the binary that the user can read. With `new_session` it leads
        a session and process group of its own, as from a terminal."""
        binary = self.keyer_binary
        args = [binary]
        run_env = dict(self.env if env is None else env)
        if user is not None:
            entry = pwd.getpwnam(user)
            copy = os.path.join(self.tmp, "marlivox-copy")
            if not os.path.exists(copy):
                shutil.copy2(binary, copy)
                os.chmod(copy, 0o755)
                # marlivox starts the window that stands beside it.
                window = os.path.join(self.tmp, "marlivox-window")
                shutil.copy2(os.path.join(os.path.dirname(binary), "marlivox-window"), window)
                os.chmod(window, 0o755)
            home = self.mkdir("home-" + user)
            runtime = self.mkdir("runtime-" + user, 0o700)
            os.chown(home, entry.pw_uid, entry.pw_gid)
            os.chown(runtime, entry.pw_uid, entry.pw_gid)
            run_env.update({"HOME": home, "XDG_RUNTIME_DIR": runtime})
            args = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                    "--clear-groups", copy]
        args += list(options)
        n = len(self.keyers)
        stdout_path = os.path.join(self.tmp, f"keyer{n}.out")
        stderr_path = os.path.join(self.tmp, f"keyer{n}.err")
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            process = subprocess.Popen(args, cwd=workdir, env=run_env, stdout=out, stderr=err,
                                       stdin=subprocess.DEVNULL, start_new_session=new_session)
        keyer = Keyer(self, process, workdir, stdout_path, stderr_path)
        self.keyers.append(keyer)
        if wait_window:
            keyer.wait_window()
        return keyer

    def start_recording(self, name="capture.wav"):
        """Records the null sink to a WAV file; returns once the file grows."""
        if not self.sound:
            raise HarnessError("this session has no sound server")
        path = os.path.join(self.tmp, name)
        # A short latency, as the benches' recorder asks: with parec's own the
        # null sink plays in blocks of 50 ms, and its requests for a stream's
        # samples then beat against the keyer's buffers of 512, which makes
        # the keyer's clock loop see its margin jump by tens of samples from
        # one window to the next while it first locks.
        self.recording = self._spawn("parec", [
            "parec", "-d", "capture.monitor", "--format=s16le", "--rate=48000",
            "--channels=1", "--latency-msec=2", "--file-format=wav", path])
        wait_until(lambda: audio.wav_sample_count(path) > 0, DEFAULT_TIMEOUT,
                   "the recording to start")
        first = audio.wav_sample_count(path)
        wait_until(lambda: audio.wav_sample_count(path) > first, DEFAULT_TIMEOUT,
                   "the recording to grow")
        self.recording_path = path
        return path

    def stop_recording(self):
        """Stops the recorder (SIGTERM, which lets it finish the file)."""
        process = self.recording
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.recording = None
        return self.recording_path

    def wait_for_tones(self, count, start_sample=0, unit_ms=None, timeout=120.0):
        """Waits until the recording holds at least `count` finished tones
        after `start_sample` (with `unit_ms`, tones cut in two by a dropout of
        the sound output count once); returns them."""
        path = self.recording_path

        def enough():
            rate, samples = audio.read_wav(path)
            segments = audio.tone_segments(samples, start=start_sample)
            if unit_ms is not None:
                segments, _ = audio.bridge_dropouts(segments, unit_ms * rate / 1000.0)
            # The last tone may still be sounding: count only those followed
            # by some silence.
            done = [s for s in segments if len(samples) - s[1] > rate // 100]
            return done if len(done) >= count else None
        return wait_until(enough, timeout, f"{count} tones in the recording", interval=0.2)


def main(test_functions):
    """Runs the test functions given (each taking the keyer binary's path) and
    exits non-zero if any fails. argv[1] is the binary."""
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} MARLIVOX_BINARY", file=sys.stderr)
        sys.exit(2)
    binary = sys.argv[1]
    failed = []
    for test in test_functions:
        basics.log("----", test.__name__)
        started = time.monotonic()
        try:
            test(binary)
            basics.log("PASS", test.__name__, f"({time.monotonic() - started:.1f} s)")
        except Exception:
            traceback.print_exc()
            basics.log("FAIL", test.__name__)
            failed.append(test.__name__)
    if failed:
        basics.log("failed:", ", ".join(failed))
        sys.exit(1)
