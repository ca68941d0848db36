"""Child process of test_faults: a call that SIGINT interrupts while it waits.

    python3 faults_interrupted.py '<json>'

The JSON names the "call" ("run_parallel" with "module", or "pg2gdb" with
"connection", "schema" and "out") and the per-task "delay" in seconds. Each
module looks `as_completed` up in its namespace at call time; it is wrapped
here so that "waiting" is printed once every task has been submitted and the
calling thread starts to wait. The parent then sends SIGINT. At the end one
JSON line reports the outcome, the task log and the threads still alive.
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

    def timed(func):
        def task(item):
            with lock:
                log.append(["start", str(item), time.monotonic()])
            time.sleep(config["delay"])
            try:
                if func is not None:
                    func(item)
            finally:
                with lock:
                    log.append(["end", str(item), time.monotonic()])

        return task

    cls = getattr(module, {"gdb": "GeoFileDatabase", "tab": "TabFileDatabase", "shp": "ShapefileDatabase"}[
        config.get("module", "gdb")])
    try:
        if config["call"] == "run_parallel":
            cls._run_parallel(range(4), timed(None))
        else:

            class Slow(cls):
                def _run_parallel(self, items, func):
                    return cls._run_parallel(items, timed(func))

            Slow(config["out"], mode="create").pg2gdb(config["connection"], schema=config["schema"])
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    at = time.monotonic()
    threads = [t.name for t in threading.enumerate()]
    print(json.dumps({"outcome": outcome, "at": at, "log": log, "threads": threads}), flush=True)


if __name__ == "__main__":
    main()
