"""Child process of test_file_stores: an import task that SIGINT interrupts
while it waits for its turn to register a coordinate system.

    python3 srs_interrupted.py '<json>'

The JSON gives "connection", "schema" and "store" (Shapefiles in coordinate
systems new to the database); the parent holds the registrations' turn. The
task runs on the main thread, where signals arrive; "waiting" is printed as
it starts. One JSON line reports the outcome and how long the interruption
took to arrive after the task started.
"""

from __future__ import annotations

import json
import sys
import time

import quillor.vexmora.shp as vshp


def main() -> None:
    config = json.loads(sys.argv[1])
    started = []

    class OnMainThread(vshp.ShapefileDatabase):
        def _run_parallel(self, items, func):
            for item in items:
                print("waiting", flush=True)
                started.append(time.monotonic())
                func(item)

    try:
        OnMainThread(config["store"]).shp2pg(config["connection"], schema=config["schema"])
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    waited = time.monotonic() - started[0] if started else None
    print(json.dumps({"outcome": outcome, "waited": waited}), flush=True)


if __name__ == "__main__":
    main()
