"""Ctrl-C during a conversion: real processes, real SIGINT, real data.

A child process (stop_interrupted.py) copies 33 layers, 32 of 150,000
points and a small one last, at 1 and at 8 threads; unstopped that takes
many seconds at 8 threads and over a minute at 1. SIGINT comes a second
after the first task started. What must hold each time:

- the call ends with KeyboardInterrupt within the watchdog's bound, far
  below what the rest of the copy would take, with a note naming every
  layer once as copied, stopped or never started, most of them never started;
- a layer never started left nothing (no table, file or layer of its name);
  a layer copied is whole;
- no advisory lock and no transaction of the child is left on the server
  once the call has ended, and the same conversion of the small layer, in
  the same process, then succeeds.

That a stopped layer leaves nothing either is asserted separately
(test_a_stop_leaves_nothing_partial): it needs the loads and writes that
replace their target whole, which a stop alone does not give.
"""

from __future__ import annotations

import json
import re
import signal
import subprocess
import sys
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from osgeo import ogr

import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp

CHILD = Path(__file__).with_name("stop_interrupted.py")
BIG_LAYERS = [f"l{i:02d}" for i in range(32)]
BIG_ROWS = 150_000
SMALL = "zz_small"  # listed last by every source: never started by a stopped call
SMALL_ROWS = 10
ROWS = {**{name: BIG_ROWS for name in BIG_LAYERS}, SMALL: SMALL_ROWS}
SETTLE_S = 1.0  # after the first task starts, before SIGINT
STOP_BOUND_S = 8.0  # SIGINT to the child's report; the rest of the copy takes far longer
START_BOUND_S = 120.0

OPS = ["gdb2pg", "pg2gdb", "shp2pg", "pg2shp"]
CASES = [pytest.param(op, threads, id=f"{op}-{threads}") for op in OPS for threads in (1, 8)]


@dataclass
class Sources:
    schema: str
    gdb: Path
    shp: Path
    base: Path


@dataclass
class Stopped:
    """What one stopped call reported and left."""

    op: str
    target: str
    report: dict
    again: dict
    locks_after: str
    in_transaction_after: str
    ended: dict[str, list[str]] = field(default_factory=dict)  # copied / stopped / never started


@pytest.fixture(scope="module")
def sources(postgis, tmp_path_factory):
    """The 33 layers as tables (made by the server), as a geodatabase and as
    Shapefiles (made by the package at 8 threads)."""
    schema = f"stop_src_{uuid.uuid4().hex[:8]}"
    base = tmp_path_factory.mktemp("stops")
    statements = [f'CREATE SCHEMA "{schema}";']
    for name, rows in ROWS.items():
        statements.append(
            f'CREATE TABLE "{schema}".{name} (id integer PRIMARY KEY, value double precision, label varchar(12), '
            f"geom geometry(Point, 4326));"
            f'INSERT INTO "{schema}".{name} SELECT g, g * 0.5, \'f\' || g, '
            f"ST_SetSRID(ST_MakePoint(g % 1000 * 0.01, g / 1000 * 0.01), 4326) FROM generate_series(1, {rows}) g;"
        )
    postgis.sql("".join(statements))
    saved = vgdb.VEXMORA_THREADS, vshp.VEXMORA_THREADS
    vgdb.set_vexmora_threads(8)
    vshp.set_vexmora_threads(8)
    try:
        vgdb.GeoFileDatabase(base / "src.gdb", mode="create").pg2gdb(postgis.connection, schema=schema)
        vshp.ShapefileDatabase(base / "shp", mode="create").pg2shp(postgis.connection, schema=schema)
    finally:
        vgdb.VEXMORA_THREADS, vshp.VEXMORA_THREADS = saved
    yield Sources(schema, base / "src.gdb", base / "shp", base)
    postgis.sql(f'SET lock_timeout = \'10s\'; DROP SCHEMA "{schema}" CASCADE')


def layer_names_in(note: str, kind: str) -> list[str]:
    """The names on the note's line "  <kind>: ...": layers by name, sources
    by their file's stem."""
    (line,) = [line for line in note.splitlines() if line.startswith(f"  {kind}: ")]
    return [Path(source).stem if source else layer
            for layer, source in re.findall(r"layer '([^']*)'|source '([^']*)'", line)]


def readline_within(child: subprocess.Popen, limit: float, what: str) -> str:
    """The child's next line; a child that has not written it within `limit`
    seconds is killed and fails the test."""
    watchdog = threading.Timer(limit, child.kill)
    watchdog.start()
    try:
        line = child.stdout.readline()
    finally:
        watchdog.cancel()
    assert line, f"the child wrote no {what} within {limit} s (killed by the watchdog, or it died)"
    return line


def stop_one(postgis, sources: Sources, op: str, threads: int) -> Stopped:
    if op in ("gdb2pg", "shp2pg"):
        target = f"stop_{op}_{threads}_{uuid.uuid4().hex[:8]}"
        postgis.sql(f'CREATE SCHEMA "{target}"')
        source = str(sources.gdb if op == "gdb2pg" else sources.shp)
    else:
        source, target = sources.schema, str(sources.base / f"{op}_{threads}{'.gdb' if op == 'pg2gdb' else ''}")
    config = {"op": op, "threads": threads, "connection": postgis.connection, "source": source, "target": target,
              "again": SMALL}
    child = subprocess.Popen([sys.executable, str(CHILD), json.dumps(config)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert readline_within(child, START_BOUND_S, "start").strip() == "waiting"
        time.sleep(SETTLE_S)
        child.send_signal(signal.SIGINT)
        report = json.loads(readline_within(child, STOP_BOUND_S, "report after SIGINT"))
        # The call has ended and the child lives on: what it holds now, it
        # would hold for good.
        locks = postgis.sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'").strip()
        in_transaction = postgis.sql(
            "SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%' "
            "AND pid <> pg_backend_pid()").strip()
        child.stdin.write("go\n")
        child.stdin.flush()
        again = json.loads(readline_within(child, START_BOUND_S, "report of the second call"))
        child.wait(START_BOUND_S)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    stopped = Stopped(op, target, report, again, locks, in_transaction)
    interrupted = [note for note in report["notes"] if note.startswith("Interrupted")]
    if interrupted:
        (note,) = interrupted
        stopped.ended = {kind: layer_names_in(note, kind) for kind in ("copied", "stopped", "never started")}
    return stopped


# Each case runs once; both tests below read it.
_runs: dict[tuple[str, int], Stopped] = {}


@pytest.fixture
def stopped(request, postgis, sources) -> Stopped:
    key = (request.node.callspec.params["op"], request.node.callspec.params["threads"])
    if key not in _runs:
        _runs[key] = stop_one(postgis, sources, *key)
    return _runs[key]


def outputs(postgis, stopped: Stopped) -> dict[str, int]:
    """Every table, file or layer of the target, with its feature count."""
    if stopped.op in ("gdb2pg", "shp2pg"):
        names = postgis.sql(
            f"SELECT table_name FROM information_schema.tables WHERE table_schema = '{stopped.target}'").split()
        return {name: int(postgis.sql(f'SELECT count(*) FROM "{stopped.target}"."{name}"')) for name in names}
    target = Path(stopped.target)
    if stopped.op == "pg2shp":
        found = {}
        for path in target.glob("*"):
            found.setdefault(path.stem, 0)
        for stem in found:
            ds = ogr.Open(str(target / f"{stem}.shp")) if (target / f"{stem}.shp").exists() else None
            found[stem] = -1 if ds is None else ds.GetLayer(0).GetFeatureCount()
            ds = None
        return found
    if not target.exists():
        return {}
    ds = ogr.Open(str(target))
    counts = {ds.GetLayer(i).GetName(): ds.GetLayer(i).GetFeatureCount() for i in range(ds.GetLayerCount())}
    ds = None
    return counts


@pytest.mark.parametrize("op,threads", CASES)
def test_ctrl_c_stops_the_call_and_leaves_nothing_locked(stopped, postgis, op, threads):
    assert stopped.report["outcome"] == "KeyboardInterrupt", stopped.report
    ended = stopped.ended
    assert sorted(ended["copied"] + ended["stopped"] + ended["never started"]) == sorted(ROWS)
    # The layers that were queued when Ctrl-C came never started.
    assert SMALL in ended["never started"]
    assert len(ended["never started"]) >= len(ROWS) - threads - len(ended["copied"]) - 1
    assert len(ended["never started"]) > len(ROWS) // 2
    found = outputs(postgis, stopped)
    # What never started left nothing; what was copied is whole (where it is
    # in the target: a geodatabase replaced at the call's end may not be).
    assert not set(ended["never started"]) - {SMALL} & set(found)
    for name in ended["copied"]:
        if name in found:
            assert found[name] == ROWS[name], name
    # Nothing is left locked: no turn and no transaction outlives the call,
    # and the same conversion runs again in the same process.
    assert stopped.locks_after == "0"
    assert stopped.in_transaction_after == "0"
    assert stopped.again == {"again": "copied"}
    assert found.get(SMALL) == SMALL_ROWS


def assert_nothing_partial(found: dict[str, int], stopped: Stopped) -> None:
    """A stopped layer leaves nothing (every target is new), and every
    output is whole."""
    assert not set(stopped.ended["stopped"]) & set(found), found
    assert {name: count for name, count in found.items() if count != ROWS.get(name)} == {}


@pytest.mark.parametrize("op,threads", CASES)
def test_a_stop_leaves_nothing_partial(stopped, postgis, op, threads):
    assert stopped.report["outcome"] == "KeyboardInterrupt", stopped.report
    assert_nothing_partial(outputs(postgis, stopped), stopped)


TWICE_CHILD = Path(__file__).with_name("stop_twice.py")


def test_more_ctrl_cs_wait_for_the_stopped_task_to_clean_up(tmp_path):
    # The translation is stopped through the callback the package gave it;
    # two more Ctrl-Cs come while it cleans up: the call still waits for the
    # cleanup, and raises the one KeyboardInterrupt, with its note.
    import geodata as gd

    gdb = gd.make_gdb(tmp_path / "two.gdb", [gd.LayerSpec("first"), gd.LayerSpec("second")])
    config = {"gdb": str(gdb), "out": str(tmp_path / "out")}
    child = subprocess.Popen([sys.executable, str(TWICE_CHILD), json.dumps(config)], stdout=subprocess.PIPE, text=True)
    try:
        assert readline_within(child, START_BOUND_S, "start").strip() == "waiting"
        child.send_signal(signal.SIGINT)
        assert readline_within(child, STOP_BOUND_S, "stop").strip() == "stopping"
        child.send_signal(signal.SIGINT)
        child.send_signal(signal.SIGINT)
        report = json.loads(readline_within(child, START_BOUND_S, "report"))
        assert child.wait(START_BOUND_S) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["cleaned"] is not None and report["cleaned"] <= report["at"]
    (note,) = report["notes"]
    assert {kind: layer_names_in(note, kind) for kind in ("copied", "stopped", "never started")} == {
        "copied": [], "stopped": ["first"], "never started": ["second"]}
    assert "a task failure, unlike an interrupt, lets every other task run to its end" in note


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_a_runner_of_its_own_that_is_interrupted_gets_the_note(tmp_path, interrupt):
    # Any runner: this one runs the first task on the calling thread, then is
    # interrupted. The same exception leaves the call, with the note.
    import geodata as gd

    gdb = gd.make_gdb(tmp_path / "three.gdb", [gd.LayerSpec(name) for name in ("a", "b", "c")])
    raised = interrupt()

    class Interrupted(vgdb.GeoFileDatabase):
        def _run_parallel(self, items, func):
            items = list(items)
            func(items[0])
            raise raised

    with pytest.raises(interrupt) as caught:
        Interrupted(gdb).gdb2shape(tmp_path / "out")
    assert caught.value is raised
    (note,) = caught.value.__notes__
    assert {kind: layer_names_in(note, kind) for kind in ("copied", "stopped", "never started")} == {
        "copied": ["a"], "stopped": [], "never started": ["b", "c"]}
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["a.dbf", "a.prj", "a.shp", "a.shx"]


def test_the_note_names_a_task_that_failed_before_the_interrupt(tmp_path):
    import geodata as gd

    gdb = gd.make_gdb(tmp_path / "two.gdb", [gd.LayerSpec(name) for name in ("a", "b")])

    class Interrupted(vgdb.GeoFileDatabase):
        def _run_parallel(self, items, func):
            try:
                func("missing")  # no such layer: the task fails
            except RuntimeError:
                pass
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt) as caught:
        Interrupted(gdb).gdb2shape(tmp_path / "out")
    (note,) = caught.value.__notes__
    assert {kind: layer_names_in(note, kind) for kind in ("copied", "stopped", "never started")} == {
        "copied": [], "stopped": [], "never started": ["a", "b"]}
    (failed,) = [line for line in note.splitlines() if line.startswith("  failed: ")]
    assert failed.startswith("  failed: layer 'missing': RuntimeError: ")
