"""Child process of test_stops: an export whose translation, once stopped,
takes two seconds to clean up, while Ctrl-C comes again.

    python3 stop_twice.py '<json>'

The JSON gives "gdb" (two layers) and "out". The module's `gdal` is a
stand-in whose VectorTranslate reports progress through the callback that
the package gives it until the callback asks it to stop ("waiting" is
printed once it reports), then prints "stopping", sleeps two seconds (a
writer removing what it had begun) and fails as GDAL's does. One thread.
One JSON line reports how the call ended, its notes, when it ended and when
the cleanup had ended.
"""

from __future__ import annotations

import json
import sys
import time

from osgeo import gdal

import quillor.vexmora.gdb as vgdb

CLEANUP_S = 2.0


class SlowToStop:
    def __init__(self):
        self.cleaned = None

    def __getattr__(self, name):
        return getattr(gdal, name)

    def VectorTranslateOptions(self, **kwargs):
        return ("options", kwargs)

    def VectorTranslate(self, destination, source, options=None):
        callback = options[1]["callback"]
        complete = 0.0
        while callback(complete, "", None):
            if complete == 0.0:
                print("waiting", flush=True)
            complete = min(complete + 0.001, 0.99)
            time.sleep(0.01)
        print("stopping", flush=True)
        time.sleep(CLEANUP_S)
        self.cleaned = time.monotonic()
        raise RuntimeError("Terminating translation prematurely after failed\ntranslation of layer")


def main() -> None:
    config = json.loads(sys.argv[1])
    vgdb.set_vexmora_threads(1)
    stand_in = SlowToStop()
    vgdb.gdal = stand_in
    report = {"outcome": "returned", "notes": []}
    try:
        vgdb.GeoFileDatabase(config["gdb"]).gdb2shape(config["out"])
    except KeyboardInterrupt as e:
        report = {"outcome": "KeyboardInterrupt", "notes": getattr(e, "__notes__", [])}
    except Exception as e:  # reported to the parent
        report = {"outcome": repr(e), "notes": getattr(e, "__notes__", [])}
    report.update(at=time.monotonic(), cleaned=stand_in.cleaned)
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
