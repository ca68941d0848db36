"""Child process of test_stops: one conversion that SIGINT stops while its
layers are being copied, then the same conversion of one layer again.

    python3 stop_interrupted.py '<json>'

The JSON gives "op" (gdb2pg, pg2gdb, shp2pg or pg2shp), "threads",
"connection", "source" (a geodatabase, a directory of Shapefiles or a
schema) and "target" (a schema, a geodatabase or a directory). "waiting" is
printed as the first task starts; the parent then sends SIGINT. One JSON
line reports how the call ended and the interrupt's notes; the process then
waits for a line on stdin (the parent looks at the database meanwhile),
copies again the layer of "again" into the same target, and reports that
on a second line.
"""

from __future__ import annotations

import json
import sys
import threading

from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase
import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp


def conversion(config: dict, tables=None):
    """The call of `op`; for the first call (no `tables`), with its class
    subclassed so that the first task's start is printed."""
    op, conn, source, target = config["op"], config["connection"], config["source"], config["target"]
    if op in ("gdb2pg", "pg2gdb"):
        base = GeoFileDatabase
    else:
        base = ShapefileDatabase
    started = threading.Event()

    class Announcing(base):
        def _run_parallel(self, items, func):
            def task(item):
                if tables is None and not started.is_set():
                    started.set()
                    print("waiting", flush=True)
                return func(item)

            return base._run_parallel(items, task)

    if op == "gdb2pg":
        return lambda: Announcing(source).gdb2pg(conn, schema=target, tables=tables)
    if op == "shp2pg":
        return lambda: Announcing(source).shp2pg(conn, schema=target, tables=tables)
    # Again into the same geodatabase: added to what is there.
    mode = None if tables is None else "update"
    if op == "pg2gdb":
        return lambda: Announcing(target, mode="create").pg2gdb(conn, schema=source, tables=tables, mode=mode)
    return lambda: Announcing(target, mode="create").pg2shp(conn, schema=source, tables=tables)


def main() -> None:
    config = json.loads(sys.argv[1])
    for module in (vgdb, vshp):
        module.set_vexmora_threads(config["threads"])
    report: dict = {"outcome": "returned", "notes": []}
    try:
        conversion(config)()
    except KeyboardInterrupt as e:
        report = {"outcome": "KeyboardInterrupt", "notes": getattr(e, "__notes__", [])}
    except Exception as e:  # reported to the parent
        report = {"outcome": repr(e), "notes": getattr(e, "__notes__", [])}
    print(json.dumps(report), flush=True)
    sys.stdin.readline()
    try:
        conversion(config, tables=[config["again"]])()
        again = "copied"
    except BaseException as e:  # reported to the parent
        again = repr(e)
    print(json.dumps({"again": again}), flush=True)


if __name__ == "__main__":
    main()
