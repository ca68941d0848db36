"""The benchmark report (benchmarks/run.py): the many-layer rows, each
operation compared with its own peers, the 8-thread target judged on times
that count, and the rows kept out of the chart of W1-W5; the staging memory
target; the table-size targets of W3; only the targets of the workloads that
ran."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

def outcome(run, workload, impl, threads, seconds, operation="", lost=0):
    o = run.Outcome(run.Config(workload, impl, threads, operation=operation))
    o.times = [seconds]
    o.cpu = [seconds]
    o.problems = [[f"{lost} layers missing"] if lost else []]
    o.missing = [lost]
    return o


def many_layer_run(run, *, lost_gdb2shape_par=0):
    return [
        outcome(run, "W1", "vexmora", 8, 3.0), outcome(run, "W1", "ogr2ogr-par", 8, 2.0),
        outcome(run, "W7", "vexmora", 8, 2.0, "gdb2pg"), outcome(run, "W7", "ogr2ogr-par", 8, 4.0, "gdb2pg"),
        outcome(run, "W7", "ogr2ogr-seq", 1, 20.0, "gdb2pg"), outcome(run, "W7", "pool", 8, 16.0, "gdb2pg"),
        outcome(run, "W7", "vexmora", 8, 1.9, "gdb2shape"),
        outcome(run, "W7", "ogr2ogr-par", 8, 2.0, "gdb2shape", lost=lost_gdb2shape_par),
        outcome(run, "W7", "ogr2ogr-seq", 1, 10.0, "gdb2shape"),
        outcome(run, "W7", "vexmora", 1, 8.0, "pg2gdb"), outcome(run, "W7", "vexmora", 8, 6.0, "pg2gdb"),
        outcome(run, "W7", "ogr2ogr-seq", 1, 12.0, "pg2gdb"),
    ]


def report(run, outcomes, costs=None):
    info = {"many_layers": 70}
    if costs is not None:
        info["fixed_costs"] = costs
    return run.Report("full", run.SCALES["full"], outcomes, info)


def cells(table, workload, label, threads):
    for line in table:
        row = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if row[0] == workload and row[1] == label and row[2] == str(threads):
            return row
    raise AssertionError(f"no row {workload} / {label} / {threads} in {table}")


@pytest.mark.parametrize("workload, label, threads, vs_seq, vs_par, vs_pool", [
    ("W7 gdb2pg, many layers", "vexmora", 8, "0.10", "0.50", "0.12"),
    ("W7 gdb2shape, many layers", "vexmora", 8, "0.19", "0.95", "—"),
    ("W7 pg2gdb, many layers", "vexmora", 8, "0.50", "—", "—"),
    ("W1 gdb2pg", "vexmora", 8, "—", "1.50", "—"),
])
def test_rows_compare_with_their_own_operation(bench, workload, label, threads, vs_seq, vs_par, vs_pool):
    run, _ = bench
    row = cells(report(run, many_layer_run(run)).table(), workload, label, threads)
    assert (row[6], row[7], row[8]) == (vs_seq, vs_par, vs_pool)


def test_the_eight_thread_target(bench):
    run, _ = bench
    costs = {"gdb_first_s": 0.2, "gdb_default_s": 0.12, "gdb_unmatched_s": 0.015, "gdb_update_s": 0.2,
             "gdb_update_unmatched_s": 0.03, "pg_first_s": 0.04, "pg_s": 0.035}
    lines = report(run, many_layer_run(run), costs).many_layer_targets()
    assert lines[1].startswith("- gdb2pg: 0.50 of 8 processes") and lines[1].endswith(": met")
    # 0.95 of 8 processes: faster, but not by the 10% the target asks.
    assert lines[2].startswith("- gdb2shape: 0.95 of 8 processes") and lines[2].endswith(": MISSED")
    assert "8.000 s at 1 thread, 6.000 s at 8; sequential ogr2ogr 12.00 s" in lines[3]
    assert "120.0 ms by default" in lines[4] and "105.0 ms of coordinate-system identification" in lines[4]
    assert "7.35 s over one open per layer" in lines[4]

    # A peer whose output was incomplete is no measure.
    lines = report(run, many_layer_run(run, lost_gdb2shape_par=3)).many_layer_targets()
    assert lines[2] == "- gdb2shape: not measured completely"
    assert lines[-1] == "- fixed costs of a task: not measured"


def test_chart_reads_only_the_eight_layer_workloads(bench, tmp_path):
    run, chart = bench
    path = tmp_path / "full-1.md"
    path.write_text("\n".join(report(run, many_layer_run(run)).table()) + "\n")
    results = chart.read_results(path)
    assert list(results.workloads) == ["W1"]
    assert results.workloads["W1"].times == {chart.PACKAGE: {8: 3.0}, chart.PROCESSES: {8: 2.0}}


def memory_outcome(run, threads, rss_mib, lost=0):
    o = outcome(run, "W8", "vexmora", threads, 10.0, "pg2gdb", lost=lost)
    o.rss_kb = rss_mib * 1024
    return o


@pytest.mark.parametrize("rss_1, rss_8, lost_8, verdict", [
    (330, 700, 0, "- pg2gdb: 700 MiB at 8 threads against 330 MiB at 1 thread (+370 MiB; bound 714 MiB): met"),
    (330, 714, 0, "- pg2gdb: 714 MiB at 8 threads against 330 MiB at 1 thread (+384 MiB; bound 714 MiB): met"),
    (330, 2560, 0, "- pg2gdb: 2560 MiB at 8 threads against 330 MiB at 1 thread (+2230 MiB; bound 714 MiB): MISSED"),
    # The memory of a run that lost tables is no measure of the bound.
    (330, 200, 2, "- pg2gdb: not measured completely"),
])
def test_the_staging_memory_target(bench, rss_1, rss_8, lost_8, verdict):
    run, _ = bench
    outcomes = [memory_outcome(run, 1, rss_1), memory_outcome(run, 8, rss_8, lost=lost_8)]
    lines = report(run, outcomes).staging_memory_target()
    assert lines[1].startswith(verdict)


def test_only_the_targets_of_the_workloads_that_ran(bench):
    run, _ = bench
    loads = [outcome(run, "W9", "vexmora", t, s, "shp2pg") for t, s in ((1, 4.0), (2, 2.0), (4, 1.0), (8, 0.8))]
    loads[0].times, loads[0].problems = [4.2, 4.0, 3.9], [[], [], []]
    lines = report(run, [memory_outcome(run, 1, 100), memory_outcome(run, 8, 300)] + loads).targets()
    titles = [line for line in lines if line and not line.startswith("- ")]
    assert [t.split(" — ")[0] for t in titles] == ["Target 6", "W9"]
    assert lines[lines.index(titles[1]) - 1] == ""
    assert lines[-2] == ("- shp2pg(overwrite=True), by threads: 1: 4.000 s (3.900 to 4.200); 2: 2.000 s "
                         "(2.000 to 2.000); 4: 1.000 s (1.000 to 1.000); 8: 0.800 s (0.800 to 0.800)")
    assert lines[-1] == "- tab2pg(overwrite=True), by threads: 1: —; 2: —; 4: —; 8: —"

    # With an 8-layer workload its targets come first, the others after them.
    lines = report(run, many_layer_run(run)).targets()
    assert lines[0].startswith("Target 1") and any(line.startswith("Target 5 — W7") for line in lines)
    assert not any(line.startswith(("Target 6", "W9")) for line in lines)


def table_size_run(run, v8, seq, floor, rss_1, rss_8):
    outcomes = [outcome(run, "W3", "vexmora", 1, seq), outcome(run, "W3", "vexmora", 8, v8),
                outcome(run, "W3", "ogr2ogr-seq", 1, seq), outcome(run, "W3", "write-only", 1, floor)]
    outcomes[0].rss_kb, outcomes[1].rss_kb = rss_1 * 1024, rss_8 * 1024
    return outcomes


@pytest.mark.parametrize("v8, floor, rss_8, time_verdict, memory_verdict", [
    (27.0, 24.0, 500, "0.45 of sequential, 1.12 of the floor: met", "met"),
    (27.0, 20.0, 500, "0.45 of sequential, 1.35 of the floor: MISSED", "met"),  # the floor's bound alone
    (34.0, 30.0, 500, "0.57 of sequential, 1.13 of the floor: MISSED", "met"),  # sequential's bound alone
    (27.0, 24.0, 600, "0.45 of sequential, 1.12 of the floor: met", "MISSED"),
])
def test_the_table_size_targets(bench, v8, floor, rss_8, time_verdict, memory_verdict):
    # Sequential ogr2ogr 60 s; 1 thread 139 MiB, so the memory bound is
    # 139 + 384 = 523 MiB.
    run, _ = bench
    scale = run.SCALES["large"]
    outcomes = table_size_run(run, v8, 60.0, floor, 139, rss_8)
    lines = run.Report("large", scale, outcomes, {}).targets()
    assert lines[0].startswith("Table size — W3 at 8 threads, 500,000 features a table")
    assert lines[1].endswith(time_verdict), lines[1]
    assert lines[2].endswith(f"(limit 523 MB): {memory_verdict}"), lines[2]
    # The large scales report no 8-layer targets of their own.
    assert not any(line.startswith("Target") for line in lines)
