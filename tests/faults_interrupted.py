"""Child process of test_faults: a call that SIGINT interrupts while it waits.

    python3 faults_interrupted.py '<json>'

The JSON names the "call" ("run_parallel" with "module", or "pg2gdb" with
"connection", "schema" and "out"). Two worker threads; each task, wrapped
here, logs its start and then holds until the calling thread has caught the
interrupt (at most 60 s), so that a runner or call that waited for its running
tasks before raising would hang. Each module looks `as_completed` up in its
namespace at call time; it is wrapped here so that "waiting" is printed once
every task has been submitted and the calling thread starts to wait. The
parent then sends SIGINT. Once the interrupt has come, the held tasks are let
go and the pool's threads joined; one JSON line reports the outcome, the
interrupt's notes, the task log and the threads still alive.
"""

from __future__ import annotations

import importlib
import json
import sys
import threading
import time


def main() -> None:
    config = json.loads(sys.argv[1])
    module = importlib.import_module(f"quillor.vexmora.{config.get('module', 'gdb')}")
    module.set_vexmora_threads(2)
    real_as_completed = module.as_completed

    def as_completed(futures):
        print("waiting", flush=True)
        return real_as_completed(futures)

    module.as_completed = as_completed
    log: list = []
    lock = threading.Lock()
    interrupted = threading.Event()

    def held(func):
        def task(item):
            with lock:
                log.append(["start", str(item), time.monotonic()])
            interrupted.wait(60)
            try:
                if func is not None:
                    func(item)
            finally:
                with lock:
                    log.append(["end", str(item), time.monotonic()])

        return task

    cls = getattr(module, {"gdb": "GeoFileDatabase", "tab": "TabFileDatabase", "shp": "ShapefileDatabase"}[
        config.get("module", "gdb")])
    notes: list = []
    try:
        if config["call"] == "run_parallel":
            cls._run_parallel(range(4), held(None))
        else:

            class Held(cls):
                def _run_parallel(self, items, func):
                    return cls._run_parallel(items, held(func))

            Held(config["out"], mode="create").pg2gdb(config["connection"], schema=config["schema"])
        outcome = "returned"
    except KeyboardInterrupt as e:
        outcome = "KeyboardInterrupt"
        notes = getattr(e, "__notes__", [])
    at = time.monotonic()
    interrupted.set()
    for thread in threading.enumerate():
        if thread is not threading.current_thread():
            thread.join(60)
    threads = [t.name for t in threading.enumerate()]
    print(json.dumps({"outcome": outcome, "notes": notes, "at": at, "log": log, "threads": threads}), flush=True)


if __name__ == "__main__":
    main()
