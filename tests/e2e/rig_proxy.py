"""A rig daemon of our own in front of rigctld, for the push-to-talk tests
and benchmark: it passes every command and answer on, and fails the first
"T 0" it is sent one way -- dropped, refused with "RPRT -1", its answer lost,
or its answer 600 ms late -- or answers everything late. It notes when the
fault happened, on the monotonic clock, and can call a function right then.
Python 3 standard library only."""

import queue
import socket
import threading
import time

FAULTS = ("dropped", "refused", "answer lost", "answer late")
LATE_S = 0.6


class FaultyDaemon:
    """Listens on 127.0.0.1:`port` (a free one) and speaks to rigctld at
    127.0.0.1:`upstream_port`. `fault`: one of FAULTS for the first "T 0",
    or None; `every_answer_late_s`: every answer that long after its
    command; `on_fault`: called (on a thread of its own) right after the
    fault."""

    def __init__(self, upstream_port, fault=None, every_answer_late_s=0.0, on_fault=None):
        assert fault is None or fault in FAULTS
        self.upstream_port = upstream_port
        self.fault = fault
        self.every_answer_late_s = every_answer_late_s
        self.on_fault = on_fault
        self.fault_ns = None
        self.answers_passed = 0  # answers of rigctld's handed on so far
        self._lock = threading.Lock()
        self._fired = False
        self._closing = False
        self._sockets = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._closing = True
        for s in [self._listener] + self._sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept(self):
        while not self._closing:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._sockets += [client, upstream]
            answers = queue.Queue()
            threading.Thread(target=self._commands, args=(client, upstream, answers),
                             daemon=True).start()
            threading.Thread(target=self._answers, args=(client, upstream, answers),
                             daemon=True).start()

    def _take_fault(self, line):
        with self._lock:
            if self.fault is None or self._fired or line != b"T 0":
                return None
            self._fired = True
            self.fault_ns = time.monotonic_ns()
            return self.fault

    def _fired_now(self):
        if self.on_fault is not None:
            threading.Thread(target=self.on_fault, daemon=True).start()

    def _commands(self, client, upstream, answers):
        """The client's commands, passed on (or not); what to do with each
        answer is queued for _answers in the same order."""
        inbox = b""
        while True:
            try:
                data = client.recv(4096)
            except OSError:
                data = b""
            if not data:
                break
            inbox += data
            while b"\n" in inbox:
                line, inbox = inbox.split(b"\n", 1)
                fault = self._take_fault(line)
                late = self.every_answer_late_s
                if fault == "dropped":
                    self._fired_now()
                    continue
                if fault == "refused":
                    answers.put(("say", b"RPRT -1\n", time.monotonic() + late))
                    self._fired_now()
                    continue
                try:
                    upstream.sendall(line + b"\n")
                except OSError:
                    break
                if fault == "answer lost":
                    answers.put(("drop", None, 0))
                else:
                    if fault == "answer late":
                        late = LATE_S
                    answers.put(("pass", None, time.monotonic() + late))
                if fault is not None:
                    self._fired_now()
        try:
            upstream.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        answers.put(None)

    def _answers(self, client, upstream, answers):
        reader = upstream.makefile("rb")
        while True:
            item = answers.get()
            if item is None:
                break
            kind, said, at = item
            if kind == "say":
                line = said
            else:
                try:
                    line = reader.readline()
                except OSError:
                    line = b""
                if not line:
                    break
                if kind == "drop":
                    continue
            delay = at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            try:
                client.sendall(line)
            except OSError:
                break
            if kind == "pass":
                with self._lock:
                    self.answers_passed += 1
        # The daemon has answered what it was sent: the client's end closes
        # as rigctld's does.
        try:
            client.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
