"""The benchmark's runner of ogr2ogr processes (benchmarks/workloads.py):
every command run and accounted for, failures told, when there are more
commands than may run at once."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

BENCHMARKS = Path(__file__).resolve().parent.parent / "benchmarks"


@pytest.fixture(scope="module")
def workloads():
    saved = list(sys.path)
    sys.path.insert(0, str(BENCHMARKS))
    try:
        import workloads
    finally:
        sys.path[:] = saved
    return workloads


@pytest.fixture(autouse=True)
def plain_children(monkeypatch):
    """The commands run without the sanitizer runtimes that `make test
    SANITIZE=1` preloads into the interpreter: under the heap limit that the
    runner sets for tolerated commands, AddressSanitizer cannot reserve its
    shadow memory, and every shell would fail before running."""
    monkeypatch.delenv("LD_PRELOAD", raising=False)


def commands(out: Path, n: int, failing: tuple[int, ...] = ()) -> list[list[str]]:
    """n short processes, each leaving a file named by its number; those in
    `failing` exit 1 after it."""
    return [["sh", "-c", f"sleep 0.0{i % 3}; touch {out / str(i)}; exit {1 if i in failing else 0}"]
            for i in range(n)]


@pytest.mark.parametrize("n, at_once", [(1, 1), (20, 1), (8, 8), (30, 4), (70, 8)])
def test_every_command_runs_once(workloads, tmp_path, n, at_once):
    rss = workloads.ProcessRss()
    assert rss.run(commands(tmp_path, n), at_once, log=None) == 0
    assert sorted(int(p.name) for p in tmp_path.iterdir()) == list(range(n))
    assert rss.largest_kb > 0
    # Processes alive together at their peaks: at least the largest one,
    # at most `at_once` of the largest.
    assert rss.largest_kb <= rss.concurrent_kb <= at_once * rss.largest_kb


@pytest.mark.parametrize("tolerate", [False, True])
def test_failures_are_told(workloads, tmp_path, tolerate):
    rss = workloads.ProcessRss()
    cmds = commands(tmp_path, 30, failing=(3, 17))
    if tolerate:
        assert rss.run(cmds, 4, log=None, tolerate=True) == 2
    else:
        with pytest.raises(RuntimeError, match=r"ogr2ogr failed: .*/3; exit 1.*/17; exit 1"):
            rss.run(cmds, 4, log=None)
    # A failure stops nothing: every other command ran too.
    assert len(list(tmp_path.iterdir())) == 30
