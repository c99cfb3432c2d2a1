"""The serial side of the key-line tests and benchmark: a pseudo-terminal
standing in for a serial port, and the modem-line recorder of our own
(tools/modem_recorder.c, loaded with LD_PRELOAD) that answers the keyer's
modem-line calls on it and logs every change of DTR and RTS with its
CLOCK_MONOTONIC time. Never a real serial device. Python 3 standard library
only."""

import os

import harness


def recorder_library():
    path = os.environ.get("MARLIVOX_MODEM_RECORDER", "")
    if not os.path.exists(path):
        raise harness.HarnessError("MARLIVOX_MODEM_RECORDER names no modem recorder library")
    return path


class Port:
    """A pty whose slave the program under test opens as its serial port;
    the master stays open here, so the slave stays usable."""

    def __init__(self, tmp, name="lines.log"):
        self.master, self.slave_fd = os.openpty()
        self.path = os.ttyname(self.slave_fd)
        os.close(self.slave_fd)
        self.log = os.path.join(tmp, name)
        self.gone_flag = os.path.join(tmp, name + ".gone")

    def env(self, base):
        """`base` with the recorder loaded for this port."""
        return dict(base, LD_PRELOAD=recorder_library(), MODEM_RECORDER_PTYS=self.path,
                    MODEM_RECORDER_LOG=self.log, MODEM_RECORDER_GONE=self.gone_flag)

    def records(self):
        """(ns, pid, op, lines) of every record, in order; lines a set."""
        if not os.path.exists(self.log):
            return []
        out = []
        with open(self.log) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 4:
                    continue
                ns, pid, op = int(parts[0]), int(parts[1]), parts[2]
                lines = set() if op == "OPEN" or parts[3] == "-" else set(parts[3].split(","))
                out.append((ns, pid, op, lines))
        return out

    def changes(self, line):
        """(ns, up) of every change of `line` ("DTR" or "RTS"), from the
        records: an opening raises both lines, as on a real port."""
        up = False
        out = []
        for ns, _, op, lines in self.records():
            new = up
            if op == "OPEN":
                new = True
            elif line in lines:
                new = op in ("BIS", "SET")
            elif op == "SET":
                new = False
            if new != up:
                out.append((ns, new))
                up = new
        return out

    def state(self, line):
        changes = self.changes(line)
        return bool(changes) and changes[-1][1]

    def intervals(self, line):
        """(up, down) of every time `line` was up after its first lowering;
        down is None while it is up."""
        out = []
        for ns, up in self.changes(line)[1:]:
            if up:
                out.append([ns, None])
            elif out and out[-1][1] is None:
                out[-1][1] = ns
        return [tuple(i) for i in out]

    def close(self):
        os.close(self.master)
