"""Faults from outside: the server stopping mid-call, a full disk, damaged
sources, many calls at once, and Ctrl-C while a call waits for its tasks.

What must hold each time: the call raises instead of returning as if it had
succeeded, what finished is whole, nothing hangs, and no thread is left.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time
import traceback
import uuid
from pathlib import Path

import pytest
from osgeo import gdal

import geodata as gd
import pgcluster  # loaded by conftest
import staging_knobs
from watchdog import WATCHDOG_S, call_with_watchdog, interrupt_when_waiting
import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
import quillor.vexmora.tab as vtab
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase
from quillor.vexmora.tab import TabFileDatabase

MODULES = (vgdb, vtab, vshp)
INTERRUPTED_CHILD = Path(__file__).with_name("faults_interrupted.py")

# Eight layers, large enough that a stop lands while some are being copied.
STOP_SPECS = [gd.LayerSpec(f"layer_{i}", ("point", "line", "polygon")[i % 3], 4000) for i in range(8)]
STOP_BY_NAME = {spec.name: spec for spec in STOP_SPECS}




# --- helpers ---------------------------------------------------------------------


def recording(cls, outcomes: dict, before=None):
    """A subclass of `cls` whose tasks record their outcome by item ("ok" or
    the exception), after calling `before(item)` if given. The conversion
    methods reach the runner through `self`, so the real tasks run."""

    class Recording(cls):
        def _run_parallel(self, items, func):
            def task(item):
                if before is not None:
                    before(item)
                try:
                    func(item)
                except BaseException as e:
                    outcomes[item] = e
                    raise
                outcomes[item] = "ok"

            return cls._run_parallel(items, task)

    return Recording


def assert_rows_from_source(spec: gd.LayerSpec, rows) -> None:
    """Every row read back is one of the features `spec` generates, intact
    (a layer cut short holds a part of them, nothing else)."""
    assert len(rows) <= spec.count
    for attrs, wkt in rows:
        i = attrs["fid_src"]
        assert 0 <= i < spec.count and attrs["label"] == gd.attributes(i)["label"], (spec.name, attrs)
        assert gd.same_geometry(gd.geometry_wkt(spec.kind, i), wkt), (spec.name, i, wkt)


def frames(exc: BaseException) -> list[str]:
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def gdbtable_of(gdb: Path, layer: str) -> Path:
    """The .gdbtable file that holds `layer`: the system catalog's row number
    of a table is its file name."""
    ds = gdal.OpenEx(str(gdb / "a00000001.gdbtable"))
    for feature in ds.GetLayerByIndex(0):
        if feature["Name"] == layer:
            return gdb / f"a{feature.GetFID():08x}.gdbtable"
    raise KeyError(layer)


def pg_table_names(cluster, schema: str) -> list[str]:
    out = cluster.sql(f"SELECT table_name FROM information_schema.tables WHERE table_schema = '{schema}' ORDER BY 1")
    return out.split()


# --- a server that can be stopped ----------------------------------------------------


class StoppableServer:
    """A cluster of this module's own (the session's stays up), stopped with
    a fast shutdown and started again on the same port."""

    def __init__(self, cluster: pgcluster.PostgisCluster):
        self.cluster = cluster
        self.data = cluster.base / "data"

    def pg_ctl(self, *args: str) -> None:
        self.cluster._run_as_owner([str(self.cluster.bindir / "pg_ctl"), "-D", str(self.data), *args], "pg_ctl")

    def stop_fast(self) -> None:
        self.pg_ctl("-m", "fast", "-w", "-t", "60", "stop")

    def start(self) -> None:
        if not (self.data / "postmaster.pid").exists():
            log = str(self.cluster.base / "server.log")
            self.pg_ctl("-l", log, "-w", "-t", "60", "-o", f"-p {self.cluster.port}", "start")

    def new_schema(self) -> str:
        name = f"s_{uuid.uuid4().hex[:10]}"
        self.cluster.sql(f'CREATE SCHEMA "{name}"')
        return name


@pytest.fixture(scope="module")
def stop_source(tmp_path_factory):
    return gd.make_gdb(tmp_path_factory.mktemp("stop") / "source.gdb", STOP_SPECS)


@pytest.fixture(scope="module")
def server(stop_source):
    """The stoppable server, with STOP_SPECS loaded into schema "loaded"."""
    with pgcluster.PostgisCluster() as cluster:
        srv = StoppableServer(cluster)
        cluster.sql('CREATE SCHEMA "loaded"')
        GeoFileDatabase(stop_source).gdb2pg(cluster.connection, schema="loaded")
        yield srv


@pytest.fixture
def running_server(server):
    server.start()
    yield server
    server.start()


def stopper(server: StoppableServer, trigger: threading.Event, delay: float, stopped: threading.Event):
    def run():
        trigger.wait(WATCHDOG_S)
        time.sleep(delay)
        try:
            server.stop_fast()
        finally:
            stopped.set()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def held_until(stopped: threading.Event, started: threading.Event, late_items):
    """A task hook: marks that tasks run, and holds `late_items` back until
    the server has stopped, so that some tasks surely meet a stopped server."""

    def before(item):
        started.set()
        if item in late_items:
            stopped.wait(WATCHDOG_S)

    return before


# The moments of the stop: while the first layers are being copied, and
# once the first task has finished.
MOMENTS = {"during the first copies": ("start", 0.05), "after the first layer": ("finish", 0.0)}


class Outcomes(dict):
    """Task outcomes by item; `finished` is set at the first success."""

    def __init__(self):
        super().__init__()
        self.finished = threading.Event()

    def __setitem__(self, item, outcome):
        super().__setitem__(item, outcome)
        if outcome == "ok":
            self.finished.set()


def run_until_stopped(server, cls, make_call, moment: str):
    """make_call(recording subclass of cls) while the server stops at
    `moment`, the last four layers held back until it has; returns (the
    raised error, outcomes by item)."""
    trigger_on, delay = MOMENTS[moment]
    outcomes = Outcomes()
    started, stopped = threading.Event(), threading.Event()
    hold = held_until(stopped, started, {spec.name for spec in STOP_SPECS[4:]})
    stop_thread = stopper(server, started if trigger_on == "start" else outcomes.finished, delay, stopped)
    try:
        with pytest.raises(Exception) as info:
            call_with_watchdog(lambda: make_call(recording(cls, outcomes, hold)))
    finally:
        started.set()  # a stopper still waiting goes on
        outcomes.finished.set()
        stop_thread.join(WATCHDOG_S)
        server.start()
    return info.value, dict(outcomes)


# --- the server stops during gdb2pg ------------------------------------------------


@pytest.mark.parametrize("moment", MOMENTS)
def test_gdb2pg_when_the_server_stops(running_server, stop_source, threads, moment):
    server = running_server
    schema = server.new_schema()
    error, outcomes = run_until_stopped(
        server, GeoFileDatabase, lambda cls: cls(stop_source).gdb2pg(server.cluster.connection, schema=schema), moment
    )
    # GDAL's error from a task, not success and not an error of ours.
    assert isinstance(error, RuntimeError), repr(error)
    assert "GeoFileDatabase.gdb2pg.<locals>.worker" in frames(error)
    # Every task ended (none hangs), and those held until the stop failed.
    assert set(outcomes) == set(STOP_BY_NAME)
    assert all(outcomes[spec.name] != "ok" for spec in STOP_SPECS[4:])
    # A finished task's table is complete; what a failed one left holds only
    # whole source rows.
    tables = pg_table_names(server.cluster, schema)
    for name, outcome in outcomes.items():
        if outcome == "ok":
            gd.assert_same_features(STOP_BY_NAME[name], gd.read_layer(server.cluster.gdal_dsn(schema), name))
        elif name in tables:
            assert_rows_from_source(STOP_BY_NAME[name], gd.read_layer(server.cluster.gdal_dsn(schema), name))


# --- the server stops while pg2gdb / pg2tab read from it ---------------------------


def test_pg2gdb_when_the_server_stops(running_server, tmp_path, threads):
    server = running_server
    out = tmp_path / "out.gdb"
    error, outcomes = run_until_stopped(
        server,
        GeoFileDatabase,
        lambda cls: cls(out, mode="create").pg2gdb(server.cluster.connection, schema="loaded"),
        "after the first layer",
    )
    assert isinstance(error, RuntimeError), repr(error)
    assert "GeoFileDatabase.pg2gdb.<locals>.worker" in frames(error)
    assert set(outcomes) == set(STOP_BY_NAME)
    # The geodatabase opens and reads without a GDAL message; it holds the
    # finished layers, whole, and nothing of a layer cut short.
    layers = gd.read_dataset(out)
    finished = {name for name, outcome in outcomes.items() if outcome == "ok"}
    assert finished and set(layers) == finished
    for name, rows in layers.items():
        gd.assert_same_features(STOP_BY_NAME[name], rows)


def test_pg2tab_when_the_server_stops(running_server, tmp_path, threads):
    server = running_server
    out = tmp_path / "tabs"
    out.mkdir()
    error, outcomes = run_until_stopped(
        server,
        TabFileDatabase,
        lambda cls: cls(out).pg2tab(server.cluster.connection, schema="loaded"),
        "after the first layer",
    )
    assert isinstance(error, RuntimeError), repr(error)
    assert "TabFileDatabase.pg2tab.<locals>.worker" in frames(error)
    assert set(outcomes) == set(STOP_BY_NAME)
    # Finished layers are whole. (What a task cut off left is not read: GDAL's
    # MapInfo writer, closing a translation that failed, can leave a dataset
    # that GDAL cannot read back, "unable to set read pointer to feature id".)
    finished = {name for name, outcome in outcomes.items() if outcome == "ok"}
    assert finished
    for name in finished:
        gd.assert_same_features(STOP_BY_NAME[name], gd.read_layer(out / f"{name}.tab"))


# --- the output file system fills up -------------------------------------------------

FULL_SPECS = [gd.LayerSpec("roads", "line", 150), gd.LayerSpec("parcels", "polygon", 150)]
PAGE = 4096


class Tmpfs:
    """A tmpfs of a given size mounted on a directory, for one `with`."""

    def __init__(self, path: Path, size: int):
        self.path = path
        self.size = size

    def __enter__(self) -> Path:
        self.path.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.size}", "tmpfs", str(self.path)], check=True)
        return self.path

    def __exit__(self, *exc) -> None:
        if subprocess.run(["umount", str(self.path)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(self.path)], check=True)


@pytest.fixture(scope="module")
def full_sources(tmp_path_factory, postgis):
    """The same layers as a geodatabase, a directory of Shapefiles and tables
    of a schema of the session's server."""
    base = tmp_path_factory.mktemp("full")
    gdb = gd.make_gdb(base / "source.gdb", FULL_SPECS)
    shp_dir = base / "shp"
    for spec in FULL_SPECS:
        gd.make_file_dataset(shp_dir / f"{spec.name}.shp", spec)
    schema = f"full_{uuid.uuid4().hex[:10]}"
    postgis.sql(f'CREATE SCHEMA "{schema}"')
    GeoFileDatabase(gdb).gdb2pg(postgis.connection, schema=schema)
    yield {"gdb": gdb, "shp": shp_dir, "schema": schema, "connection": postgis.connection}
    postgis.sql(f'DROP SCHEMA "{schema}" CASCADE')


def read_files(suffix: str):
    return lambda out: {spec.name: gd.read_layer(out / f"{spec.name}{suffix}") for spec in FULL_SPECS}


# method: (the call writing into `out`, what it wrote read back by layer)
FILLING = {
    "gdb2shape": (lambda src, out: GeoFileDatabase(src["gdb"]).gdb2shape(out), read_files(".shp")),
    "pg2shp": (
        lambda src, out: ShapefileDatabase(out).pg2shp(src["connection"], schema=src["schema"]),
        read_files(".shp"),
    ),
    "shp2tab": (lambda src, out: ShapefileDatabase(src["shp"]).shp2tab(out), read_files(".tab")),
    "pg2tab": (
        lambda src, out: TabFileDatabase(out).pg2tab(src["connection"], schema=src["schema"]),
        read_files(".tab"),
    ),
    "pg2gdb": (
        lambda src, out: GeoFileDatabase(out / "out.gdb", mode="create").pg2gdb(
            src["connection"], schema=src["schema"]
        ),
        lambda out: gd.read_dataset(out / "out.gdb"),
    ),
    # Every table staged in a scratch geodatabase beside the output, on the
    # same disk: where that copy finds no room, the table is still written.
    "pg2gdb staged on disk": (
        lambda src, out: staged_on_disk(lambda: GeoFileDatabase(out / "out.gdb", mode="create").pg2gdb(
            src["connection"], schema=src["schema"]
        )),
        lambda out: gd.read_dataset(out / "out.gdb"),
    ),
}


STAGED_ON_DISK = {"pg2gdb staged on disk"}


def staged_on_disk(write):
    with staging_knobs.staged_on_disk():
        return write()


def pages_written(directory: Path) -> int:
    return sum(-(-p.stat().st_size // PAGE) for p in directory.rglob("*") if p.is_file())


@pytest.mark.parametrize("method", FILLING)
def test_a_full_disk_raises_and_never_leaves_a_truncated_output(tmp_path, full_sources, threads, method):
    # Every size from one page up to what the outputs take: the disk fills
    # at every stage of the writing, the last header and the closing too.
    write, read_back = FILLING[method]
    unlimited = tmp_path / "unlimited"
    unlimited.mkdir()
    write(full_sources, unlimited)
    needed = pages_written(unlimited)
    # Scratch copies, each a geodatabase of its own, take room beside the
    # outputs while the earlier tables are written: that route fails short
    # of it (with an error, never a truncated output), and succeeds with
    # room for both.
    sizes = list(range(1, needed + 2)) + ([4 * needed] if method in STAGED_ON_DISK else [])
    raised = []
    for pages in sizes:
        with Tmpfs(tmp_path / f"full_{pages}", pages * PAGE) as out:
            try:
                result = write(full_sources, out)
            except (RuntimeError, OSError):  # GDAL's error, or the file system's
                raised.append(pages)
                continue
            assert result is None
            try:
                layers = read_back(out)
                for spec in FULL_SPECS:
                    gd.assert_same_features(spec, layers[spec.name])
            except (AssertionError, RuntimeError, KeyError) as e:
                pytest.fail(f"{method} returned None on a {pages}-page disk, but its output is not whole: {e}")
    assert raised and raised[-1] < sizes[-1], (raised, needed)


# --- damaged sources -----------------------------------------------------------------

DAMAGE_SPECS = [
    gd.LayerSpec("roads", "line", 200),
    gd.LayerSpec("parcels", "polygon", 200),
    gd.LayerSpec("wells", "point", 200),
]
DAMAGE_BY_NAME = {spec.name: spec for spec in DAMAGE_SPECS}
DAMAGED = "parcels"


def described(exc: BaseException) -> str:
    """What a reader of the error sees: its message and its notes."""
    return "\n".join([str(exc), *getattr(exc, "__notes__", ())])


def cut_to_half(path: Path) -> None:
    os.truncate(path, path.stat().st_size // 2)


def cut_inside_header(path: Path) -> None:
    os.truncate(path, 40)


def missing(path: Path) -> None:
    path.unlink()


def emptied(path: Path) -> None:
    os.truncate(path, 0)


GDB_DAMAGE = {"table cut to half": cut_to_half, "table cut inside its header": cut_inside_header}


def export_to(method: str, source: Path, out: Path, postgis, schema: str) -> None:
    """gdb2shape into `out`, or gdb2pg into `schema`, of the geodatabase `source`."""
    if method == "gdb2shape":
        GeoFileDatabase(source).gdb2shape(out)
    elif method == "gdb2pg":
        GeoFileDatabase(source).gdb2pg(postgis.connection, schema=schema)


def written_layers(method: str, out: Path, postgis, schema: str) -> dict:
    """Layer name -> rows, of what `method` wrote."""
    if method.endswith("pg"):
        tables = pg_table_names(postgis, schema)
        return {name: gd.read_layer(postgis.gdal_dsn(schema), name) for name in tables}
    suffix = {"gdb2shape": ".shp", "tab2shp": ".shp", "shp2tab": ".tab"}[method]
    return {p.stem: gd.read_layer(p) for p in sorted(out.glob(f"*{suffix}"))} if out.exists() else {}


def assert_others_whole(written: dict, damaged: str) -> None:
    assert set(written) >= set(DAMAGE_BY_NAME) - {damaged}, sorted(written)
    for name, rows in written.items():
        if name == damaged:
            assert_rows_from_source(DAMAGE_BY_NAME[name], rows)
        else:
            gd.assert_same_features(DAMAGE_BY_NAME[name], rows)


@pytest.mark.parametrize("damage", GDB_DAMAGE)
@pytest.mark.parametrize("method", ["gdb2shape", "gdb2pg"])
def test_a_damaged_geodatabase_table_fails_its_layer_alone(tmp_path, postgis, pg_schema, threads, method, damage):
    gdb = gd.make_gdb(tmp_path / "damaged.gdb", DAMAGE_SPECS)
    GDB_DAMAGE[damage](gdbtable_of(gdb, DAMAGED))
    out = tmp_path / "out"
    with pytest.raises(RuntimeError) as info:
        call_with_watchdog(lambda: export_to(method, gdb, out, postgis, pg_schema))
    assert DAMAGED in described(info.value), described(info.value)
    assert_others_whole(written_layers(method, out, postgis, pg_schema), DAMAGED)


def make_store(directory: Path, suffix: str) -> Path:
    for spec in DAMAGE_SPECS:
        gd.make_file_dataset(directory / f"{spec.name}{suffix}", spec)
    return directory


# method: (source suffix, the damage, the file it hits, the call)
FILE_DAMAGE = {
    "shp2tab, .shx missing": (".shp", missing, ".shx", lambda d, out, pg, s: ShapefileDatabase(d).shp2tab(out)),
    "shp2pg, .shx missing": (
        ".shp", missing, ".shx", lambda d, out, pg, s: ShapefileDatabase(d).shp2pg(pg.connection, schema=s)
    ),
    "tab2shp, .dat empty": (".tab", emptied, ".dat", lambda d, out, pg, s: TabFileDatabase(d).tab2shp(out)),
    "tab2pg, .dat empty": (
        ".tab", emptied, ".dat", lambda d, out, pg, s: TabFileDatabase(d).tab2pg(pg.connection, schema=s)
    ),
}


@pytest.mark.parametrize("case", FILE_DAMAGE)
def test_a_damaged_source_file_fails_alone_and_is_named(tmp_path, postgis, pg_schema, threads, case):
    suffix, damage, hit, convert = FILE_DAMAGE[case]
    store = make_store(tmp_path / "store", suffix)
    damage(store / f"{DAMAGED}{hit}")
    out = tmp_path / "out"
    with pytest.raises(RuntimeError) as info:
        call_with_watchdog(lambda: convert(store, out, postgis, pg_schema))
    assert str(store / DAMAGED) in described(info.value), described(info.value)
    method = case.split(",")[0]
    written = written_layers(method, out, postgis, pg_schema)
    assert DAMAGED not in written
    assert_others_whole(written, DAMAGED)


def empty_directory(path: Path) -> None:
    path.mkdir()


def directory_of_other_files(path: Path) -> None:
    path.mkdir()
    (path / "notes.txt").write_text("not a geodatabase\n")


def damaged_catalog(path: Path) -> None:
    path.mkdir()
    (path / "a00000001.gdbtable").write_bytes(b"\x03\x00\x00\x00" + b"garbage " * 16)


def plain_file(path: Path) -> None:
    path.write_text("not a directory\n")


def directory_of_shapefiles(path: Path) -> None:
    for spec in DAMAGE_SPECS:
        gd.make_file_dataset(path / f"{spec.name}.shp", spec)


NOT_A_GEODATABASE = [
    pytest.param(empty_directory, id="empty directory"),
    pytest.param(directory_of_other_files, id="directory of other files"),
    pytest.param(damaged_catalog, id="damaged system catalog"),
    pytest.param(plain_file, id="plain file"),
    pytest.param(directory_of_shapefiles, id="directory of shapefiles"),
]


@pytest.mark.parametrize("make", NOT_A_GEODATABASE)
@pytest.mark.parametrize("method", ["gdb2shape", "gdb2pg"])
def test_a_path_that_is_not_a_geodatabase_is_named_and_nothing_is_written(
    tmp_path, postgis, pg_schema, method, make
):
    path = tmp_path / "x.gdb"
    make(path)
    out = tmp_path / "out"
    with pytest.raises(RuntimeError) as info:
        export_to(method, path, out, postgis, pg_schema)
    assert str(path) in described(info.value), described(info.value)
    assert written_layers(method, out, postgis, pg_schema) == {}


# --- what a failed call opened does not outlive it ----------------------------------

# A table whose second geometry neither a Shapefile nor a geodatabase layer
# can hold: the task fails inside GDAL's translation, with the PostgreSQL
# source open.
UNWRITABLE_TABLE = """
CREATE TABLE "{schema}".mixed (id serial PRIMARY KEY, geom geometry(Geometry, 4326));
INSERT INTO "{schema}".mixed (geom) VALUES
    ('SRID=4326;POINT(1 2)'),
    ('SRID=4326;GEOMETRYCOLLECTION(POINT(1 2), LINESTRING(0 0, 1 1))');
"""

FAILING_EXPORTS = {
    "pg2shp": lambda out, conn, schema: ShapefileDatabase(out, mode="create").pg2shp(conn, schema=schema),
    "pg2gdb": lambda out, conn, schema: GeoFileDatabase(out / "out.gdb", mode="create").pg2gdb(conn, schema=schema),
}


@pytest.mark.parametrize("method", FAILING_EXPORTS)
def test_a_kept_failure_holds_no_database_session(tmp_path, postgis, pg_schema, threads, method):
    postgis.sql(UNWRITABLE_TABLE.format(schema=pg_schema))
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(RuntimeError) as info:
        FAILING_EXPORTS[method](out, postgis.connection, pg_schema)
    # The exception and its traceback stay referenced, as a kept `except ...
    # as e` or a logged traceback keeps them: no session of the call remains.
    assert info.value.__traceback__ is not None
    sessions = postgis.sql(
        "SELECT state FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"
        " AND backend_type = 'client backend'"
    )
    assert sessions == "", sessions


# --- a database that GDAL has not written to before --------------------------------


def test_parallel_imports_into_a_database_without_gdal_metadata_tables(running_server, tmp_path, threads):
    # GDAL's PostgreSQL driver keeps layer metadata (a Shapefile layer has
    # its DBF date) in a schema ogr_system_tables that it creates when the
    # first output closes: outputs closing at once raced on it, one close
    # failed, and the failed close crashed the interpreter.
    server = running_server
    store = make_store(tmp_path / "store", ".shp")
    for trial in range(4):
        server.cluster.sql("DROP SCHEMA IF EXISTS ogr_system_tables CASCADE")
        schema = server.new_schema()
        ShapefileDatabase(store).shp2pg(server.cluster.connection, schema=schema)
        for spec in DAMAGE_SPECS:
            gd.assert_same_features(spec, gd.read_layer(server.cluster.gdal_dsn(schema), spec.name))


# --- many calls at once --------------------------------------------------------------

BUSY_SPECS = [
    gd.LayerSpec("roads", "line", 120),
    gd.LayerSpec("parcels", "polygon", 120),
    gd.LayerSpec("wells", "point", 120),
]
BUSY_S = 6.0


def test_many_calls_at_once_in_the_three_modules(tmp_path, postgis):
    # Eight threads, each repeating one conversion on instances of its own
    # for a while, every module's pool at 2 threads: each output is whole
    # each time, and every thread ends.
    saved = [m.VEXMORA_THREADS for m in MODULES]
    for m in MODULES:
        m.set_vexmora_threads(2)
    schemas = [f"busy_{uuid.uuid4().hex[:8]}_{i}" for i in range(3)]
    source_schema, gdb2pg_schema, shp2pg_schema = schemas
    for schema in schemas:
        postgis.sql(f'CREATE SCHEMA "{schema}"')
    try:
        conn = postgis.connection
        gdb = gd.make_gdb(tmp_path / "source.gdb", BUSY_SPECS)
        shp_dir, tab_dir = tmp_path / "shp", tmp_path / "tab"
        for spec in BUSY_SPECS:
            gd.make_file_dataset(shp_dir / f"{spec.name}.shp", spec)
            gd.make_file_dataset(tab_dir / f"{spec.name}.tab", spec)
        GeoFileDatabase(gdb).gdb2pg(conn, schema=source_schema)

        def files(suffix):
            return lambda out: {spec.name: gd.read_layer(out / f"{spec.name}{suffix}") for spec in BUSY_SPECS}

        def tables(schema):
            return lambda out: {spec.name: gd.read_layer(postgis.gdal_dsn(schema), spec.name) for spec in BUSY_SPECS}

        jobs = {
            "gdb2shape": (lambda out: GeoFileDatabase(gdb).gdb2shape(out), files(".shp")),
            "gdb2pg": (
                lambda out: GeoFileDatabase(gdb).gdb2pg(conn, schema=gdb2pg_schema, overwrite=True),
                tables(gdb2pg_schema),
            ),
            "pg2gdb": (
                lambda out: GeoFileDatabase(out / "out.gdb", mode="create").pg2gdb(conn, schema=source_schema),
                lambda out: gd.read_dataset(out / "out.gdb"),
            ),
            "shp2tab": (lambda out: ShapefileDatabase(shp_dir).shp2tab(out), files(".tab")),
            "tab2shp": (lambda out: TabFileDatabase(tab_dir).tab2shp(out), files(".shp")),
            "shp2pg": (
                lambda out: ShapefileDatabase(shp_dir).shp2pg(conn, schema=shp2pg_schema, overwrite=True),
                tables(shp2pg_schema),
            ),
            "pg2tab": (lambda out: TabFileDatabase(out, mode="create").pg2tab(conn, schema=source_schema), files(".tab")),
            "pg2shp": (
                lambda out: ShapefileDatabase(out, mode="create").pg2shp(conn, schema=source_schema),
                files(".shp"),
            ),
        }
        rounds = {name: 0 for name in jobs}
        failures = []
        deadline = time.monotonic() + BUSY_S

        def repeat(name):
            write, read_back = jobs[name]
            try:
                while not rounds[name] or time.monotonic() < deadline:
                    out = tmp_path / "out" / name / str(rounds[name])
                    out.mkdir(parents=True)
                    assert write(out) is None
                    layers = read_back(out)
                    for spec in BUSY_SPECS:
                        gd.assert_same_features(spec, layers[spec.name])
                    rounds[name] += 1
            except BaseException as e:  # reported below with the job's name
                failures.append((name, "".join(traceback.format_exception(e))))

        workers = [threading.Thread(target=repeat, args=(name,), name=name, daemon=True) for name in jobs]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(max(1.0, deadline + WATCHDOG_S - time.monotonic()))
        assert [w.name for w in workers if w.is_alive()] == [], "calls still running: a deadlock"
        assert failures == [], "\n".join(f"{name}:\n{text}" for name, text in failures)
        assert all(rounds.values()), rounds
    finally:
        for m, n in zip(MODULES, saved):
            m.VEXMORA_THREADS = n
        for schema in schemas:
            postgis.sql(f"SET lock_timeout = '10s'; DROP SCHEMA \"{schema}\" CASCADE")


# --- Ctrl-C while a call waits for its tasks -----------------------------------------


def interrupted(config: dict) -> dict:
    """Runs the child with `config`, sends it SIGINT once its call waits for
    its tasks, and returns the child's report. The signal comes a moment
    after "waiting": as_completed takes every future's lock as it starts, and
    a KeyboardInterrupt raised while it takes them leaves one taken, which
    hangs the task that then completes that future (an interpreter matter,
    as for any `with` of several locks)."""
    out = interrupt_when_waiting([sys.executable, str(INTERRUPTED_CHILD), json.dumps(config)], settle=0.5)
    return json.loads(out.splitlines()[-1])


def assert_interrupt_left_the_running_tasks(report: dict, running: int) -> None:
    """The interrupt reached the caller while `running` tasks were held (they
    end only once it has), and the tasks still queued never started."""
    assert report["outcome"] == "KeyboardInterrupt"
    started = [item for event, item, _ in report["log"] if event == "start"]
    ended = [at for event, _, at in report["log"] if event == "end"]
    assert len(started) == len(ended) == running
    assert min(ended) >= report["at"]
    assert report["threads"] == ["MainThread"]


@pytest.mark.parametrize("module", ["gdb", "tab", "shp"])
def test_ctrl_c_leaves_the_runner_at_once_and_cancels_the_queued_tasks(module):
    report = interrupted({"call": "run_parallel", "module": module})
    assert_interrupt_left_the_running_tasks(report, running=2)


OLD_LAYER = gd.LayerSpec("old", "point", 7)


@pytest.mark.parametrize("existing", [True, False], ids=["replacement", "first creation"])
def test_tasks_that_start_once_pg2gdb_is_stopping_do_nothing(tmp_path, postgis, pg_schema, existing):
    # The two tasks that the runner started are held before they reach the
    # package's own task, so they find the call stopping; the third was
    # queued and is cancelled. None copies anything, and the note says so.
    GeoFileDatabase(gd.make_gdb(tmp_path / "source.gdb", BUSY_SPECS)).gdb2pg(postgis.connection, schema=pg_schema)
    out = tmp_path / "out.gdb"
    if existing:
        gd.make_gdb(out, [OLD_LAYER])
    report = interrupted({"call": "pg2gdb", "connection": postgis.connection, "schema": pg_schema, "out": str(out)})
    assert_interrupt_left_the_running_tasks(report, running=2)
    note, removed = report["notes"]
    assert "\n  copied: none\n  stopped: none\n" in note
    assert removed == "The geodatabase that the call was building is removed: " + (
        f"{out} is as it was before the call" if existing else f"nothing was made at {out}")
    never_started = note.rsplit("  never started: ", 1)[1]
    assert sorted(never_started.split(", ")) == sorted(f"layer {spec.name!r}" for spec in BUSY_SPECS)
    # The geodatabase that the stopped call built is gone; the one that was
    # there is whole and opens without a GDAL message, or nothing is there.
    assert [p.name for p in tmp_path.iterdir() if "vexmora-new" in p.name] == []
    if existing:
        layers = gd.read_dataset(out)
        assert sorted(layers) == ["old"]
        gd.assert_same_features(OLD_LAYER, layers["old"])
    else:
        assert not out.exists()
