"""What one conversion did, layer by layer, seen through the package's own
extension points: the class's `_run_parallel(items, func)`, which every
conversion calls on its instance with its work items and its task function,
the warnings that a call issues per layer when its tasks have ended, and the
notes on a task's failure."""

from __future__ import annotations

import os
import threading
import time
import warnings
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, Protocol

from osgeo import gdal  # type: ignore[import-untyped]

QUEUED, RUNNING, COPIED, FAILED, STOPPED, SKIPPED = "queued", "running", "copied", "failed", "stopped", "skipped"


@dataclass
class Failure:
    """An exception as text: holding the exception itself would keep what its
    traceback holds open (a task's database session, for one)."""

    type: str
    message: str
    notes: list[str] = field(default_factory=list)
    cause: str | None = None

    @classmethod
    def of(cls, error: BaseException) -> Failure:
        cause = error.__cause__ or (None if error.__suppress_context__ else error.__context__)
        return cls(
            type(error).__name__,
            str(error),
            [str(note) for note in getattr(error, "__notes__", [])],
            None if cause is None else f"{type(cause).__name__}: {cause}",
        )

    def line(self) -> str:
        """The type and the message on one line (GDAL's messages run over several)."""
        text = " ".join(part.strip() for part in self.message.splitlines() if part.strip())
        return f"{self.type}: {text}" if text else self.type

    def as_json(self) -> dict[str, Any]:
        return {"type": self.type, "message": self.message, "notes": self.notes, "cause": self.cause}


@dataclass
class Layer:
    """One work item: a layer, a table, a source file or a (feature dataset,
    table) pair."""

    name: str
    item: Any
    source: str | None = None  # the source file, for file stores
    dataset: str | None = None  # the feature dataset, for pg2gdbf
    features: int | None = None  # counted at the source before the copy
    status: str = QUEUED
    started: float | None = None
    ended: float | None = None
    failure: Failure | None = None
    warnings: list[str] = field(default_factory=list)

    @property
    def seconds(self) -> float | None:
        if self.started is None:
            return None
        return (self.ended if self.ended is not None else time.monotonic()) - self.started

    def labels(self) -> set[str]:
        """How the package names this task in its warnings."""
        found = {f"layer {self.name!r}"}
        if isinstance(self.item, str):
            found.add(f"layer {self.item!r}")
        if self.source is not None:
            found.add(f"source {self.source!r}")
        return found


class Display(Protocol):
    def planned(self, run: Run) -> None: ...
    def started(self, run: Run, layer: Layer) -> None: ...
    def ended(self, run: Run, layer: Layer) -> None: ...
    def interrupted(self, run: Run) -> None: ...


@dataclass(frozen=True)
class Source:
    """Where a command's layers are read, for counting their features:
    kind "gdb" (a geodatabase path), "pg" (a GDAL connection string) or
    "files" (each item a source file)."""

    kind: str
    where: str = ""


class Run:
    """The layers of one call and what became of them. The task wrapper
    updates it from the worker threads, under `lock`."""

    def __init__(self, source: Source, display: Display) -> None:
        self.source = source
        self.display = display
        self.layers: list[Layer] = []
        self.lock = threading.Lock()
        self.idle = threading.Condition(self.lock)  # notified when a task wrapper ends
        self.active = 0  # task wrappers between their start and their end
        self.is_interrupted = False
        self.started = time.monotonic()
        self.tasks_started: float | None = None
        self.call_warnings: list[str] = []

    # -- the extension point -------------------------------------------------

    def tracked(self, cls: type) -> type:
        """A subclass of the package's `cls` whose `_run_parallel` records
        every task before handing the work to the class's own runner."""
        run = self
        base = cls.__dict__["_run_parallel"].__func__

        def _run_parallel(items: Iterable[Any], func: Callable[[Any], object]) -> None:
            run.run_parallel(items, func, base)

        return type(cls.__name__, (cls,), {"_run_parallel": staticmethod(_run_parallel), "__module__": __name__})

    def run_parallel(self, items: Iterable[Any], func: Callable[[Any], object], base: Callable[..., object]) -> None:
        work = list(items)
        self.layers = [self.describe(item) for item in work]
        self.count_features()
        # The runner hands each task the very object it was given.
        pending: dict[int, deque[Layer]] = {}
        for item, layer in zip(work, self.layers):
            pending.setdefault(id(item), deque()).append(layer)
        self.tasks_started = time.monotonic()
        self.display.planned(self)

        def task(item: Any) -> None:
            with self.lock:
                layer = pending[id(item)].popleft()
                if self.is_interrupted:
                    layer.status = SKIPPED
                else:
                    layer.status, layer.started = RUNNING, time.monotonic()
                    self.active += 1
            if layer.status == SKIPPED:
                self.display.ended(self, layer)
                return
            try:
                self.display.started(self, layer)
                try:
                    func(item)
                except Exception as error:
                    with self.lock:
                        layer.status, layer.ended, layer.failure = FAILED, time.monotonic(), Failure.of(error)
                    self.display.ended(self, layer)
                    raise
                except BaseException:
                    # The call stopped this task (Ctrl-C): no failure of its own.
                    with self.lock:
                        layer.status, layer.ended = STOPPED, time.monotonic()
                    self.display.ended(self, layer)
                    raise
                with self.lock:
                    layer.status, layer.ended = COPIED, time.monotonic()
                self.display.ended(self, layer)
            finally:
                with self.lock:
                    self.active -= 1
                    self.idle.notify_all()

        base(work, task)

    def interrupt(self) -> None:
        """Ctrl-C: the package stops the running layers and never starts the
        queued ones; so do the task wrappers that start from now on."""
        with self.lock:
            self.is_interrupted = True
        self.display.interrupted(self)

    def settle_interrupted(self, timeout: float = 10.0) -> None:
        """Once an interrupted call has returned: the wrappers of its stopped
        tasks have recorded them (the call ends as soon as the package's
        tasks have, a moment before their wrappers), and the layers whose
        tasks were cancelled before they started are skipped."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.active and self.idle.wait(max(0.0, deadline - time.monotonic())):
                pass
            for layer in self.layers:
                if layer.status == QUEUED:
                    layer.status = SKIPPED

    # -- the layers ------------------------------------------------------------

    def describe(self, item: Any) -> Layer:
        if isinstance(item, tuple) and len(item) == 2:
            return Layer(str(item[1]), item, dataset=str(item[0]))
        if isinstance(item, os.PathLike):
            path = Path(item)
            return Layer(path.stem, item, source=str(path))
        return Layer(str(item), item)

    def count_features(self) -> None:
        """The feature count of each layer at its source (None where GDAL
        cannot say), and the first layer's name of each source file, which
        names its output. GDAL's messages here are not the call's: they are
        kept from the terminal."""
        gdal.PushErrorHandler("CPLQuietErrorHandler")
        # A geodatabase opens without looking its coordinate systems up.
        gdal.SetThreadLocalConfigOption("USE_OSR_FIND_MATCHES", "NO")
        try:
            if self.source.kind == "files":
                for layer in self.layers:
                    ds = _open(layer.source or "")
                    first = None if ds is None else ds.GetLayerByIndex(0)
                    if first is not None:
                        layer.name = str(first.GetName())
                        layer.features = _count(first)
                    del first, ds
            else:
                ds = _open(self.source.where)
                for layer in self.layers:
                    found = None if ds is None else ds.GetLayerByName(layer.name)
                    layer.features = None if found is None else _count(found)
                    del found
                del ds
        finally:
            gdal.SetThreadLocalConfigOption("USE_OSR_FIND_MATCHES", None)
            gdal.PopErrorHandler()

    # -- figures -----------------------------------------------------------------

    def counts(self) -> dict[str, int]:
        result = {QUEUED: 0, RUNNING: 0, COPIED: 0, FAILED: 0, STOPPED: 0, SKIPPED: 0}
        for layer in self.layers:
            result[layer.status] += 1
        return result

    def features_copied(self) -> int:
        return sum(layer.features or 0 for layer in self.layers if layer.status == COPIED)

    def features_total(self) -> int | None:
        if any(layer.features is None for layer in self.layers):
            return None
        return sum(layer.features or 0 for layer in self.layers)

    def remaining_seconds(self) -> float | None:
        """What is left, from the pace so far: by features where every layer
        was counted, else by layers; None until a layer has been copied."""
        if self.tasks_started is None:
            return None
        elapsed = time.monotonic() - self.tasks_started
        done = [layer for layer in self.layers if layer.status in (COPIED, FAILED)]
        left = [layer for layer in self.layers if layer.status in (QUEUED, RUNNING)]
        if not done or not left or self.is_interrupted:
            return None if left else 0.0
        total = self.features_total()
        done_features = sum(layer.features or 0 for layer in done)
        if total is not None and done_features > 0:
            return elapsed * (total - done_features) / done_features
        return elapsed * len(left) / len(done)

    # -- warnings ------------------------------------------------------------------

    def take_warnings(self, caught: Iterable[warnings.WarningMessage]) -> None:
        """Each warning of the call to the layer it names ("layer 'roads':
        ..."), once per layer; the rest belong to the call."""
        labelled = [(f"{label}: ", layer) for layer in self.layers for label in sorted(layer.labels())]
        for warning in caught:
            text = str(warning.message)
            for prefix, layer in labelled:
                if text.startswith(prefix):
                    text = text[len(prefix):]
                    if text not in layer.warnings:
                        layer.warnings.append(text)
                    break
            else:
                if text not in self.call_warnings:
                    self.call_warnings.append(text)


def _open(where: str) -> Any:
    try:
        return gdal.OpenEx(where, gdal.OF_VECTOR | gdal.OF_READONLY)
    except RuntimeError:
        return None


def _count(layer: Any) -> int | None:
    try:
        count = int(layer.GetFeatureCount())
    except RuntimeError:
        return None
    return count if count >= 0 else None
