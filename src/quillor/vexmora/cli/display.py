"""The progress of a run on stderr: a live display drawn by rich on a
terminal, plain lines otherwise (or when rich is not installed)."""

from __future__ import annotations

import sys
import threading
import time
from typing import Any, TextIO

from .tracking import COPIED, FAILED, RUNNING, SKIPPED, STOPPED, Layer, Run


INTERRUPTED = "interrupted: the running layers are being stopped, the others are skipped"


def clock(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    whole = int(seconds)
    return f"{whole // 3600}:{whole // 60 % 60:02d}:{whole % 60:02d}"


def outcome(layer: Layer) -> str:
    """'1,200 features in 0.52 s', 'failed after 0.10 s: RuntimeError: ...'."""
    seconds = layer.seconds
    if layer.status == SKIPPED:
        return "skipped (interrupted)"
    if layer.status == STOPPED:
        return f"stopped after {seconds or 0:.2f} s (interrupted)"
    if layer.status == FAILED:
        assert layer.failure is not None
        return f"failed after {seconds or 0:.2f} s: {layer.failure.line()}"
    if layer.features is None:
        return f"copied in {seconds or 0:.2f} s"
    return f"{layer.features:,} feature{'' if layer.features == 1 else 's'} in {seconds or 0:.2f} s"


def summary(run: Run) -> str:
    """'3/8 layers, 12,345 features, 0:00:05 elapsed, about 0:00:07 left'."""
    counts = run.counts()
    ended = counts[COPIED] + counts[FAILED] + counts[STOPPED] + counts[SKIPPED]
    parts = [f"{ended}/{len(run.layers)} layers", f"{run.features_copied():,} features"]
    if counts[FAILED]:
        parts.append(f"{counts[FAILED]} failed")
    parts.append(f"{clock(time.monotonic() - run.started)} elapsed")
    left = run.remaining_seconds()
    if left is not None and ended < len(run.layers):
        parts.append(f"about {clock(left)} left")
    return ", ".join(parts)


class Quiet:
    """No progress at all (--quiet)."""

    def planned(self, run: Run) -> None: ...
    def started(self, run: Run, layer: Layer) -> None: ...
    def ended(self, run: Run, layer: Layer) -> None: ...
    def interrupted(self, run: Run) -> None: ...
    def close(self) -> None: ...


class PlainLines(Quiet):
    """One line per layer that ends: '[3/8] roads: 700 features in 0.41 s'."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.lock = threading.Lock()
        self.ended_count = 0

    def write(self, text: str) -> None:
        with self.lock:
            self.stream.write(text + "\n")
            self.stream.flush()

    def planned(self, run: Run) -> None:
        total = run.features_total()
        features = "" if total is None else f", {total:,} features"
        self.write(f"{len(run.layers)} layer{'' if len(run.layers) == 1 else 's'}{features}")

    def ended(self, run: Run, layer: Layer) -> None:
        with self.lock:
            self.ended_count += 1
            number = self.ended_count
        self.write(f"[{number}/{len(run.layers)}] {layer.name}: {outcome(layer)}")

    def interrupted(self, run: Run) -> None:
        self.write(INTERRUPTED)


class Live(Quiet):
    """rich's live display: a bar of the layers (of the features, where every
    layer was counted), the totals and the estimate of what is left, and the
    running layers with their times; every layer that ends is printed above
    it with its outcome."""

    def __init__(self, stream: TextIO) -> None:
        from rich.console import Console
        from rich.live import Live as RichLive

        self.console = Console(file=stream, highlight=False)
        self.run: Run | None = None
        self.note = ""
        self.live = RichLive(console=self.console, get_renderable=self.render, refresh_per_second=8, transient=True)
        self.live.start()

    def render(self) -> Any:
        from rich.console import Group
        from rich.progress_bar import ProgressBar
        from rich.spinner import Spinner
        from rich.table import Table
        from rich.text import Text

        run = self.run
        if run is None:
            return Spinner("dots", text=" preparing")
        grid = Table.grid(padding=(0, 1))
        total = run.features_total()
        counts = run.counts()
        if total:
            bar = ProgressBar(total=total, completed=run.features_copied(), width=30)
        else:
            ended = counts[COPIED] + counts[FAILED] + counts[STOPPED] + counts[SKIPPED]
            bar = ProgressBar(total=max(len(run.layers), 1), completed=ended, width=30)
        grid.add_row(bar, Text(summary(run)))
        rows: list[Any] = [grid]
        with run.lock:
            running = [layer for layer in run.layers if layer.status == RUNNING]
        for layer in running:
            rows.append(Text(f"  running  {layer.name}  {layer.seconds or 0:.1f} s", style="cyan"))
        if self.note:
            rows.append(Text(self.note, style="yellow"))
        return Group(*rows)

    def planned(self, run: Run) -> None:
        self.run = run

    def ended(self, run: Run, layer: Layer) -> None:
        style = {COPIED: "green", FAILED: "red"}.get(layer.status, "yellow")
        mark = {COPIED: "done", FAILED: "FAIL", STOPPED: "stop"}.get(layer.status, "skip")
        from rich.text import Text

        self.console.print(Text.assemble((f"{mark}  ", style), f"{layer.name}: {outcome(layer)}"))

    def interrupted(self, run: Run) -> None:
        self.note = INTERRUPTED
        self.live.refresh()

    def close(self) -> None:
        self.live.stop()


def make_display(quiet: bool, stream: TextIO | None = None) -> Quiet:
    stream = stream if stream is not None else sys.stderr
    if quiet:
        return Quiet()
    if stream.isatty():
        try:
            return Live(stream)
        except ImportError:  # rich is optional: the `display` extra
            pass
    return PlainLines(stream)
