"""Child process of test_gdb_staged_writes: a pg2gdb task that SIGINT
interrupts while it waits for its turn to write.

    python3 staged_interrupted.py '<json>'

The JSON gives "connection", "schema" (two tables), "out" and the "mode"
of the write (absent: None). The runner
starts the first table's task on a thread of its own and holds it inside its
read (a stand-in for the module's `gdal` waits there), then runs the second
table's task on the main thread, where signals arrive: that task reads its
table and waits for the first one to be written. "waiting" is printed when it
has been read; the parent then sends SIGINT. The held task is let go once
the interruption has come. One JSON line reports the outcome, which table
was held and how its task ended, and the threads still alive.
"""

from __future__ import annotations

import json
import sys
import threading

from osgeo import gdal

import quillor.vexmora.gdb as vgdb


class HoldingGdal:
    """Holds the read of `held` until `release` is set; prints "waiting"
    once any other table has been read into memory."""

    def __init__(self):
        self.held = None
        self.reading = threading.Event()
        self.release = threading.Event()
        self._layers = {}

    def __getattr__(self, name):
        return getattr(gdal, name)

    def VectorTranslateOptions(self, **kwargs):
        options = gdal.VectorTranslateOptions(**kwargs)
        self._layers[id(options)] = (options, kwargs["layers"][0])
        return options

    def VectorTranslate(self, destination, source, options=None):
        layer = self._layers[id(options)][1]
        if destination == "" and layer == self.held:
            self.reading.set()
            self.release.wait()
        result = gdal.VectorTranslate(destination, source, options=options)
        if destination == "" and layer != self.held:
            print("waiting", flush=True)
        return result


def main() -> None:
    config = json.loads(sys.argv[1])
    vgdb.set_vexmora_threads(2)  # with one, nothing is staged
    stand_in = HoldingGdal()
    vgdb.gdal = stand_in
    first = {}

    class Holding(vgdb.GeoFileDatabase):
        def _run_parallel(self, items, func):
            items = list(items)
            stand_in.held = items[0]

            def run_first():
                try:
                    func(items[0])
                    first["outcome"] = "written"
                except BaseException as e:  # reported below
                    first["outcome"] = repr(e)

            thread = threading.Thread(target=run_first)
            thread.start()
            stand_in.reading.wait()
            try:
                func(items[1])
            finally:
                stand_in.release.set()
                thread.join()

    try:
        Holding(config["out"], mode="create").pg2gdb(
            config["connection"], schema=config["schema"], mode=config.get("mode"))
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    threads = [t.name for t in threading.enumerate()]
    print(json.dumps({"outcome": outcome, "held": stand_in.held, "first": first.get("outcome"), "threads": threads}),
          flush=True)


if __name__ == "__main__":
    main()
