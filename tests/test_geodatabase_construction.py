"""Constructing GeoFileDatabase and the file stores, and opening the
geodatabase with _open_gdb."""

from __future__ import annotations

import os
import pathlib
from pathlib import Path

import pytest
from osgeo import ogr

import quillor.vexmora.gdb as gdb
import quillor.vexmora.shp as shp
import quillor.vexmora.tab as tab
from gdal_fakes import FakeOgr
from geodata import LayerSpec, make_gdb

GeoFileDatabase = gdb.GeoFileDatabase

# module, class, store path attribute, drivers looked up in order
STORES = [
    (gdb, GeoFileDatabase, "gdb_path", ["OpenFileGDB"]),
    (tab, tab.TabFileDatabase, "tab_path", ["MapInfo File", "ESRI Shapefile"]),
    (shp, shp.ShapefileDatabase, "shp_path", ["ESRI Shapefile", "MapInfo File"]),
]
STORE_IDS = ["gdb", "tab", "shp"]
DRIVER_MESSAGE = {
    "OpenFileGDB": "GDAL OpenFileGDB driver not available",
    "MapInfo File": "GDAL MapInfo File driver not available",
    "ESRI Shapefile": "GDAL ESRI Shapefile driver not available",
}


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="module")
def small_gdb(tmp_path_factory):
    return make_gdb(tmp_path_factory.mktemp("gdb") / "small.gdb", [LayerSpec("pts", "point", 3),
                                                                   LayerSpec("lines", "line", 2)])


# --- construction ---------------------------------------------------------------


@pytest.mark.parametrize("module, cls, attribute, drivers", STORES, ids=STORE_IDS)
def test_missing_path_in_open_mode(module, cls, attribute, drivers, in_tmp, monkeypatch):
    fake = FakeOgr()
    monkeypatch.setattr(module, "ogr", fake)
    for args in [("x.gdb",), ("x.gdb", "open"), (Path("x.gdb"),)]:
        with pytest.raises(FileNotFoundError) as excinfo:
            cls(*args)
        error = excinfo.value
        assert str(error) == "x.gdb"
        assert error.args == (Path("x.gdb"),) and type(error.args[0]) is type(Path())
        assert error.errno is None and error.filename is None
    assert fake.calls == []  # the drivers are not looked up
    assert os.listdir(in_tmp) == []


@pytest.mark.parametrize("module, cls, attribute, drivers", STORES, ids=STORE_IDS)
@pytest.mark.parametrize("mode", ["create", "Open", "", "append", "open "])
def test_other_modes_skip_the_existence_test_and_create_nothing(module, cls, attribute, drivers, mode, in_tmp):
    store = cls("missing/x.gdb", mode)
    assert getattr(store, attribute) == Path("missing/x.gdb")
    assert not getattr(store, attribute).is_absolute()
    by_keyword = cls(mode=mode, **{attribute: "missing/x.gdb"})
    assert getattr(by_keyword, attribute) == getattr(store, attribute)
    assert os.listdir(in_tmp) == []


@pytest.mark.parametrize("module, cls, attribute, drivers", STORES, ids=STORE_IDS)
def test_existing_directory_or_plain_file_passes_open_mode(module, cls, attribute, drivers, in_tmp):
    (in_tmp / "dir.gdb").mkdir()
    (in_tmp / "plain.txt").write_text("not a dataset")
    for name in ("dir.gdb", "plain.txt"):
        by_text, by_path = cls(name), cls(Path(name))
        assert getattr(by_text, attribute) == getattr(by_path, attribute) == Path(name)
        assert type(getattr(by_text, attribute)) is type(Path())
    assert sorted(os.listdir(in_tmp)) == ["dir.gdb", "plain.txt"]


def test_geodatabase_instance_attributes(small_gdb):
    db = GeoFileDatabase(small_gdb)
    assert list(vars(db)) == ["gdb_path", "_driver"]
    assert db.gdb_path == small_gdb
    assert isinstance(db._driver, ogr.Driver) and db._driver.GetName() == "OpenFileGDB"


@pytest.mark.parametrize("module, cls, attribute, drivers", STORES[1:], ids=STORE_IDS[1:])
def test_file_store_holds_only_its_path(module, cls, attribute, drivers, tmp_path):
    assert vars(cls(tmp_path)) == {attribute: tmp_path}


@pytest.mark.parametrize("module, cls, attribute, drivers", STORES, ids=STORE_IDS)
def test_mode_is_refused_before_path_runs(module, cls, attribute, drivers, monkeypatch, tmp_path):
    made = []
    monkeypatch.setattr(module, "Path", lambda *a: made.append(a) or pathlib.Path(*a))
    for mode in (None, b"open", 1):
        with pytest.raises(TypeError) as excinfo:
            cls(tmp_path, mode)
        assert str(excinfo.value) == (
            f"Argument 'mode' has incorrect type (expected str, got {type(mode).__name__})")
    with pytest.raises(TypeError) as excinfo:
        cls(None, None)  # the mode is tested first
    assert "Argument 'mode'" in str(excinfo.value)
    assert made == []


@pytest.mark.parametrize("module, cls, attribute, drivers", STORES, ids=STORE_IDS)
@pytest.mark.parametrize("bad", [None, 3, b"x.gdb"], ids=["None", "int", "bytes"])
def test_path_argument_fails_with_paths_own_error(module, cls, attribute, drivers, bad, monkeypatch):
    fake = FakeOgr()
    monkeypatch.setattr(module, "ogr", fake)
    with pytest.raises(TypeError) as expected:
        pathlib.Path(bad)
    for mode in ("open", "create"):
        with pytest.raises(TypeError) as excinfo:
            cls(bad, mode)
        assert str(excinfo.value) == str(expected.value)
    assert fake.calls == []


@pytest.mark.parametrize("module, cls, attribute, drivers", STORES, ids=STORE_IDS)
def test_drivers_looked_up_in_order_and_reported_missing(module, cls, attribute, drivers, monkeypatch, tmp_path):
    fake = FakeOgr()
    monkeypatch.setattr(module, "ogr", fake)
    cls(tmp_path)
    assert fake.calls == [("GetDriverByName", name) for name in drivers]  # PostgreSQL is not asked for
    for i, missing in enumerate(drivers):
        fake = FakeOgr(missing={missing})
        monkeypatch.setattr(module, "ogr", fake)
        with pytest.raises(RuntimeError) as excinfo:
            cls(tmp_path)
        assert str(excinfo.value) == DRIVER_MESSAGE[missing]
        assert fake.calls == [("GetDriverByName", name) for name in drivers[: i + 1]]
    # Both twins' drivers missing: the own one is reported.
    monkeypatch.setattr(module, "ogr", FakeOgr(missing=set(DRIVER_MESSAGE)))
    with pytest.raises(RuntimeError) as excinfo:
        cls(tmp_path)
    assert str(excinfo.value) == DRIVER_MESSAGE[drivers[0]]


@pytest.mark.parametrize("module, cls, attribute, drivers", STORES, ids=STORE_IDS)
def test_missing_path_and_driver_order(module, cls, attribute, drivers, monkeypatch, in_tmp):
    monkeypatch.setattr(module, "ogr", FakeOgr(missing=set(DRIVER_MESSAGE)))
    with pytest.raises(FileNotFoundError):
        cls("gone")
    with pytest.raises(RuntimeError) as excinfo:
        cls("gone", mode="create")
    assert str(excinfo.value) == DRIVER_MESSAGE[drivers[0]]


def test_mapinfo_driver_missing_refuses_both_twins_at_their_own_step(monkeypatch, tmp_path):
    seen = {}
    for module, cls in ((tab, tab.TabFileDatabase), (shp, shp.ShapefileDatabase)):
        fake = FakeOgr(missing={"MapInfo File"})
        monkeypatch.setattr(module, "ogr", fake)
        with pytest.raises(RuntimeError, match="^GDAL MapInfo File driver not available$"):
            cls(tmp_path)
        seen[cls.__name__] = [name for _, name in fake.calls]
    assert seen == {"TabFileDatabase": ["MapInfo File"], "ShapefileDatabase": ["ESRI Shapefile", "MapInfo File"]}


def test_failed_construction_sets_only_what_came_before(tmp_path, monkeypatch):
    """Called on an existing object, the constructor's steps show: the path
    is set before the existence test, the driver after it."""
    db = GeoFileDatabase.__new__(GeoFileDatabase)
    with pytest.raises(FileNotFoundError):
        db.__init__(tmp_path / "gone")
    assert vars(db) == {"gdb_path": tmp_path / "gone"}
    db = GeoFileDatabase.__new__(GeoFileDatabase)
    with pytest.raises(TypeError):
        db.__init__(tmp_path, None)
    assert vars(db) == {}


def test_existence_test_asks_the_stored_path_object(tmp_path, monkeypatch):

    class NeverThere(type(Path())):
        def exists(self, **kwargs):
            return False

    monkeypatch.setattr(gdb, "Path", NeverThere)
    with pytest.raises(FileNotFoundError):
        GeoFileDatabase(tmp_path)
    GeoFileDatabase(tmp_path, "create")


# --- _open_gdb -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, update",
    [((), False), ((False,), False), (("",), False), ((0,), False), (([],), False), ((None,), False),
     ((1,), True), ((True,), True), (("no",), True), (([0],), True)],
    ids=["default", "False", "empty-str", "0", "empty-list", "None", "1", "True", "no", "list-of-0"],
)
def test_open_gdb_passes_path_text_and_truth_of_update(args, update, monkeypatch, tmp_path):
    fake = FakeOgr()
    monkeypatch.setattr(gdb, "ogr", fake)
    db = GeoFileDatabase(tmp_path)
    fake.calls.clear()
    ds = db._open_gdb(*args)
    assert fake.calls == [("OpenShared", str(tmp_path), update)]
    assert type(fake.calls[0][1]) is str and type(fake.calls[0][2]) is bool
    assert ds.GetLayerCount() == 2


def test_open_gdb_reads_the_path_afresh_and_uses_the_module_ogr(monkeypatch, tmp_path):
    db = GeoFileDatabase(tmp_path)
    fake = FakeOgr()
    monkeypatch.setattr(gdb, "ogr", fake)
    db.gdb_path = "elsewhere.gdb"
    db._open_gdb()
    db.gdb_path = tmp_path / "third.gdb"
    db._open_gdb(update=True)
    assert fake.calls == [("OpenShared", "elsewhere.gdb", False), ("OpenShared", str(tmp_path / "third.gdb"), True)]


def test_open_gdb_none_from_gdal_is_failed_to_open(monkeypatch, tmp_path):
    db = GeoFileDatabase(tmp_path)
    monkeypatch.setattr(gdb, "ogr", FakeOgr(opens_to_none=True))
    with pytest.raises(RuntimeError) as excinfo:
        db._open_gdb()
    assert str(excinfo.value) == "Failed to open GDB" and type(excinfo.value) is RuntimeError


def test_open_gdb_on_a_real_geodatabase(small_gdb):
    db = GeoFileDatabase(small_gdb)
    ds = db._open_gdb()
    assert [ds.GetLayerByIndex(i).GetName() for i in range(ds.GetLayerCount())] == ["pts", "lines"]
    assert GeoFileDatabase._list_layers(ds) == ["pts", "lines"]
    updatable = db._open_gdb(update=1)
    assert updatable.GetLayerCount() == 2


def test_open_gdb_on_a_missing_geodatabase_raises(in_tmp):
    db = GeoFileDatabase("nothing.gdb", mode="create")
    with pytest.raises(RuntimeError) as excinfo:
        db._open_gdb()
    assert "nothing.gdb" in str(excinfo.value) or str(excinfo.value) == "Failed to open GDB"
    assert os.listdir(in_tmp) == []


def test_open_gdb_truth_test_failure_stops_before_opening(monkeypatch, tmp_path):
    class Refuses:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    fake = FakeOgr()
    monkeypatch.setattr(gdb, "ogr", fake)
    db = GeoFileDatabase(tmp_path)
    fake.calls.clear()
    with pytest.raises(ZeroDivisionError, match="no truth"):
        db._open_gdb(Refuses())
    assert fake.calls == []
