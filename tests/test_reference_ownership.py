"""Reference ownership of the C++ code: every callable, called thousands of
times on its success path and on its error paths, leaves no object behind
and drops no reference that it does not own.

Each case runs a warm-up, then many calls, and compares before and after:
the reference counts of the objects handed in (a leak or an extra release
of an argument shows exactly), the number of objects the collector tracks,
and the memory that tracemalloc sees still allocated. GDAL is replaced by
the fakes of gdal_fakes (and the pool by an inline one where a case says
so), so that the C++ paths run quickly and only they are measured.
"""

from __future__ import annotations

import concurrent.futures
import ctypes
import gc
import sys
import tracemalloc

import pytest

import quillor.vexmora.gdb as gdb
import quillor.vexmora.shp as shp
import quillor.vexmora.tab as tab
from gdal_fakes import FakeDataset, FakeGdal, FakeOgr

CHEAP = 3_000  # calls per case that run no pool and touch no file system
POOLED = 600  # calls per case that run tasks or glob real files
WARMUP = 100


class Done:
    """A finished task's future: its value, or its exception to re-raise."""

    __slots__ = ("value", "error")

    def __init__(self, value=None, error=None):
        self.value, self.error = value, error

    def result(self):
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        return self.value


class InlinePool:
    """ThreadPoolExecutor's interface, running each task at submission (with
    `as_completed` rebound to `iter`, the futures come back in order)."""

    def __init__(self, max_workers=None):
        self.max_workers = max_workers

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def submit(self, fn, item):
        try:
            return Done(fn(item))
        except Exception as error:
            return Done(error=error)


class StrSub(str):
    pass


class DictSub(dict):
    pass


class NoGet:
    def __getitem__(self, key):
        return "v"


class Boom(Exception):
    pass


class FailingTruth:
    def __bool__(self):
        raise Boom("truth")


class BrokenDataset(FakeDataset):
    def GetLayerByIndex(self, i):
        raise Boom("layer")


def fail(error, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{fn} did not raise {error.__name__}")


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.c_void_p]
_vectorcall.restype = ctypes.py_object
_NON_STR_KW = (1,)


def call_with_non_str_keyword(fn, value):
    array = (ctypes.py_object * 1)(value)
    try:
        _vectorcall(fn, array, 0, id(_NON_STR_KW))
    except TypeError:
        return
    raise AssertionError("accepted a non-str keyword")


def measure(call, watched: list, n: int) -> dict:
    """Growth over n calls after a warm-up; then, under tracemalloc, the
    blocks still allocated after a fifth as many more (a block count rather
    than bytes: the interpreter now and then reallocates one large internal
    table, which is no growth)."""
    for _ in range(WARMUP):
        call()
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    tracked, blocks = len(gc.get_objects()), sys.getallocatedblocks()
    for _ in range(n):
        call()
    gc.collect()
    after = [sys.getrefcount(obj) for obj in watched]
    growth = {
        "references": [a - b for a, b in zip(after, refs)],
        "tracked objects": len(gc.get_objects()) - tracked,
        "allocated blocks": sys.getallocatedblocks() - blocks,
    }
    tracemalloc.start()
    try:
        for _ in range(n // 5):
            call()
        gc.collect()
        growth["traced blocks"] = len(tracemalloc.take_snapshot().traces)
    finally:
        tracemalloc.stop()
    return growth


def assert_no_growth(call, watched=(), n=CHEAP):
    growth = measure(call, list(watched), n)
    # A leak of one object per call would grow each count by n (or n / 5);
    # what may stay is caches settling (glob's and re's, for example).
    assert growth["references"] == [0] * len(watched), growth
    assert growth["tracked objects"] < max(25, n // 100), growth
    assert growth["allocated blocks"] < max(25, n // 100), growth
    assert growth["traced blocks"] < max(10, n // 100), growth


def pooled(call, watched=(), n=POOLED):
    assert_no_growth(call, watched, n)


# --- the environment of the cases ------------------------------------------


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """Everything alive before these tests is set aside from the collector,
    so that each of the many full collections here looks only at what the
    cases made (and takes milliseconds, not tens of them)."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.fixture
def faked(monkeypatch):
    """GDAL faked (no logging) and the pool inline, in all three modules."""
    for module in (gdb, tab, shp):
        monkeypatch.setattr(module, "ogr", FakeOgr(log=False))
        monkeypatch.setattr(module, "gdal", FakeGdal(log=False))
        monkeypatch.setattr(module, "ThreadPoolExecutor", InlinePool)
        monkeypatch.setattr(module, "as_completed", iter)
    return monkeypatch


CONN = {"host": "h", "port": 5432, "dbname": "d", "user": "u", "password": "p w"}


@pytest.fixture
def stores(tmp_path, faked):
    """A geodatabase instance and file stores on small real directories."""
    for name in ("tabs", "shps", "out"):
        (tmp_path / name).mkdir()
    for stem in ("a", "b"):
        (tmp_path / "tabs" / f"{stem}.tab").write_text("")
        (tmp_path / "shps" / f"{stem}.shp").write_text("")
    (tmp_path / "out" / "unrelated.txt").write_text("")
    class PerFileOgr(FakeOgr):
        """A source file's one layer is named after its stem, so that two
        sources never collide."""

        def Open(self, path, update=0):
            if str(path).endswith((".tab", ".shp")):
                return FakeDataset([path.rsplit("/", 1)[-1][:-4]])
            return FakeDataset(self.layers)

    for module in (tab, shp):
        faked.setattr(module, "ogr", PerFileOgr(log=False))
    return {
        "gdb": gdb.GeoFileDatabase(tmp_path / "x.gdb", "create"),
        "tab": tab.TabFileDatabase(tmp_path / "tabs"),
        "shp": shp.ShapefileDatabase(tmp_path / "shps"),
        "out": tmp_path / "out",
        "tmp": tmp_path,
    }


# --- module functions and constructors ----------------------------------------


@pytest.mark.parametrize("module", [gdb, tab, shp], ids=["gdb", "tab", "shp"])
def test_set_vexmora_threads(module, monkeypatch):
    monkeypatch.setattr(module, "VEXMORA_THREADS", module.VEXMORA_THREADS)
    f = module.set_vexmora_threads
    value, text = 2.9, "4"
    assert_no_growth(lambda: f(3), [f])
    assert_no_growth(lambda: f(value), [f, value])
    assert_no_growth(lambda: f(n=-5), [f])
    for args, kwargs, error in [((text,), {}, TypeError), ((float("nan"),), {}, ValueError), ((), {}, TypeError),
                                ((3,), {"n": 3}, TypeError), ((), {"bogus": text}, TypeError),
                                ((FailingTruth(),), {}, TypeError), ((1j,), {}, TypeError)]:
        assert_no_growth(lambda: fail(error, f, *args, **kwargs), [f, text])
    assert_no_growth(lambda: call_with_non_str_keyword(f, text), [f, text])


@pytest.mark.parametrize("cls", [gdb.GeoFileDatabase, tab.TabFileDatabase, shp.ShapefileDatabase],
                         ids=["gdb", "tab", "shp"])
def test_constructors(cls, tmp_path, faked):
    module = sys.modules[cls.__module__]
    missing = tmp_path / "missing"
    mode = "create"
    assert_no_growth(lambda: cls(tmp_path), [cls, tmp_path])
    assert_no_growth(lambda: cls(missing, mode), [cls, missing, mode])
    assert_no_growth(lambda: fail(FileNotFoundError, cls, missing), [cls, missing])
    assert_no_growth(lambda: fail(TypeError, cls, tmp_path, None), [cls, tmp_path])
    assert_no_growth(lambda: fail(TypeError, cls, tmp_path, StrSub("open")), [cls, tmp_path])
    assert_no_growth(lambda: fail(TypeError, cls, None), [cls])
    assert_no_growth(lambda: fail(TypeError, cls), [cls])
    faked.setattr(module, "ogr", FakeOgr(missing={"OpenFileGDB", "MapInfo File"}, log=False))
    assert_no_growth(lambda: fail(RuntimeError, cls, tmp_path), [cls, tmp_path])
    faked.setattr(module, "ogr", FakeOgr(missing={"OpenFileGDB", "ESRI Shapefile"}, log=False))
    assert_no_growth(lambda: fail(RuntimeError, cls, tmp_path), [cls, tmp_path])
    faked.delattr(module, "ogr")
    assert_no_growth(lambda: fail(NameError, cls, tmp_path), [cls, tmp_path])


# --- shared methods ------------------------------------------------------------------


@pytest.mark.parametrize("cls", [gdb.GeoFileDatabase, tab.TabFileDatabase], ids=["class-method", "static"])
def test_connection_string(cls):
    f = cls._pg_connection_string
    conn, text, schema = dict(CONN), "PG:dbname=x", "s"
    no_host = {k: v for k, v in CONN.items() if k != "host"}
    no_port = {k: v for k, v in CONN.items() if k != "port"}
    assert_no_growth(lambda: f(conn, schema), [conn, schema, *conn.values()])
    assert_no_growth(lambda: f(no_port), [no_port])
    assert_no_growth(lambda: f(text, schema=schema), [text, schema])
    assert_no_growth(lambda: fail(KeyError, f, no_host), [no_host])
    assert_no_growth(lambda: fail(TypeError, f, conn, None), [conn])
    assert_no_growth(lambda: fail(TypeError, f, StrSub(text)), [text])
    assert_no_growth(lambda: fail(AttributeError, f, NoGet()))
    assert_no_growth(lambda: fail(TypeError, f, None))
    assert_no_growth(lambda: fail(TypeError, f, conn, schema, schema), [conn, schema])


@pytest.mark.parametrize("cls", [gdb.GeoFileDatabase, shp.ShapefileDatabase], ids=["class-method", "static"])
def test_list_layers(cls):
    f = cls._list_layers
    ds, broken, tables = FakeDataset(["a", "b", "c"]), BrokenDataset(["a"]), ["c", "a"]
    assert_no_growth(lambda: f(ds), [ds, *ds.layers])
    assert_no_growth(lambda: f(ds, tables), [ds, tables, *tables])
    assert_no_growth(lambda: f(ds, tables=()), [ds])
    assert_no_growth(lambda: fail(TypeError, f, ds, 5), [ds])
    assert_no_growth(lambda: fail(Boom, f, broken, tables), [broken, tables])
    assert_no_growth(lambda: fail(Boom, f, ds, FailingTruth()), [ds])
    assert_no_growth(lambda: fail(AttributeError, f, object()))


@pytest.mark.parametrize("cls", [gdb.GeoFileDatabase, tab.TabFileDatabase], ids=["gdb", "tab"])
def test_run_parallel_inline(cls, faked):
    f = cls._run_parallel
    items, sink = [1, 2, 3], []

    def failing(item):
        raise Boom(item)

    pooled(lambda: (f(items, sink.append), sink.clear()), [items, f])
    pooled(lambda: f([], failing), [f])
    pooled(lambda: fail(Boom, f, items, failing), [items, f])
    pooled(lambda: fail(TypeError, f, 5, failing), [f])
    pooled(lambda: fail(TypeError, f, items), [items, f])
    module = sys.modules[cls.__module__]
    faked.setattr(module, "VEXMORA_THREADS", 0)
    faked.setattr(module, "ThreadPoolExecutor", concurrent.futures.ThreadPoolExecutor)
    pooled(lambda: fail(ValueError, f, items, failing), [items, f])


def test_run_parallel_with_threads(monkeypatch):
    """The real pool, fewer calls: threads are started for each."""
    monkeypatch.setattr(gdb, "VEXMORA_THREADS", 2)
    f = gdb.GeoFileDatabase._run_parallel
    items, sink = ["a", "b"], []

    def failing(item):
        raise Boom(item)

    assert_no_growth(lambda: (f(items, sink.append), sink.clear()), [items, *items], n=POOLED // 4)
    assert_no_growth(lambda: fail(Boom, f, items, failing), [items, *items], n=POOLED // 4)


# --- geodatabase methods ----------------------------------------------------------


def test_open_gdb(stores, faked):
    db = stores["gdb"]
    assert_no_growth(lambda: db._open_gdb(), [db, db.gdb_path])
    assert_no_growth(lambda: db._open_gdb("no"), [db])
    assert_no_growth(lambda: fail(Boom, db._open_gdb, FailingTruth()), [db])
    faked.setattr(gdb, "ogr", FakeOgr(opens_to_none=True, log=False))
    assert_no_growth(lambda: fail(RuntimeError, db._open_gdb), [db, db.gdb_path])


def test_geodatabase_conversions(stores, faked):
    db, out = stores["gdb"], stores["out"]
    conn, schema, mapping = dict(CONN), "s", {"ds1": ["a", "b"], "ds2": ["c"]}
    watched = [db, out, conn, schema, mapping]
    pooled(lambda: db.gdb2shape(out), watched)
    pooled(lambda: db.gdb2shape(out, tables=["b"]), watched)
    pooled(lambda: db.gdb2pg(conn, schema=schema, overwrite="no"), watched)
    pooled(lambda: db.pg2gdb(conn, schema=schema, mode="update"), watched)
    pooled(lambda: db.pg2gdbf(conn, mapping, schema=schema, mode="append"), watched)
    pooled(lambda: db.get_layers_from_db(conn, schema), watched)
    pooled(lambda: fail(TypeError, db.gdb2pg, conn, schema=None), watched)
    pooled(lambda: fail(TypeError, db.pg2gdbf, conn, DictSub(mapping)), watched)
    pooled(lambda: fail(TypeError, db.gdb2pg, conn, schema), watched)
    pooled(lambda: fail(Boom, db.gdb2pg, conn, overwrite=FailingTruth()), watched)
    pooled(lambda: fail(KeyError, db.get_layers_from_db, {"port": 1}), watched)
    pooled(lambda: fail(KeyError, db.pg2gdb, {"port": 1}, mode="update"), watched)
    faked.setattr(gdb, "gdal", FakeGdal(log=False, fail=Boom))
    pooled(lambda: fail(Boom, db.gdb2shape, out), watched)
    pooled(lambda: fail(Boom, db.gdb2pg, conn), watched)
    pooled(lambda: fail(Boom, db.pg2gdb, conn, mode="overwrite"), watched)
    pooled(lambda: fail(Boom, db.pg2gdbf, conn, mapping, mode="update"), watched)
    faked.setattr(gdb, "ogr", FakeOgr(opens_to_none=True, log=False))
    pooled(lambda: fail(RuntimeError, db.gdb2shape, out), watched)


def test_task_functions(stores, faked):
    """A captured worker called directly, on its success and error paths."""
    db, out = stores["gdb"], stores["out"]
    handed = []

    class Capturing(gdb.GeoFileDatabase):
        @staticmethod
        def _run_parallel(items, func):
            handed.append(func)

    Capturing(db.gdb_path, "create").gdb2shape(out)
    worker = handed.pop()
    name = "a"
    assert_no_growth(lambda: worker(name), [worker, name, out])
    assert_no_growth(lambda: worker(layer_name=name), [worker, name])
    assert_no_growth(lambda: fail(TypeError, worker, None), [worker])
    assert_no_growth(lambda: fail(TypeError, worker, StrSub(name)), [worker])
    assert_no_growth(lambda: fail(TypeError, worker), [worker])
    assert_no_growth(lambda: fail(TypeError, worker, name, bogus=name), [worker, name])
    assert_no_growth(lambda: fail(ValueError, worker, "../escape"), [worker])
    faked.setattr(gdb, "gdal", FakeGdal(log=False, fail=Boom))
    assert_no_growth(lambda: fail(Boom, worker, name), [worker, name, out])


# --- file store methods ----------------------------------------------------------------


@pytest.mark.parametrize("kind", ["tab", "shp"])
def test_file_store_methods(kind, stores, faked):
    store, out = stores[kind], stores["out"]
    module = sys.modules[type(store).__module__]
    discover = store._iter_tabfiles if kind == "tab" else store._iter_shapefiles
    to_pg, from_pg, convert = (
        (store.tab2pg, store.pg2tab, store.tab2shp) if kind == "tab" else (store.shp2pg, store.pg2shp, store.shp2tab))
    conn, schema, stems = dict(CONN), "s", ["b", "zzz"]
    watched = [store, out, conn, schema, stems]
    pooled(lambda: discover(), watched)
    pooled(lambda: discover(stems), watched)
    pooled(lambda: fail(TypeError, discover, [[1]]), watched)
    target = out / "roads.shp"
    pooled(lambda: store._cleanup_sidecar(target), watched + [target])
    pooled(lambda: to_pg(conn, schema=schema, overwrite=1), watched)
    pooled(lambda: from_pg(conn, schema=schema, tables=["a"]), watched)
    pooled(lambda: convert(out, tables=stems), watched)
    pooled(lambda: fail(TypeError, to_pg, conn, schema=StrSub(schema)), watched)
    pooled(lambda: fail(TypeError, from_pg, conn, schema, schema), watched)
    pooled(lambda: fail(Boom, convert, out, overwrite=FailingTruth()), watched)
    pooled(lambda: fail(KeyError, to_pg, {"host": "h"}), watched)
    faked.setattr(module, "gdal", FakeGdal(log=False, fail=Boom))
    pooled(lambda: fail(Boom, to_pg, conn), watched)
    # The store's own files are the outputs of layers a and b: kept, refused.
    pooled(lambda: fail(FileExistsError, from_pg, conn, overwrite=False), watched)
    faked.setattr(module, "ogr", FakeOgr(opens_to_none=True, log=False))
    pooled(lambda: fail(RuntimeError, from_pg, conn), watched)
    pooled(lambda: fail(RuntimeError, convert, out, overwrite=False), watched)
