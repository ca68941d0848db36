"""A call that must return: run on a thread of its own, so that a hang fails
the test instead of stopping the suite."""

from __future__ import annotations

import threading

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
