"""Chart of a benchmark results file: for each of W1-W5, wall time against
worker threads for the package and the plain Python thread pool, with
sequential ogr2ogr and 8 ogr2ogr processes as horizontal lines.

    python3 benchmarks/chart.py benchmarks/results/full-<date>.md [LATER.md ...] [-o OUT.png]

run.py calls it after every run. With several files, a workload is taken
from the last file that has it (a run of some workloads again replaces
those); a workload that no file has gets no panel. The chart goes beside the last file, with .png for .md, unless -o
names it. Only times that count are drawn: a configuration whose output was
incomplete in any run (the unsafe forms writing into one geodatabase at
once) has no point and no line, and the panel says so.
"""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The implementation labels of the results table (run.py's IMPL_LABELS).
PACKAGE = "vexmora"
POOL = "Python thread pool"
SEQUENTIAL = "ogr2ogr, sequential"
PROCESSES = "ogr2ogr, 8 processes"
WORKLOADS = ("W1", "W2", "W3", "W4", "W5")


@dataclass
class Workload:
    title: str
    source: Path
    # implementation label -> {threads: median seconds}, counted times only
    times: dict[str, dict[int, float]] = field(default_factory=dict)
    # implementation labels with a measured time that does not count
    incomplete: list[str] = field(default_factory=list)


@dataclass
class Results:
    header: dict[str, str]
    workloads: dict[str, Workload]


def read_results(path: Path) -> Results:
    """The header items ("- key: value") and the W1-W5 rows of a results file."""
    header: dict[str, str] = {}
    workloads: dict[str, Workload] = {}
    for line in path.read_text().splitlines():
        item = re.match(r"^- ([a-z ]+): (.*)$", line)
        if item and not workloads:
            header[item[1]] = item[2]
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not line.startswith("| W") or len(cells) < 11:
            continue
        workload, label, threads, median, output = cells[0], cells[1], cells[2], cells[3], cells[-1]
        key, _, title = workload.partition(" ")
        if key not in WORKLOADS or label not in (PACKAGE, POOL, SEQUENTIAL, PROCESSES):
            continue
        entry = workloads.setdefault(key, Workload(title, path))
        if output.startswith("complete") and median != "—":
            entry.times.setdefault(label, {})[int(threads)] = float(median)
        elif label not in entry.incomplete:
            entry.incomplete.append(label)
    return Results(header, workloads)


def merged(paths: list[Path]) -> tuple[Results, list[Path]]:
    """Each workload from the last file that has it; the header of the first
    file that contributes one."""
    runs = [(path, read_results(path)) for path in paths]
    workloads: dict[str, Workload] = {}
    for _, results in runs:
        workloads.update(results.workloads)
    if not workloads:
        raise ValueError(f"no rows of {', '.join(WORKLOADS)} in {', '.join(map(str, paths))}")
    used = [path for path, _ in runs if any(w.source == path for w in workloads.values())]
    header = next(results.header for path, results in runs if path in used)
    return Results(header, dict(sorted(workloads.items()))), used


def draw(results: Results, sources: list[Path], out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 3, figsize=(13, 8), layout="constrained")
    panels = list(axes.flat)
    legend_axis = panels.pop()
    legend_axis.axis("off")
    styles = {
        PACKAGE: dict(color="tab:blue", marker="o", linewidth=2.2, label="quillor.vexmora"),
        POOL: dict(color="tab:orange", marker="s", linestyle="--", linewidth=1.5, label="Python thread pool"),
        SEQUENTIAL: dict(color="0.35", linestyle=":", linewidth=1.5, label="ogr2ogr, one layer after the other"),
        PROCESSES: dict(color="tab:green", linestyle="-.", linewidth=1.5, label="8 ogr2ogr processes"),
    }
    for axis in panels[len(results.workloads):]:
        axis.axis("off")
    for axis, (key, workload) in zip(panels, results.workloads.items()):
        threads = sorted({t for label in (PACKAGE, POOL) for t in workload.times.get(label, {})})
        for label in (PACKAGE, POOL):
            points = sorted(workload.times.get(label, {}).items())
            if points:
                axis.plot([t for t, _ in points], [s for _, s in points], **styles[label])
        for label in (SEQUENTIAL, PROCESSES):
            seconds = next(iter(workload.times.get(label, {}).values()), None)
            if seconds is not None:
                axis.axhline(seconds, **styles[label])
        lost = [styles[label]["label"] for label in styles if label in workload.incomplete]
        if lost:
            axis.text(0.97, 0.04, "\n".join(f"{name}: layers lost, not drawn" for name in lost),
                      transform=axis.transAxes, ha="right", va="bottom", fontsize=9, color="tab:red",
                      bbox=dict(facecolor="white", edgecolor="none", alpha=0.85))
        axis.set_title(f"{key} {workload.title}", fontweight="bold")
        axis.set_xscale("log", base=2)
        axis.set_xticks(threads, [str(t) for t in threads])
        axis.minorticks_off()
        axis.set_xlabel("worker threads")
        axis.set_ylabel("wall time, s (median)")
        highest = max(s for times in workload.times.values() for s in times.values())
        axis.set_ylim(0, highest * 1.1)
        axis.grid(True, alpha=0.3)
    handles = [plt.Line2D([], [], **style) for style in styles.values()]
    legend_axis.legend(handles=handles, loc="upper left", frameon=False, fontsize=10)
    notes = [f"from {', '.join(path.name for path in sources)}"]
    if "data" in results.header:
        notes.append("data: " + results.header["data"].split(" (")[0])
    repeats = re.match(r"(\d+) per configuration", results.header.get("repeats", ""))
    if repeats:
        runs = int(repeats[1])
        notes.append("each point and line: " + (f"the median of {runs} runs" if runs > 1 else "one run"))
    if "machine" in results.header:
        notes.append("machine: " + re.sub(r" \(.*?\)", "", results.header["machine"].split(";")[0]))
    legend_axis.text(0.0, 0.45, "\n".join(note for note in notes if note), transform=legend_axis.transAxes,
                     va="top", fontsize=9, wrap=True)
    fig.suptitle("Wall time against worker threads (lower is faster)", fontsize=14)
    fig.savefig(out, dpi=100)
    plt.close(fig)


def write_chart(paths: list[Path], out: Path | None = None) -> Path:
    results, sources = merged(paths)
    out = out or paths[-1].with_suffix(".png")
    draw(results, sources, out)
    return out


def existing(name: str) -> Path:
    path = Path(name)
    if not path.exists() and (HERE / name).exists():
        path = HERE / name
    if not path.is_file():
        raise argparse.ArgumentTypeError(f"no results file {name}")
    return path


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="chart.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("results", nargs="+", type=existing, metavar="RESULTS.md", help="results files, earliest first")
    parser.add_argument("-o", "--output", type=Path, metavar="OUT.png", help="where to write the chart")
    args = parser.parse_args(argv)
    try:
        out = write_chart(args.results, args.output)
    except (ValueError, ImportError) as error:
        print(f"chart.py: {error}", file=sys.stderr)
        return 1
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
