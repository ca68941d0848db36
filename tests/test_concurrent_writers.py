"""Writers that meet from several modules and processes: loads into one
PostgreSQL database, and writes into one geodatabase.

Each module carries its own copy of the package's core, and users run loads
from several modules and processes at once, so the turns that such writers
take hold across all of them: in PostgreSQL as advisory locks of the server,
in a geodatabase as a file lock beside it. The processes here are real
children (concurrent_child.py) started together on one command each.
"""

from __future__ import annotations

import ctypes
import fcntl
import json
import os
import signal
import subprocess
import sys
import threading
import traceback
import uuid
from pathlib import Path

import pytest
from osgeo import gdal

import geodata as gd
import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
import quillor.vexmora.tab as vtab
from gdal_fakes import FakeDataset, FakeGdal, FakeOgr
from geodata import LayerSpec
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase
from quillor.vexmora.tab import TabFileDatabase
from test_reference_ownership import InlinePool
from watchdog import call_with_watchdog

gdal.UseExceptions()

WATCHDOG_S = 120
CHILD = Path(__file__).with_name("concurrent_child.py")
KINDS = ("point", "line", "polygon")


class Children:
    """Child processes that run the calls sent to them. `run` sends one call
    to each at one moment and returns their answers; a child that does not
    answer within the watchdog's time is killed, which fails the test."""

    def __init__(self, count: int):
        self.procs = [
            subprocess.Popen([sys.executable, str(CHILD)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            for _ in range(count)
        ]
        self.watchdog = threading.Timer(WATCHDOG_S, self.kill)
        self.watchdog.start()
        for proc in self.procs:
            assert proc.stdout.readline().strip() == "ready"

    def send(self, calls: list[dict]) -> None:
        lines = [json.dumps(call) + "\n" for call in calls]
        for proc, line in zip(self.procs, lines):
            proc.stdin.write(line)
        for proc in self.procs:
            proc.stdin.flush()

    def answers(self) -> list[dict]:
        answers = []
        for proc in self.procs:
            line = proc.stdout.readline()
            assert line, "a child ended without answering (killed by the watchdog?)"
            answers.append(json.loads(line))
        return answers

    def run(self, calls: list[dict]) -> list[dict]:
        self.send(calls)
        return self.answers()

    def kill(self) -> None:
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()

    def close(self) -> None:
        self.watchdog.cancel()
        for proc in self.procs:
            proc.stdin.close()
        for proc in self.procs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


@pytest.fixture
def two_children():
    children = Children(2)
    yield children
    children.close()


def assert_all_done(answers: list[dict]) -> None:
    assert answers == [{"ok": True}] * len(answers), "\n".join(a.get("error", "ok") for a in answers)


def specs_of(names, first_count: int = 20) -> list[LayerSpec]:
    """One spec per name, each with a feature count of its own."""
    return [LayerSpec(name, KINDS[i % 3], first_count + i) for i, name in enumerate(names)]


def pg_tables(postgis, schema: str) -> list[str]:
    out = postgis.sql(f"SELECT table_name FROM information_schema.tables WHERE table_schema = '{schema}'")
    return sorted(out.split())


def assert_tables_whole(postgis, schema: str, specs) -> None:
    assert pg_tables(postgis, schema) == sorted(spec.name for spec in specs)
    for spec in specs:
        gd.assert_same_features(spec, gd.read_layer(postgis.gdal_dsn(schema), spec.name))


def new_schemas(postgis, count: int) -> list[str]:
    schemas = [f"cw_{uuid.uuid4().hex[:10]}" for _ in range(count)]
    postgis.sql("".join(f'CREATE SCHEMA "{s}";' for s in schemas))
    return schemas


def drop_schemas(postgis, schemas) -> None:
    postgis.sql("SET lock_timeout = '10s';" + "".join(f'DROP SCHEMA IF EXISTS "{s}" CASCADE;' for s in schemas))


def file_store(directory: Path, suffix: str, specs) -> Path:
    for spec in specs:
        gd.make_file_dataset(directory / f"{spec.name}{suffix}", spec)
    return directory


def import_call(kind: str, store: Path, connection: dict, schema: str, threads: int) -> dict:
    cls = "TabFileDatabase" if kind == "tab" else "ShapefileDatabase"
    return {"module": kind, "cls": cls, "path": str(store), "method": f"{kind}2pg", "args": [connection],
            "kwargs": {"schema": schema}, "threads": threads}


def run_in_threads(calls) -> None:
    """Each call on a thread of its own, all released at one moment; raises
    the first failure."""
    barrier = threading.Barrier(len(calls))
    failures = []

    def run(call):
        barrier.wait()
        try:
            call()
        except BaseException as e:  # reported below
            failures.append("".join(traceback.format_exception(e)))

    threads = [threading.Thread(target=run, args=(call,), daemon=True) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WATCHDOG_S)
    assert not any(t.is_alive() for t in threads), "calls still running: a deadlock"
    assert failures == [], "\n".join(failures)


@pytest.fixture
def threads_of_every_module():
    saved = [m.VEXMORA_THREADS for m in (vgdb, vtab, vshp)]
    yield lambda n: [m.set_vexmora_threads(n) for m in (vgdb, vtab, vshp)]
    for m, n in zip((vgdb, vtab, vshp), saved):
        m.VEXMORA_THREADS = n


# --- tables whose names share their first 51 bytes ---------------------------------

# PostgreSQL names a table's sequence after the first 51 bytes of its name:
# two tables of such names made at once by two connections can take one
# name, and one load fails ("duplicate key value violates unique constraint").
# Sixteen such names, loaded at one moment: in one process through the three
# modules (gdb2pg, shp2pg and tab2pg, a third each), or by two processes
# (shp2pg and tab2pg, half each).
LONG_SPECS = specs_of(["p" * 51 + f"_{i:02d}" for i in range(16)])
LONG_ROUNDS = 10


@pytest.fixture(scope="module")
def long_name_stores(tmp_path_factory):
    root = tmp_path_factory.mktemp("long")
    return {
        "gdb": gd.make_gdb(root / "in.gdb", LONG_SPECS[:5]),
        "shp": file_store(root / "shp", ".shp", LONG_SPECS[5:11]),
        "tab": file_store(root / "tab", ".tab", LONG_SPECS[11:]),
        "shp half": file_store(root / "shp_half", ".shp", LONG_SPECS[:8]),
        "tab half": file_store(root / "tab_half", ".tab", LONG_SPECS[8:]),
    }


@pytest.mark.parametrize("apart", ["modules", "processes"])
def test_long_names_sharing_a_prefix_load_from_several_modules_and_processes_at_once(
    postgis, long_name_stores, threads_of_every_module, two_children, apart
):
    schemas = new_schemas(postgis, LONG_ROUNDS)
    conn, stores = postgis.connection, long_name_stores
    threads_of_every_module(8)
    try:
        for schema in schemas:
            if apart == "modules":
                run_in_threads([
                    lambda: GeoFileDatabase(stores["gdb"]).gdb2pg(conn, schema=schema),
                    lambda: ShapefileDatabase(stores["shp"]).shp2pg(conn, schema=schema),
                    lambda: TabFileDatabase(stores["tab"]).tab2pg(conn, schema=schema),
                ])
            else:
                assert_all_done(two_children.run([
                    import_call(kind, stores[f"{kind} half"], conn, schema, 8) for kind in ("shp", "tab")
                ]))
            assert_tables_whole(postgis, schema, LONG_SPECS)
    finally:
        drop_schemas(postgis, schemas)


# --- GDAL's metadata schema, made at the first close ---------------------------------

# GDAL's PostgreSQL driver keeps layer metadata (a Shapefile layer has its
# DBF date) in the schema ogr_system_tables, which it creates when the first
# output closes; two processes whose first outputs close at once raced on it.
META_SPECS = specs_of([f"meta_{i}" for i in range(12)], first_count=5)
META_ROUNDS = 6


def test_processes_closing_their_first_outputs_into_a_fresh_database(tmp_path, postgis, two_children):
    halves = [file_store(tmp_path / f"shp{i}", ".shp", META_SPECS[i::2]) for i in range(2)]
    schemas = new_schemas(postgis, 2 * META_ROUNDS)
    try:
        for trial in range(META_ROUNDS):
            postgis.sql("DROP SCHEMA IF EXISTS ogr_system_tables CASCADE")
            pair = schemas[2 * trial : 2 * trial + 2]
            assert_all_done(two_children.run([
                import_call("shp", store, postgis.connection, schema, 6) for store, schema in zip(halves, pair)
            ]))
            for i, schema in enumerate(pair):
                assert_tables_whole(postgis, schema, META_SPECS[i::2])
    finally:
        drop_schemas(postgis, schemas)


# --- overwriting loads, again and again ----------------------------------------------

# An overwriting load drops the table that it replaces, which fires GDAL's
# metadata event trigger, while other loads' closes drop and re-create the
# trigger's function ("cache lookup failed for function"); and GDAL's driver,
# opened without a table list, read every table of the database while other
# loads dropped theirs ("cache lookup failed for index"). Either failed a
# load now and then: one process loading 18 tables at 9 threads, or three
# processes loading tables of their own into one schema, call after call.
OVERWRITE_FORMS = {"one process": (1, 18, 16), "three processes": (3, 12, 8)}


@pytest.mark.parametrize("processes, tables, rounds", OVERWRITE_FORMS.values(), ids=OVERWRITE_FORMS.keys())
def test_overwriting_loads_called_again_and_again(tmp_path, postgis, pg_schema, processes, tables, rounds):
    specs = [specs_of([f"ow{p}_{i:02d}" for i in range(tables)], first_count=5) for p in range(processes)]
    calls = []
    for p, layers in enumerate(specs):
        call = import_call("shp", file_store(tmp_path / f"shp{p}", ".shp", layers), postgis.connection, pg_schema, 9)
        call["kwargs"]["overwrite"] = True
        calls.append(call)
    children = Children(processes)
    try:
        for _ in range(rounds):
            assert_all_done(children.run(calls))
    finally:
        children.close()
    assert_tables_whole(postgis, pg_schema, [spec for layers in specs for spec in layers])


# --- two overwriting loads of one table -----------------------------------------------

# Two processes load their own "roads" into one schema with overwrite at one
# moment. Each drops, creates and fills the table; without a turn on the
# table, one load's drop and create could fall between the other's, and both
# filled one table: both calls succeeded and the table held both loads. It
# holds one load, whole: 3000 features or 5000, never a mix. Through one
# module or two.
ONE_TABLE_PAIRS = {"shp and shp": ("shp", "shp"), "shp and tab": ("shp", "tab")}
ONE_TABLE_ROUNDS = 12


@pytest.mark.parametrize("kinds", ONE_TABLE_PAIRS.values(), ids=ONE_TABLE_PAIRS.keys())
def test_two_overwriting_loads_of_one_table_leave_one_load_whole(tmp_path, postgis, pg_schema, two_children, kinds):
    loads = [LayerSpec("roads", "point", 3000), LayerSpec("roads", "point", 5000)]
    calls = []
    for i, (kind, spec) in enumerate(zip(kinds, loads)):
        store = file_store(tmp_path / f"{kind}{i}", f".{kind}", [spec])
        call = import_call(kind, store, postgis.connection, pg_schema, 4)
        call["kwargs"]["overwrite"] = True
        calls.append(call)
    by_count = {spec.count: spec for spec in loads}
    counts = []
    for _ in range(ONE_TABLE_ROUNDS):
        assert_all_done(two_children.run(calls))
        count = int(postgis.sql(f'SELECT count(*) FROM "{pg_schema}".roads'))
        counts.append(count)
        if count in by_count:
            gd.assert_same_features(by_count[count], gd.read_layer(postgis.gdal_dsn(pg_schema), "roads"))
    assert set(counts) <= set(by_count), f"rows per round: {counts}"
    assert pg_tables(postgis, pg_schema) == ["roads"]


# --- one geodatabase written by two processes ----------------------------------------

GDB_SPECS = specs_of([f"table_{i:02d}" for i in range(16)], first_count=300)
EARLIER = LayerSpec("earlier", "point", 7)
GDB_ROUNDS = 3


@pytest.fixture(scope="module")
def gdb_source(postgis, tmp_path_factory):
    """A schema holding the sixteen tables of GDB_SPECS."""
    schema = f"cw_src_{uuid.uuid4().hex[:8]}"
    postgis.sql(f'CREATE SCHEMA "{schema}"')
    source = gd.make_gdb(tmp_path_factory.mktemp("gdb_source") / "in.gdb", GDB_SPECS)
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=schema)
    yield schema
    drop_schemas(postgis, [schema])


def gdb_write(method: str, target: Path, connection: dict, schema: str, tables: list[str]) -> dict:
    if method == "pg2gdb":
        args, kwargs = [connection], {"schema": schema, "tables": tables, "mode": "update"}
    else:
        args, kwargs = [connection, {"fd": tables}], {"schema": schema, "mode": "update"}
    return {"module": "gdb", "cls": "GeoFileDatabase", "path": str(target), "init": ["create"], "method": method,
            "args": args, "kwargs": kwargs, "threads": 4}


@pytest.mark.parametrize("second", ["pg2gdb", "pg2gdbf"])
def test_two_processes_writing_one_geodatabase_lose_no_layer(tmp_path, postgis, gdb_source, two_children, second):
    names = [spec.name for spec in GDB_SPECS]
    for trial in range(GDB_ROUNDS):
        (tmp_path / str(trial)).mkdir()
        target = gd.make_gdb(tmp_path / str(trial) / "out.gdb", [EARLIER])
        assert_all_done(two_children.run([
            gdb_write("pg2gdb", target, postgis.connection, gdb_source, names[:8]),
            gdb_write(second, target, postgis.connection, gdb_source, names[8:]),
        ]))
        layers = gd.read_dataset(target)
        assert sorted(layers) == sorted(names + [EARLIER.name]), f"trial {trial}"
        for spec in GDB_SPECS + [EARLIER]:
            gd.assert_same_features(spec, layers[spec.name])


def lock_file_of(gdb: Path) -> Path:
    return gdb.parent / f".{gdb.name}.vexmora-lock"


def holds_open(pid: int, path: Path) -> bool:
    fd_dir = Path(f"/proc/{pid}/fd")
    return any(os.readlink(fd_dir / fd) == str(path) for fd in os.listdir(fd_dir) if (fd_dir / fd).exists())


def test_a_write_waits_for_the_lock_file_beside_the_geodatabase_and_answers_ctrl_c(
    tmp_path, postgis, gdb_source, two_children
):
    # This process holds the lock file, as a call of another process would:
    # the children's writes wait, one of them is interrupted while it waits
    # and writes nothing, the other goes on once the lock is let go.
    target = tmp_path / "out.gdb"
    names = [spec.name for spec in GDB_SPECS]
    lock_file = lock_file_of(target)
    with open(lock_file, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        two_children.send([
            gdb_write("pg2gdb", target, postgis.connection, gdb_source, names[:2]),
            gdb_write("pg2gdb", target, postgis.connection, gdb_source, names[2:4]),
        ])
        interrupted, waiting = two_children.procs
        gd.wait_until(lambda: holds_open(interrupted.pid, lock_file) and holds_open(waiting.pid, lock_file),
                      "the children had not opened the lock file")
        interrupted.send_signal(signal.SIGINT)
        first = json.loads(interrupted.stdout.readline())
        assert "KeyboardInterrupt" in first.get("error", ""), first
        assert not target.exists()
    assert json.loads(waiting.stdout.readline()) == {"ok": True}
    assert sorted(gd.read_dataset(target)) == sorted(names[2:4])
    # The lock file stays beside the geodatabase, nothing is put inside it.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["out.gdb", lock_file.name])


# --- readers of a geodatabase that is being replaced -----------------------------------

READ_TABLES = [spec.name for spec in GDB_SPECS[:8]]
READ_COUNTS = {spec.name: spec.count for spec in GDB_SPECS[:8]}
REPLACEMENTS = 6


def replacement(target: Path, connection: dict, schema: str, tables: list[str]) -> dict:
    return {"module": "gdb", "cls": "GeoFileDatabase", "path": str(target), "init": ["create"], "method": "pg2gdb",
            "args": [connection], "kwargs": {"schema": schema, "tables": tables}, "threads": 4}


def exported_counts(directory: Path) -> dict:
    counts = {}
    for shp in sorted(directory.glob("*.shp")):
        ds = gdal.OpenEx(str(shp), gdal.OF_VECTOR)
        counts[shp.stem] = ds.GetLayer(0).GetFeatureCount()
        ds = None
    return counts


def test_reads_during_replacements_see_one_whole_geodatabase(tmp_path, postgis, gdb_source, two_children):
    # One child replaces the geodatabase again and again; this process
    # exports it meanwhile, and every export is all of it or fails loudly.
    target = tmp_path / "g.gdb"
    GeoFileDatabase(target, "create").pg2gdb(postgis.connection, schema=gdb_source, tables=READ_TABLES)
    writer = two_children.procs[0]
    for _ in range(REPLACEMENTS):
        writer.stdin.write(json.dumps(replacement(target, postgis.connection, gdb_source, READ_TABLES)) + "\n")
    writer.stdin.flush()
    answers, reads = [], 0
    reading = threading.Thread(target=lambda: answers.extend(
        json.loads(writer.stdout.readline()) for _ in range(REPLACEMENTS)), daemon=True)
    reading.start()
    while reading.is_alive() or reads < 3:
        out = tmp_path / f"read_{reads}"
        GeoFileDatabase(target).gdb2shape(out)
        assert exported_counts(out) == READ_COUNTS, f"read {reads}"
        reads += 1
    assert answers == [{"ok": True}] * REPLACEMENTS


def build_of(gdb: Path) -> Path:
    """Where a call that makes the geodatabase builds it before moving it in."""
    return gdb.parent / f".{gdb.name}.vexmora-new{gdb.suffix}"


def a_table_written(directory: Path) -> bool:
    """Whether a layer's table (numbered after GDAL's system tables) is in
    the geodatabase directory: a write into it has begun."""
    try:
        return any(p.name.endswith(".gdbtable") and int(p.name[1:9], 16) > 8 for p in directory.iterdir())
    except (FileNotFoundError, ValueError):
        return False


def killed_while(children: Children, call: dict, begun) -> None:
    """Sends `call` to the first child and kills it once begun() holds;
    again with a new child while the whole call ended before the kill."""
    writer = children.procs[0]
    for _ in range(8):
        writer.stdin.write(json.dumps(call) + "\n")
        writer.stdin.flush()
        gd.wait_until(begun, "the write had not begun", interval=0.002)
        writer.kill()
        writer.wait()
        if not select_answer(writer):
            return
        children.procs[0] = writer = subprocess.Popen(
            [sys.executable, str(CHILD)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert writer.stdout.readline().strip() == "ready"
    pytest.fail("no write was caught half way")


def select_answer(proc) -> bool:
    """Whether the killed child had answered (its call ended before the kill)."""
    return bool(proc.stdout.read())


def read_counts(tmp_path: Path, target: Path, postgis, schema: str, label: str) -> dict:
    """The layers of `target` with their counts, as both readers see them."""
    out = tmp_path / label
    call_with_watchdog(lambda: GeoFileDatabase(target).gdb2shape(out))
    call_with_watchdog(lambda: GeoFileDatabase(target).gdb2pg(postgis.connection, schema=schema, overwrite=True))
    return exported_counts(out)


# What a write killed half way leaves, by how it writes: (the mode, whether a
# geodatabase is there before). A geodatabase that the call makes is built
# beside the path: the one that was there stays whole and readable, or
# nothing is there. A write in place marks the geodatabase, and readers
# refuse it until it is written whole again.
KILLED_WRITES = {"replacement": (None, True), "first creation": (None, False), "append in place": ("append", True)}


@pytest.mark.parametrize("mode, existing", KILLED_WRITES.values(), ids=KILLED_WRITES.keys())
def test_a_write_killed_half_way(tmp_path, postgis, pg_schema, gdb_source, two_children, mode, existing):
    target = tmp_path / "g.gdb"
    lock_file = lock_file_of(target)
    names = [spec.name for spec in GDB_SPECS]
    old = {name: READ_COUNTS[name] for name in names[:2]}
    if existing:
        GeoFileDatabase(target, "create").pg2gdb(postgis.connection, schema=gdb_source, tables=names[:2])
    call = replacement(target, postgis.connection, gdb_source, names)
    if mode is None:
        begun = lambda: a_table_written(build_of(target))
    else:
        call["kwargs"]["mode"] = mode
        begun = lambda: lock_file.exists() and lock_file.stat().st_size > 0
    killed_while(two_children, call, begun)
    if mode is None:
        assert build_of(target).is_dir()  # killed while it was being built
    if not existing:
        assert not target.exists()
    elif mode is None:
        assert lock_file.stat().st_size == 0
        assert read_counts(tmp_path, target, postgis, pg_schema, "read") == old
    else:
        for read in [
            lambda: GeoFileDatabase(target).gdb2shape(tmp_path / "out"),
            lambda: GeoFileDatabase(target).gdb2pg(postgis.connection, schema=pg_schema, overwrite=True),
        ]:
            with pytest.raises(RuntimeError, match="left unfinished"):
                call_with_watchdog(read)
    # The next replacement works, lifts a mark, and leaves no build behind.
    GeoFileDatabase(target, "create").pg2gdb(postgis.connection, schema=gdb_source, tables=names[:2])
    assert read_counts(tmp_path, target, postgis, pg_schema, "again") == old
    assert sorted(p.name for p in tmp_path.iterdir() if "vexmora" in p.name) == [lock_file.name]


# --- no per-path or per-name table ----------------------------------------------------


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def heap_in_use() -> int:
    """Bytes in use on the C heap (the interpreter's small objects live in
    arenas of their own, outside it)."""
    return _libc.mallinfo2().uordblks


class LongNameOgr(FakeOgr):
    """Fake `ogr` whose every source holds one layer of a new long name."""

    def __init__(self):
        super().__init__(log=False)
        self.opened = 0

    def Open(self, path, update=0):
        self.opened += 1
        return FakeDataset([f"{self.opened:06d}" + "x" * 50])


CALLS = 4000


@pytest.mark.parametrize("method", ["pg2gdb", "shp2pg"])
def test_many_paths_and_names_leave_no_lock_behind(tmp_path, monkeypatch, method):
    # Locks kept per geodatabase path or per table-name prefix for the life
    # of the process grew the heap by one entry for each; every call here
    # writes a new path or a new name.
    conn = {"host": "h", "dbname": "d", "user": "u", "password": "p"}
    module = vgdb if method == "pg2gdb" else vshp
    monkeypatch.setattr(module, "ogr", LongNameOgr())
    monkeypatch.setattr(module, "gdal", FakeGdal(log=False))
    monkeypatch.setattr(module, "ThreadPoolExecutor", InlinePool)
    monkeypatch.setattr(module, "as_completed", iter)
    store = file_store(tmp_path / "store", ".shp", [LayerSpec("one", "point", 1)])
    (tmp_path / "gdbs").mkdir()

    def call(i):
        if method == "pg2gdb":
            GeoFileDatabase(tmp_path / "gdbs" / f"{'g' * 60}_{i}.gdb", "create").pg2gdb(conn, mode="update")
        else:
            ShapefileDatabase(store).shp2pg(conn)

    for i in range(200):
        call(-i)
    # Two windows of calls, each on new paths and names: a table kept per
    # path or name grows the heap in both, while a bounded cache of the
    # interpreter's (compiled patterns, say) that the earlier tests of the
    # suite left part full can fill during the first.
    grown = []
    for window in range(2):
        before = heap_in_use()
        for i in range(CALLS):
            call(window * CALLS + i)
        grown.append(heap_in_use() - before)
    assert min(grown) < 64 * 1024, f"the heap grew by {grown} bytes over each of two windows of {CALLS} calls"
