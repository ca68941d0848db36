"""The benchmark chart, drawn from results files as benchmarks/run.py writes
them: only times whose output was complete, each workload from the last file
that has it."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

def outcome(run, workload, impl, threads, seconds, *, small=False, lost=0):
    o = run.Outcome(run.Config(workload, impl, threads, small=small))
    o.times = [seconds * 1.1, seconds, seconds * 0.9]
    o.cpu = list(o.times)
    o.problems = [[f"{lost} layers missing"] if lost else [] for _ in o.times]
    o.missing = [lost] * len(o.times)
    return o


def results_file(run, path: Path, outcomes) -> Path:
    """A results file with the header items the chart reads and run.py's table."""
    report = run.Report("full", run.SCALES["full"], outcomes, {})
    header = ["# Benchmark results, SCALE=full", "", "- machine: 15 (15 usable by this process) cores, AMD EPYC, 23.5 GB; Linux",
              "- data: 8 layers × 100,000 features (3 point layers)", "- repeats: 3 per configuration, each in a fresh process", ""]
    path.write_text("\n".join(header + report.table()) + "\n")
    return path


def first_run(run):
    return [
        outcome(run, "W1", "vexmora", 1, 10.0), outcome(run, "W1", "vexmora", 8, 2.5),
        outcome(run, "W1", "pool", 1, 11.0), outcome(run, "W1", "pool", 8, 2.6),
        outcome(run, "W1", "ogr2ogr-seq", 1, 13.0), outcome(run, "W1", "ogr2ogr-par", 8, 2.4),
        # The tenth-size data set is another measurement, not a point of the curve.
        outcome(run, "W1", "vexmora", 8, 0.5, small=True),
        outcome(run, "W3", "vexmora", 8, 9.0), outcome(run, "W3", "ogr2ogr-seq", 1, 7.0),
        # Writers that lose layers: a median is printed, but it does not count.
        outcome(run, "W3", "ogr2ogr-par", 8, 1.5, lost=2), outcome(run, "W3", "pool-unsafe", 8, 1.2, lost=1),
    ]


def test_only_complete_times_are_read(bench, tmp_path):
    run, chart = bench
    results = chart.read_results(results_file(run, tmp_path / "full-1.md", first_run(run)))
    w1, w3 = results.workloads["W1"], results.workloads["W3"]
    assert w1.title == "gdb2pg"
    assert w1.times == {
        chart.PACKAGE: {1: 10.0, 8: 2.5}, chart.POOL: {1: 11.0, 8: 2.6},
        chart.SEQUENTIAL: {1: 13.0}, chart.PROCESSES: {8: 2.4},
    }
    assert w3.times == {chart.PACKAGE: {8: 9.0}, chart.SEQUENTIAL: {1: 7.0}}
    assert w3.incomplete == [chart.PROCESSES]
    assert results.header["data"].startswith("8 layers × 100,000 features")


def test_a_later_file_replaces_the_workloads_it_has(bench, tmp_path):
    run, chart = bench
    first = results_file(run, tmp_path / "full-1.md", first_run(run))
    again = results_file(run, tmp_path / "full-2.md", [outcome(run, "W3", "vexmora", 8, 5.5)])
    unused = results_file(run, tmp_path / "full-0.md", [outcome(run, "W1", "vexmora", 8, 99.0)])

    results, sources = chart.merged([unused, first, again])
    assert sources == [first, again]
    assert results.workloads["W1"].times[chart.PACKAGE] == {1: 10.0, 8: 2.5}
    assert results.workloads["W3"].times == {chart.PACKAGE: {8: 5.5}}
    assert results.workloads["W3"].incomplete == []

    out = chart.write_chart([first, again])
    assert out == tmp_path / "full-2.png"
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_file_without_workload_rows_is_refused(bench, tmp_path):
    run, chart = bench
    empty = results_file(run, tmp_path / "full-w6.md", [])
    with pytest.raises(ValueError, match="no rows of W1"):
        chart.write_chart([empty])
    assert not empty.with_suffix(".png").exists()
