"""The report of a run: a table of every layer, or the same as JSON."""

from __future__ import annotations

from typing import Any

from .display import clock
from .tracking import COPIED, FAILED, SKIPPED, STOPPED, Failure, Run


def as_json(run: Run, head: dict[str, Any], status: str, exit_status: int, error: Failure | None) -> dict[str, Any]:
    counts = run.counts()
    return {
        **head,
        "status": status,
        "exit_status": exit_status,
        "seconds": round(_elapsed(run), 3),
        "totals": {
            "layers": len(run.layers),
            "copied": counts[COPIED],
            "failed": counts[FAILED],
            "stopped": counts[STOPPED],
            "skipped": counts[SKIPPED],
            "features": run.features_copied(),
        },
        "layers": [
            {
                "name": layer.name,
                "source": layer.source,
                "dataset": layer.dataset,
                "status": layer.status,
                "features": layer.features,
                "seconds": None if layer.seconds is None else round(layer.seconds, 3),
                "warnings": layer.warnings,
                "error": None if layer.failure is None else layer.failure.as_json(),
            }
            for layer in run.layers
        ],
        "warnings": run.call_warnings,
        "error": None if error is None else error.as_json(),
    }


def as_text(run: Run, status: str, error: Failure | None) -> list[str]:
    """The table, each layer's warnings and failure under its row, then the
    call's own warnings and the totals."""
    lines: list[str] = []
    if run.layers:
        names = [layer.name if layer.dataset is None else f"{layer.dataset}/{layer.name}" for layer in run.layers]
        width = max(len("layer"), *(len(name) for name in names))
        lines.append(f"{'layer':<{width}}  {'status':<7}  {'features':>10}  {'seconds':>8}  warnings")
        for name, layer in zip(names, run.layers):
            features = "-" if layer.features is None else f"{layer.features:,}"
            seconds = "-" if layer.seconds is None else f"{layer.seconds:.2f}"
            lines.append(
                f"{name:<{width}}  {layer.status:<7}  {features:>10}  {seconds:>8}  {len(layer.warnings)}"
            )
            if layer.failure is not None:
                lines.append(f"    error: {layer.failure.line()}")
                if layer.failure.cause:
                    lines.append(f"    cause: {layer.failure.cause}")
            for text in layer.warnings:
                lines.append(f"    warning: {text}")
    for text in run.call_warnings:
        lines.append(f"warning: {text}")
    counts = run.counts()
    total = f"{len(run.layers)} layer{'' if len(run.layers) == 1 else 's'}: {counts[COPIED]} copied"
    if counts[FAILED]:
        total += f", {counts[FAILED]} failed"
    if counts[STOPPED]:
        total += f", {counts[STOPPED]} stopped"
    if counts[SKIPPED]:
        total += f", {counts[SKIPPED]} skipped"
    total += f"; {run.features_copied():,} features in {_elapsed(run):.2f} s"
    lines.append(total)
    if status == "interrupted":
        lines.append("interrupted")
    elif error is not None and not counts[FAILED]:
        lines.append(f"error: {error.line()}")
    return lines


def _elapsed(run: Run) -> float:
    import time

    return time.monotonic() - run.started
