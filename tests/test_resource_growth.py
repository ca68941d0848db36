"""Resources after many calls: every public callable of the three modules,
called more than 10,000 times on its success path and on each of its error
paths, leaves no more live objects, open file descriptors or database
connections behind than it found.

The bulk of the calls take cheap paths of the real code: allow-lists that
select nothing, small Shapefiles, argument errors, failures before any
connection. A few hundred take the expensive real ones (a connection to the
harness's PostGIS, a tiny table copied, a geodatabase made anew). What GDAL
alone would make too slow to repeat thousands of times (a task's copy into or
out of PostgreSQL, a task failing inside GDAL) runs against the stand-ins of
gdal_fakes, with the pool inline.
"""

from __future__ import annotations

import gc
import os
import sys
import threading
from collections import Counter
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest
from osgeo import gdal

import geodata as gd
import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
import quillor.vexmora.tab as vtab
from gdal_fakes import FakeDataset, FakeGdal, FakeLayer, FakeOgr, schema_of
from test_reference_ownership import InlinePool

gdal.UseExceptions()

CALLS_PER_CALLABLE = 10_000
WARMUP = 20


class Boom(Exception):
    pass


class PlainLayer(FakeLayer):
    """A layer without a coordinate system."""

    def GetSpatialRef(self):
        return None


class PlainDataset(FakeDataset):
    def __init__(self, layers=("a", "b"), current_schema="public"):
        super().__init__((), current_schema)
        self.layers = [PlainLayer(name) for name in layers]


class StemOgr(FakeOgr):
    """Fake `ogr` whose source files hold one layer named after their stem,
    and whose database holds `layers`."""

    def Open(self, path, update=0):
        if self.opens_to_none:
            return None
        if str(path).endswith((".tab", ".shp")):
            return PlainDataset([Path(path).stem])
        return PlainDataset(self.layers, schema_of(path))

    def OpenShared(self, path, update=0):
        return self.Open(path, update)


# --- what is counted ------------------------------------------------------------


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def live_objects() -> int:
    gc.collect()
    return len(gc.get_objects())


def connections(postgis) -> int:
    """Backends of the harness's database other than the one asking."""
    return int(postgis.sql(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"
    ))


# --- the paths of the calls -------------------------------------------------------


@dataclass
class Way:
    """One way of calling: `times` calls of `call`, each raising `error`
    (None: returning), with GDAL faked or real."""

    label: str
    times: int
    call: Callable[[], object]
    error: type[BaseException] | None = None
    fake: bool = False


def perform(way: Way, times: int) -> None:
    for _ in range(times):
        try:
            way.call()
        except BaseException as caught:  # noqa: BLE001 - compared below
            if way.error is None or not isinstance(caught, way.error):
                raise AssertionError(f"{way.label}: raised {caught!r}") from caught
        else:
            if way.error is not None:
                raise AssertionError(f"{way.label}: did not raise {way.error.__name__}")


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """What was alive before is set aside from the collector: each count of
    live objects then looks only at what the calls made, and is quick."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


class Env:
    """Small real stores, the harness's database with one tiny table, and
    the connection mappings of the paths."""

    def __init__(self, root: Path, postgis, schema: str, free_port: int):
        self.root, self.postgis, self.schema = root, postgis, schema
        self.spec = gd.LayerSpec("tiny", "point", 2)
        self.gdb_path = gd.make_gdb(root / "src.gdb", [self.spec])
        for suffix in (".tab", ".shp"):
            gd.make_file_dataset(root / suffix[1:] / f"tiny{suffix}", self.spec)
        self.out = root / "out"
        self.out.mkdir()
        self.fakes_out = root / "fakes_out"
        self.a_file = root / "a_file"
        self.a_file.write_text("in the way")
        self.missing = root / "missing"
        source = gdal.OpenEx(str(root / "shp" / "tiny.shp"))
        options = gdal.VectorTranslateOptions(format="PostgreSQL", layerCreationOptions=[f"SCHEMA={schema}"])
        gdal.VectorTranslate(postgis.gdal_dsn(), source, options=options).Close()
        source = None
        self.conn = dict(postgis.connection)
        self.bad_password = {**self.conn, "password": "not the password"}
        self.closed_port = {**self.conn, "port": free_port}
        self.no_user = {k: v for k, v in self.conn.items() if k != "user"}
        self.nul = {**self.conn, "dbname": "x\0y"}

    def gdb(self, path=None, mode="open"):
        return vgdb.GeoFileDatabase(self.gdb_path if path is None else path, mode)

    def tab(self):
        return vtab.TabFileDatabase(self.root / "tab")

    def shp(self):
        return vshp.ShapefileDatabase(self.root / "shp")


@pytest.fixture(scope="module")
def env(tmp_path_factory, postgis):
    import socket

    schema = f"growth_{os.getpid()}"
    postgis.sql(f"DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema}")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    yield Env(tmp_path_factory.mktemp("growth"), postgis, schema, port)
    postgis.sql(f"DROP SCHEMA {schema} CASCADE")


# Real calls that connect to the server, per way: few, as each costs a login.
PG = 20
# Real calls that write a tiny output, per way.
WRITES = 60


def module_ways(module, cls, path: Path) -> dict[str, list[Way]]:
    f = module.set_vexmora_threads
    return {
        "set_vexmora_threads": [
            Way("int", 4000, lambda: f(2)),
            Way("float", 2000, lambda: f(2.5)),
            Way("text", 1500, lambda: f("2"), TypeError),
            Way("NaN", 1500, lambda: f(float("nan")), ValueError),
            Way("no argument", 1000, lambda: f(), TypeError),
        ],
        "__init__": [
            Way("existing path", 3000, lambda: cls(path)),
            Way("missing path, create", 2000, lambda: cls(path.parent / "missing", "create")),
            Way("missing path", 2000, lambda: cls(path.parent / "missing"), FileNotFoundError),
            Way("mode None", 2000, lambda: cls(path, None), TypeError),
            Way("no argument", 1000, lambda: cls(), TypeError),
        ],
    }


def gdb_ways(e: Env) -> dict[str, list[Way]]:
    db, out, s = e.gdb(), e.out, e.schema
    missing = e.gdb(e.missing / "x.gdb", "create")
    target = e.root / "target.gdb"
    gdbw = lambda: e.gdb(target, "create")  # noqa: E731
    return module_ways(vgdb, vgdb.GeoFileDatabase, e.gdb_path) | {
        "gdb2shape": [
            Way("nothing selected", 3500, lambda: db.gdb2shape(out, tables=["absent"])),
            Way("one layer written", WRITES, lambda: db.gdb2shape(out)),
            Way("file in the way", 2000, lambda: db.gdb2shape(e.a_file), FileExistsError),
            Way("missing geodatabase", 1500, lambda: missing.gdb2shape(out), RuntimeError),
            Way("unexpected keyword", 1000, lambda: db.gdb2shape(out, table=[]), TypeError),
            Way("copy", 1000, lambda: db.gdb2shape(out), fake=True),
            Way("copy fails", 1000, lambda: db.gdb2shape(out), Boom, fake="fail"),
        ],
        "gdb2pg": [
            Way("nothing selected", PG, lambda: db.gdb2pg(e.conn, schema=s, tables=["absent"])),
            Way("one table loaded", PG, lambda: db.gdb2pg(e.conn, schema=s, overwrite=True)),
            Way("refused login", PG, lambda: db.gdb2pg(e.bad_password, schema=s), RuntimeError),
            Way("no server", 300, lambda: db.gdb2pg(e.closed_port, schema=s), RuntimeError),
            Way("missing key", 2000, lambda: db.gdb2pg(e.no_user, schema=s), KeyError),
            Way("NUL", 1500, lambda: db.gdb2pg(e.nul, schema=s), ValueError),
            Way("schema None", 2000, lambda: db.gdb2pg(e.conn, schema=None), TypeError),
            Way("copy", 3000, lambda: db.gdb2pg(e.conn, schema=s), fake=True),
            Way("copy fails", 1500, lambda: db.gdb2pg(e.conn, schema=s), Boom, fake="fail"),
        ],
        "pg2gdb": [
            Way("nothing selected", PG, lambda: gdbw().pg2gdb(e.conn, schema=s, tables=["absent"])),
            Way("one table written", PG, lambda: gdbw().pg2gdb(e.conn, schema=s)),
            Way("refused login", PG, lambda: gdbw().pg2gdb(e.bad_password, schema=s), RuntimeError),
            Way("no server", 300, lambda: gdbw().pg2gdb(e.closed_port, schema=s), RuntimeError),
            Way("missing key", 2000, lambda: gdbw().pg2gdb(e.no_user, schema=s), KeyError),
            Way("schema None", 2000, lambda: gdbw().pg2gdb(e.conn, schema=None), TypeError),
            Way("copy", 3500, lambda: gdbw().pg2gdb(e.conn, schema=s, mode="update"), fake=True),
            Way("tables meeting in one layer", 1500, lambda: gdbw().pg2gdb(e.conn, mode="update"), ValueError,
                fake="case"),
            Way("copy fails", 1500, lambda: gdbw().pg2gdb(e.conn, mode="append"), Boom, fake="fail"),
        ],
        "pg2gdbf": [
            Way("empty mapping", PG, lambda: gdbw().pg2gdbf(e.conn, {}, schema=s)),
            Way("one table written", PG, lambda: gdbw().pg2gdbf(e.conn, {"fd": ["tiny"]}, schema=s)),
            Way("refused login", PG, lambda: gdbw().pg2gdbf(e.bad_password, {}, schema=s), RuntimeError),
            Way("no server", 300, lambda: gdbw().pg2gdbf(e.closed_port, {}, schema=s), RuntimeError),
            Way("dict subclass", 2000, lambda: gdbw().pg2gdbf(e.conn, Counter()), TypeError),
            Way("missing key", 1500, lambda: gdbw().pg2gdbf(e.no_user, {}), KeyError),
            Way("copy", 3500, lambda: gdbw().pg2gdbf(e.conn, {"fd": ["a", "b"]}, mode="update"), fake=True),
            Way("one table twice", 1000, lambda: gdbw().pg2gdbf(e.conn, {"x": ["a"], "y": ["a"]}, mode="update"),
                ValueError, fake=True),
            Way("NUL in a name", 1000, lambda: gdbw().pg2gdbf(e.conn, {"x": ["a\0"]}, mode="update"), ValueError,
                fake=True),
            Way("copy fails", 1000, lambda: gdbw().pg2gdbf(e.conn, {"fd": ["a"]}, mode="update"), Boom,
                fake="fail"),
        ],
        "get_layers_from_db": [
            Way("listed", PG, lambda: db.get_layers_from_db(e.conn, s)),
            Way("refused login", PG, lambda: db.get_layers_from_db(e.bad_password, s), RuntimeError),
            Way("no server", 300, lambda: db.get_layers_from_db(e.closed_port, s), RuntimeError),
            Way("missing key", 2000, lambda: db.get_layers_from_db(e.no_user, s), KeyError),
            Way("schema None", 2000, lambda: db.get_layers_from_db(e.conn, None), TypeError),
            Way("too many arguments", 1000, lambda: db.get_layers_from_db(e.conn, s, s), TypeError),
            Way("listed", 5000, lambda: db.get_layers_from_db(e.conn, s), fake=True),
        ],
    }


def file_store_ways(e: Env, module, kind: str) -> dict[str, list[Way]]:
    store = e.tab() if kind == "tab" else e.shp()
    cls = type(store)
    to_pg, from_pg, convert = (
        ("tab2pg", "pg2tab", "tab2shp") if kind == "tab" else ("shp2pg", "pg2shp", "shp2tab"))
    imp, exp, conv = getattr(store, to_pg), getattr(store, from_pg), getattr(store, convert)
    s = e.schema
    return module_ways(module, cls, e.root / kind) | {
        to_pg: [
            Way("nothing selected", 3500, lambda: imp(e.conn, schema=s, tables=["absent"])),
            Way("one table loaded", PG, lambda: imp(e.conn, schema=s, overwrite=True)),
            Way("refused login", PG, lambda: imp(e.bad_password, schema=s, overwrite=True), RuntimeError),
            Way("missing key", 2000, lambda: imp(e.no_user, schema=s), KeyError),
            Way("NUL", 1000, lambda: imp(e.nul, schema=s), ValueError),
            Way("schema bytes", 1000, lambda: imp(e.conn, schema=b"s"), TypeError),
            Way("copy", 1500, lambda: imp(e.conn, schema=s), fake=True),
            Way("copy fails", 1000, lambda: imp(e.conn, schema=s), Boom, fake="fail"),
        ],
        from_pg: [
            Way("nothing selected", PG, lambda: exp(e.conn, schema=s, tables=["absent"])),
            Way("one table written", PG, lambda: exp(e.conn, schema=s)),
            Way("refused login", PG, lambda: exp(e.bad_password, schema=s), RuntimeError),
            Way("no server", 300, lambda: exp(e.closed_port, schema=s), RuntimeError),
            Way("missing key", 2000, lambda: exp(e.no_user, schema=s), KeyError),
            Way("schema None", 2500, lambda: exp(e.conn, schema=None), TypeError),
            Way("copy", 3000, lambda: exp(e.conn, schema=s, overwrite=False), fake=True),
            Way("copy fails", 1500, lambda: exp(e.conn, schema=s, overwrite=False), Boom, fake="fail"),
            Way("no database", 1000, lambda: exp(e.conn, schema=s), RuntimeError, fake="none"),
        ],
        convert: [
            Way("nothing selected", 4000, lambda: conv(e.out, tables=["absent"])),
            Way("one file written", WRITES, lambda: conv(e.out)),
            Way("file in the way", 2000, lambda: conv(e.a_file), FileExistsError),
            Way("overwrite fails its truth test", 1500, lambda: conv(e.out, overwrite=FailingTruth()), Boom),
            Way("too many arguments", 1000, lambda: conv(e.out, None), TypeError),
            Way("output kept", 500, lambda: conv(e.out, overwrite=False), FileExistsError),
            # Into a directory that the fake translations leave empty.
            Way("copy", 1000, lambda: conv(e.fakes_out, overwrite=False), fake=True),
            Way("copy fails", 500, lambda: conv(e.fakes_out, overwrite=False), Boom, fake="fail"),
        ],
    }


class FailingTruth:
    def __bool__(self):
        raise Boom("truth")


def fake_gdal(monkeypatch, how) -> None:
    """GDAL replaced in all three modules, the pool run inline."""
    for module in (vgdb, vtab, vshp):
        layers = ("Roads", "roads") if how == "case" else ("a", "b")
        monkeypatch.setattr(module, "ogr", StemOgr(layers=layers, opens_to_none=how == "none", log=False))
        monkeypatch.setattr(module, "gdal", FakeGdal(log=False, fail=Boom if how == "fail" else None))
        monkeypatch.setattr(module, "ThreadPoolExecutor", InlinePool)
        monkeypatch.setattr(module, "as_completed", iter)


def all_ways(e: Env) -> dict[str, list[Way]]:
    ways = {f"gdb.{k}": v for k, v in gdb_ways(e).items()}
    for kind, module in (("tab", vtab), ("shp", vshp)):
        ways |= {f"{kind}.{k}": v for k, v in file_store_ways(e, module, kind).items()}
    return ways


CALLABLES = (
    [f"gdb.{n}" for n in ("set_vexmora_threads", "__init__", "gdb2shape", "gdb2pg", "pg2gdb", "pg2gdbf",
                          "get_layers_from_db")]
    + [f"tab.{n}" for n in ("set_vexmora_threads", "__init__", "tab2pg", "pg2tab", "tab2shp")]
    + [f"shp.{n}" for n in ("set_vexmora_threads", "__init__", "shp2pg", "pg2shp", "shp2tab")]
)


@pytest.mark.parametrize("callable_id", CALLABLES)
def test_no_growth_after_many_calls(env, postgis, monkeypatch, callable_id):
    for module in (vgdb, vtab, vshp):
        monkeypatch.setattr(module, "VEXMORA_THREADS", 2)
    ways = all_ways(env)[callable_id]
    assert sum(w.times for w in ways) >= CALLS_PER_CALLABLE
    assert any(w.error is None for w in ways) and any(w.error is not None for w in ways)

    def run_all(times_of):
        for way in ways:
            if way.fake:
                with monkeypatch.context() as m:
                    fake_gdal(m, way.fake)
                    perform(way, times_of(way))
            else:
                perform(way, times_of(way))

    baseline_connections = connections(postgis)
    run_all(lambda way: min(way.times, 2 if way.times <= PG else WARMUP))
    fds, objects, threads = open_fds(), live_objects(), threading.active_count()
    blocks = sys.getallocatedblocks()

    run_all(lambda way: way.times)

    growth = {"tracked objects": live_objects() - objects, "allocated blocks": sys.getallocatedblocks() - blocks}
    assert open_fds() == fds
    assert threading.active_count() == threads
    # A backend leaves pg_stat_activity a moment after its client closed.
    gd.wait_until(lambda: connections(postgis) <= baseline_connections,
                  f"the server's connections had not fallen to {baseline_connections}", timeout=5.0, interval=0.05)
    # A leak of one object per call would show as thousands (objects that
    # the collector does not track, such as strings, as allocated blocks);
    # what may remain is caches settling.
    assert growth["tracked objects"] < 100 and growth["allocated blocks"] < 500, growth
