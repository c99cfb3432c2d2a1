"""The rig side of the push-to-talk tests and benchmark: hamlib's rig daemon
`rigctld` with its dummy rig on a private port, and its log read back for
when it carried out each PTT command, put on the monotonic clock. The sound
heard beside it is recorded by audio.TimedRecorder (also reachable here, as
rig.TimedRecorder). Python 3 standard library only."""

import ctypes
import datetime
import os
import re
import socket
import subprocess
import threading
import time

import audio
import harness
from audio import RATE, TimedRecorder  # noqa: F401  (the recorder, where the rig tests look for it)


def free_port():
    """A TCP port on the loopback interface that nobody listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_rigctld(session, port, log_name="rigctld.log"):
    """rigctld with the dummy rig (model 1, PTT through the rig's commands)
    on 127.0.0.1:`port`, owned by the session, logging everything with time
    stamps; returns its RigLog once it answers. Each line of the log is
    written after the time it arrived here (RigLog tells why)."""
    path = os.path.join(session.tmp, log_name)
    log_file = open(path, "wb")
    process = session._spawn("rigctld", ["rigctld", "-m", "1", "-P", "RIG", "-T", "127.0.0.1",
                                         "-t", str(port), "-vvvvv", "-Z"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def copy():
        with log_file:
            for line in process.stdout:
                log_file.write(b"%d " % time.time_ns() + line)
                log_file.flush()
    threading.Thread(target=copy, daemon=True).start()

    def answers():
        if process.poll() is not None:
            raise harness.HarnessError(f"rigctld ended with {process.returncode}")
        try:
            return ask(port, "t") in ("0", "1")
        except OSError:
            return False
    harness.wait_until(answers, 30, "rigctld to answer", interval=0.05)
    return RigLog(path)


def ask(port, command, tries=3):
    """One command on a connection of its own; the first line of the answer.
    The daemon now and then closes or resets a fresh connection without
    answering (seen in about one run in seven of the fault tests, where
    clients of the same daemon are killed around it): that is asked again,
    a few times, and said in the log; a daemon that never answers gives the
    empty answer."""
    for attempt in range(tries):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(command.encode() + b"\n")
                line = s.makefile("rb").readline()
        except ConnectionResetError:
            line = b""
        if line:
            return line.decode().strip()
        harness.log(f"rigctld on port {port} closed the connection without answering "
                    f"{command!r} (try {attempt + 1} of {tries})")
        time.sleep(0.2)
    return ""


def realtime_to_monotonic_ns():
    """What to add to a CLOCK_REALTIME time to put it on CLOCK_MONOTONIC:
    the closest of a few paired readings."""
    best = None
    for _ in range(20):
        a = time.monotonic_ns()
        r = time.time_ns()
        b = time.monotonic_ns()
        if best is None or b - a < best[0]:
            best = (b - a, (a + b) // 2 - r)
    return best[1]


class RigLog:
    """The daemon's own log: every PTT command it carried out, stamped (to
    the microsecond, on the realtime clock) when it set the rig.

    The daemon takes a stamp's seconds from the coarse clock and its
    microseconds from the fine one, read after: in the first few
    milliseconds of a second the stamp can come out a whole second early
    (seen once in some thirty runs of the time-out test, both edges of a PTT
    interval a second early). Each line is therefore written after the time
    it arrived here, which is later than the daemon's stamp, by less than a
    second: a stamp a second later that is still not after the arrival is
    the right one."""

    LINE = re.compile(rb"^(\d+) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{6})([-+]\d{4}): "
                      rb"rigctl_set_ptt: ptt=(\d)")

    def __init__(self, path):
        self.path = path

    def changes(self):
        """(monotonic ns, state) of every PTT command the daemon carried out."""
        offset = realtime_to_monotonic_ns()
        out = []
        with open(self.path, "rb") as f:
            for line in f:
                m = self.LINE.match(line)
                if not m:
                    continue
                arrived = int(m.group(1))
                when = datetime.datetime.strptime((m.group(2) + m.group(4)).decode(),
                                                  "%Y-%m-%dT%H:%M:%S%z")
                ns = int(when.timestamp()) * 1_000_000_000 + int(m.group(3)) * 1000
                if ns + 1_000_000_000 <= arrived:
                    ns += 1_000_000_000
                out.append((ns + offset, int(m.group(5))))
        return out

    def state(self):
        """The state the last command set: 1, 0, or None before any."""
        changes = self.changes()
        return changes[-1][1] if changes else None

    def intervals(self):
        """The (on ns, off ns) of each time PTT went on; off None while on."""
        out = []
        for ns, state in self.changes():
            if state == 1 and (not out or out[-1][1] is not None):
                out.append([ns, None])
            elif state == 0 and out and out[-1][1] is None:
                out[-1][1] = ns
        return [tuple(i) for i in out]


def transmissions(segments, gap_samples=RATE // 2):
    """Tones grouped into transmissions: (first sample, end sample) of each
    group of tones with less than `gap_samples` of silence between them."""
    return [(group[0][0], group[-1][1])
            for group in audio.split_transmissions(segments, gap_samples - 1)]


def become_subreaper():
    """Makes this process the one that orphans of its descendants go to (a
    keyer's guard whose keyer has ended), so that it can see them end and
    reap them."""
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise harness.HarnessError("cannot become a child subreaper")


def children(pid):
    """The pids of the children of process `pid`, all its threads'."""
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def guard_of(keyer):
    """The pid of the keyer's PTT guard, once it runs."""
    def found():
        for child in children(keyer.process.pid):
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0] == b"marlivox-ptt-guard":
                        return child
            except OSError:
                pass
        return None
    return harness.wait_until(found, 30, "the PTT guard process")


def reaped(pid):
    """True once process `pid` (a child of this process, or an orphan handed
    to it) has ended and is reaped here; also when it is nobody's to reap
    here and gone."""
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == pid
    except ChildProcessError:
        return not os.path.exists(f"/proc/{pid}")


def first_change_after(rig_log, since_ns, state):
    """The monotonic ns of the first PTT command setting `state` after since_ns."""
    for ns, value in rig_log.changes():
        if ns >= since_ns and value == state:
            return ns
    return None
