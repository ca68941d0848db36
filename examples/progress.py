#!/usr/bin/env python3
"""Load a File Geodatabase into a PostgreSQL/PostGIS schema, showing progress.

Each layer that finishes is reported on stderr with its feature count, the
seconds its copy took and how many of the call's layers have ended: on one
line rewritten in place when stderr is a terminal, else one line per layer.
The database is the one that the standard PG* variables name; the schema
must exist. Prints the tables of the schema with their feature counts
afterwards.

    PGHOST=db PGUSER=gis PGDATABASE=gis python3 progress.py city.gdb --schema city

The package itself prints nothing: the progress comes from a subclass that
redefines _run_parallel, the method through which every conversion hands its
tasks to the worker threads.
"""

from __future__ import annotations

import sys
import threading
import time
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, Callable, Dict, Iterable, Iterator, TextIO

import gdb_to_postgis

# GDAL's bindings ship no type information.
from osgeo import ogr  # type: ignore[import-untyped]

from quillor.vexmora.gdb import GeoFileDatabase


class ProgressLine:
    """'[n/N] layer: features in seconds' for each task that ends, written
    from whichever worker thread ended it."""

    def __init__(self, total: int, stream: TextIO) -> None:
        self.total = total
        self.stream = stream
        self.in_place = stream.isatty()
        self.ended = 0
        self.lock = threading.Lock()

    def task_ended(self, layer: str, features: int | None, seconds: float, failed: bool) -> None:
        if failed:
            outcome = "failed after"
        elif features is None:
            outcome = "done in"
        else:
            outcome = f"{features} feature{'' if features == 1 else 's'} in"
        with self.lock:
            self.ended += 1
            text = f"[{self.ended}/{self.total}] {layer}: {outcome} {seconds:.2f} s"
            if self.in_place:
                # Back to the line's start, the new text, the rest of the old one cleared.
                self.stream.write(f"\r{text}\x1b[K")
            else:
                self.stream.write(text + "\n")
            self.stream.flush()

    def close(self) -> None:
        """Ends the rewritten line, so that what follows starts on its own."""
        if self.in_place and self.ended:
            self.stream.write("\n")
            self.stream.flush()


# The geodatabase whose gdb2pg or gdb2shape runs on the current thread: its
# layers are the sources of the tasks, and their features are counted.
_SOURCE: ContextVar[ProgressGeoFileDatabase | None] = ContextVar("source", default=None)


class ProgressGeoFileDatabase(GeoFileDatabase):
    """A GeoFileDatabase whose calls report every layer they finish on stderr.

    Calls that read the geodatabase (gdb2pg, gdb2shape) report the feature
    count of each source layer; calls that write into it report their
    layers and times.
    """

    def gdb2pg(self, *args: Any, **kwargs: Any) -> None:
        with self.as_source():
            super().gdb2pg(*args, **kwargs)

    def gdb2shape(self, *args: Any, **kwargs: Any) -> None:
        with self.as_source():
            super().gdb2shape(*args, **kwargs)

    @staticmethod
    def _run_parallel(items: Iterable[Any], func: Callable[[Any], Any]) -> None:
        # The conversions call this on the calling thread, after their checks
        # and before any task runs; the tasks run on the pool's threads.
        work = list(items)
        source = _SOURCE.get()
        features = source.feature_counts() if source is not None else {}
        progress = ProgressLine(len(work), sys.stderr)

        def task(item: Any) -> None:
            started = time.perf_counter()
            failed = True
            try:
                func(item)
                failed = False
            finally:
                # pg2gdbf's items are (feature dataset, table) pairs.
                name = item if isinstance(item, str) else "/".join(map(str, item))
                progress.task_ended(name, features.get(name), time.perf_counter() - started, failed)

        try:
            GeoFileDatabase._run_parallel(work, task)
        finally:
            progress.close()

    @contextmanager
    def as_source(self) -> Iterator[None]:
        token = _SOURCE.set(self)
        try:
            yield
        finally:
            _SOURCE.reset(token)

    def feature_counts(self) -> Dict[str, int]:
        """Feature count of each layer of the geodatabase."""
        ds = ogr.Open(str(self.gdb_path))
        layers = (ds.GetLayerByIndex(i) for i in range(ds.GetLayerCount()))
        return {str(layer.GetName()): int(layer.GetFeatureCount()) for layer in layers}


def main() -> None:
    gdb_to_postgis.main(ProgressGeoFileDatabase, __doc__)

if __name__ == "__main__":
    main()
