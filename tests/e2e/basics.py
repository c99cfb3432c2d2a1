"""What every part of the end-to-end harness (and the benchmarks that use it)
shares: its error, its progress lines, waiting by polling, and the path of
the xping tool. Python 3 standard library only."""

import os
import time

DEFAULT_TIMEOUT = 60.0


class HarnessError(Exception):
    pass


def log(*parts):
    print("[e2e]", *parts, flush=True)


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, what="a condition", interval=0.05):
    """Polls `predicate` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def xping_path():
    path = os.environ.get("MARLIVOX_XPING")
    if not path or not os.path.exists(path):
        raise HarnessError("MARLIVOX_XPING must name the built xping tool")
    return path


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise AssertionError(f"{what}: expected {expected!r}, got {actual!r}")
