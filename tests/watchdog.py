"""A call that must return: run on a thread of its own, so that a hang fails
the test instead of stopping the suite."""

from __future__ import annotations

import signal
import subprocess
import threading
import time

WATCHDOG_S = 120


def call_with_watchdog(fn, limit: float = WATCHDOG_S):
    """fn() on a thread of its own; fails the test if it has not returned
    after `limit` seconds (a hang, such as a task waiting for a turn that never
    comes), else returns or raises what fn did."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # handed back to the caller
            outcome["error"] = e

    runner = threading.Thread(target=run, daemon=True)
    runner.start()
    runner.join(limit)
    assert not runner.is_alive(), f"the call had not returned after {limit} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def interrupt_when_waiting(argv: list[str], settle: float = 0.0) -> str:
    """Runs the child process `argv`, sends it SIGINT once it has printed
    "waiting" (and `settle` seconds more), and returns what it printed after
    that. A child that hangs is killed and fails the test, as does one that
    exits with an error."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    watchdog = threading.Timer(WATCHDOG_S, child.kill)  # a child that hangs is killed, and fails below
    watchdog.start()
    try:
        assert child.stdout.readline().strip() == "waiting"
        time.sleep(settle)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate()
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out
    return out
