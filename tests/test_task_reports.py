"""What a call tells besides its result: GDAL's warnings as Python warnings
naming their layers, a field the output cannot hold as a warning rather than
a failure, and every failed task named on the failure that is raised."""

from __future__ import annotations

import sys
import threading
import warnings
from pathlib import Path

import pytest
from osgeo import gdal, ogr

import geodata as gd
from gdal_fakes import FakeDataset, FakeGdal, FakeLayer, FakeOgr, schema_of
import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase
from quillor.vexmora.tab import TabFileDatabase

gdal.UseExceptions()

BINARY_REFUSED = "Can't create fields of type Binary on shapefile layers."
MAPINFO_REFUSED = "IMapInfoFile::CreateField() called with unsupported field type"


@pytest.fixture
def threads(monkeypatch):
    for module in (vgdb, vshp):
        monkeypatch.setattr(module, "VEXMORA_THREADS", module.VEXMORA_THREADS)
        module.set_vexmora_threads(3)


def quietly(make):
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        return make()
    finally:
        gdal.PopErrorHandler()


def make_annotated_gdb(path: Path) -> Path:
    """Layers "anno" and "more" with a Binary field (which no Shapefile can
    hold) and a 64-bit value too wide for a .dbf; between them layer "plain"
    with nothing to warn of."""

    def make():
        ds = ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(path))
        for name in ("anno", "plain", "more"):
            layer = ds.CreateLayer(name, srs=gd.srs_wgs84(), geom_type=ogr.wkbPoint)
            if name != "plain":
                layer.CreateField(ogr.FieldDefn("blob", ogr.OFTBinary))
            layer.CreateField(ogr.FieldDefn("big", ogr.OFTInteger64))
            layer.CreateField(ogr.FieldDefn("label", ogr.OFTString))
            for i in range(3):
                feature = ogr.Feature(layer.GetLayerDefn())
                feature.SetField("big", i if name == "plain" else 10**12)
                feature.SetField("label", f"{name} {i}")
                if name != "plain":
                    feature.SetFieldBinaryFromHexString("blob", "00ff10")
                feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} 1)"))
                layer.CreateFeature(feature)

    quietly(make)
    return path


def file_content(path: Path) -> tuple[list[str], list[str]]:
    ds = ogr.Open(str(path))
    layer = ds.GetLayer(0)
    defn = layer.GetLayerDefn()
    fields = [defn.GetFieldDefn(i).GetName() for i in range(defn.GetFieldCount())]
    return fields, sorted(feature.GetField("label") for feature in layer)


def sequential_runner(items, func):
    """A runner of the caller's own: one task after the other, the last item
    first, the last failure raised."""
    failure = None
    for item in reversed(list(items)):
        try:
            func(item)
        except Exception as error:
            failure = error
    if failure is not None:
        raise failure


class OwnRunner(GeoFileDatabase):
    _run_parallel = staticmethod(sequential_runner)


@pytest.mark.parametrize("cls", [GeoFileDatabase, OwnRunner], ids=["package-runner", "own-runner"])
def test_gdal_warnings_arrive_as_python_warnings_naming_their_layer(tmp_path, threads, capfd, cls):
    gdb = make_annotated_gdb(tmp_path / "source.gdb")
    out = tmp_path / "out"
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        cls(gdb).gdb2shape(out)  # the line the warnings point at
        call_line = warned and warned[0].lineno
    # Nothing of GDAL's on the terminal.
    assert capfd.readouterr().err == ""
    assert warned, "GDAL's warnings were lost"
    for warning in warned:
        assert warning.category is RuntimeWarning
        assert (warning.filename, warning.lineno) == (__file__, call_line)
    texts = [str(w.message) for w in warned]
    # In the order of the layers, whichever task ended first; GDAL's order
    # within a task.
    per_layer = len(texts) // 2
    assert [text.split(":")[0] for text in texts] == ["layer 'anno'"] * per_layer + ["layer 'more'"] * per_layer
    for name in ("anno", "more"):
        own = [text.removeprefix(f"layer '{name}': ") for text in texts if text.startswith(f"layer '{name}'")]
        assert own.index(BINARY_REFUSED) < [i for i, text in enumerate(own) if "field big" in text][0], own
    # The Shapefile is written whole but for the field it cannot hold.
    assert file_content(out / "anno.shp") == (["big", "label"], ["anno 0", "anno 1", "anno 2"])
    assert file_content(out / "plain.shp") == (["big", "label"], ["plain 0", "plain 1", "plain 2"])
    assert file_content(out / "more.shp") == (["big", "label"], ["more 0", "more 1", "more 2"])


def test_warnings_of_the_calling_threads_own_work_arrive_too(tmp_path, capfd):
    # A geodatabase whose system catalog has no index file: GDAL warns as the
    # call opens it, then fails on it.
    damaged = tmp_path / "damaged.gdb"
    damaged.mkdir()
    (damaged / "a00000001.gdbtable").write_bytes(b"\x03\x00\x00\x00" + b"garbage " * 16)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError):
            GeoFileDatabase(damaged).gdb2shape(tmp_path / "out")
    assert capfd.readouterr().err == ""
    assert [w.category for w in warned] == [RuntimeWarning]
    assert "a00000001.gdbtablx could not be found" in str(warned[0].message)
    assert warned[0].filename == __file__


def test_warnings_as_errors_raise_after_the_writes_are_done(tmp_path, threads):
    gdb = make_annotated_gdb(tmp_path / "source.gdb")
    out = tmp_path / "out"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^layer 'anno': "):
            GeoFileDatabase(gdb).gdb2shape(out)
    assert file_content(out / "anno.shp")[1] == ["anno 0", "anno 1", "anno 2"]
    assert file_content(out / "plain.shp")[1] == ["plain 0", "plain 1", "plain 2"]


def test_debug_messages_do_not_become_warnings(tmp_path, threads):
    gdb = quietly(lambda: gd.make_gdb(tmp_path / "source.gdb", [gd.LayerSpec("wells", "point", 5)]))
    gdal.SetConfigOption("CPL_DEBUG", "ON")
    try:
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            GeoFileDatabase(gdb).gdb2shape(tmp_path / "out")
    finally:
        gdal.SetConfigOption("CPL_DEBUG", None)
    assert [str(w.message) for w in warned] == []


@pytest.mark.parametrize(
    "export, suffix, refusal",
    [
        (lambda out: ShapefileDatabase(out).pg2shp, ".shp", BINARY_REFUSED),
        (lambda out: TabFileDatabase(out).pg2tab, ".tab", MAPINFO_REFUSED),
    ],
    ids=["pg2shp", "pg2tab"],
)
def test_a_bytea_column_is_left_out_with_a_warning(tmp_path, postgis, pg_schema, threads, capfd, export, suffix,
                                                   refusal):
    postgis.sql(
        f'CREATE TABLE "{pg_schema}".anno (id serial PRIMARY KEY, label text, blob bytea, geom geometry(Point, 4326));'
        f'INSERT INTO "{pg_schema}".anno (label, blob, geom) SELECT \'anno \' || i, \'\\x00ff\'::bytea,'
        f" ST_SetSRID(ST_MakePoint(i, 1), 4326) FROM generate_series(0, 2) AS i;"
        f'CREATE TABLE "{pg_schema}".plain (id serial PRIMARY KEY, label text, geom geometry(Point, 4326));'
        f'INSERT INTO "{pg_schema}".plain (label, geom) SELECT \'plain \' || i,'
        f" ST_SetSRID(ST_MakePoint(i, 1), 4326) FROM generate_series(0, 2) AS i;"
    )
    out = tmp_path / "out"
    out.mkdir()
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        export(out)(postgis.connection, schema=pg_schema)
    assert capfd.readouterr().err == ""
    texts = [str(w.message) for w in warned]
    assert any(text.startswith(f"layer 'anno': {refusal}") for text in texts), texts
    assert all(text.startswith("layer 'anno': ") for text in texts), texts
    fields, labels = file_content(out / f"anno{suffix}")
    assert "blob" not in fields and labels == ["anno 0", "anno 1", "anno 2"]
    assert file_content(out / f"plain{suffix}")[1] == ["plain 0", "plain 1", "plain 2"]


@pytest.mark.parametrize("mode", [None, "update"])
def test_pg2gdbf_issues_no_warning_of_its_own_making(tmp_path, postgis, pg_schema, threads, mode):
    specs = [gd.LayerSpec("roads", "line", 20), gd.LayerSpec("rails", "line", 10), gd.LayerSpec("rivers", "line", 5)]
    source = quietly(lambda: gd.make_gdb(tmp_path / "source.gdb", specs))
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=pg_schema)
    out = tmp_path / "out.gdb"
    if mode is not None:
        quietly(lambda: ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(out)))
    mapping = {"transport": ["roads", "rails"], "water": ["rivers"]}
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        target = GeoFileDatabase(out) if mode is not None else GeoFileDatabase(out, mode="create")
        target.pg2gdbf(postgis.connection, mapping, schema=pg_schema, mode=mode)
    texts = [str(w.message) for w in warned]
    # What GDAL says of the data (a date stored as a date-time) names its
    # layer; nothing is said of options that the package passed in vain.
    assert all(text.split(":")[0] in {"layer 'roads'", "layer 'rails'", "layer 'rivers'"} for text in texts), texts
    assert not [text for text in texts if "option" in text.lower() and "ignored" in text.lower()], texts
    ds = gdal.OpenEx(str(out), gdal.OF_VECTOR)
    root = ds.GetRootGroup()
    assert {name: sorted(root.OpenGroup(name).GetVectorLayerNames()) for name in root.GetGroupNames()} == {
        "transport": ["rails", "roads"],
        "water": ["rivers"],
    }
    del root, ds


# --- every failure told ----------------------------------------------------

SOURCES = ["a", "b", "c", "d", "e"]
BROKEN = ["b", "c", "e"]
REFUSED_LINE = "Attempt to write non-polygon (LINESTRING) geometry to POLYGON type shapefile."


def unreadable_shapefile(path: Path) -> None:
    path.write_bytes(b"not a shapefile" * 8)


def mixed_tab(path: Path) -> None:
    """A TAB layer of a polygon, then a line (MapInfo holds both): a
    Shapefile takes its geometry type from the first and refuses the line,
    which stops the translation."""
    ds = ogr.GetDriverByName("MapInfo File").CreateDataSource(str(path))
    layer = ds.CreateLayer(path.stem, srs=gd.srs_wgs84(), geom_type=ogr.wkbUnknown)
    for wkt in ("POLYGON ((0 0,1 0,1 1,0 0))", "LINESTRING (0 0,1 1)"):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
        layer.CreateFeature(feature)


# How a source breaks, the conversion that meets it, and the note's line for
# it (given the source's path and name): a source that does not open, named
# by its path, and a feature that does not write, named by its layer, for
# which GDAL's message begins with the translation's stop ("Terminating
# translation prematurely after failed ...") and the cause follows.
BREAKAGES = {
    "unreadable": (".shp", unreadable_shapefile, "shp2tab", ".tab",
                   lambda path, name: f"  source {str(path)!r}: RuntimeError: `{path}' not recognized as being in a"
                                      " supported file format."),
    "unwritable": (".tab", mixed_tab, "tab2shp", ".shp",
                   lambda path, name: f"  layer {name!r}: RuntimeError: Unable to write feature 2 from layer {name}."
                                      f" May be caused by: {REFUSED_LINE}"),
}


@pytest.fixture(params=sorted(BREAKAGES))
def sources_some_broken(request, tmp_path):
    """Five sources, three of which GDAL cannot copy: (store, the store's
    class, the conversion, the output suffix, the note's text of one)."""
    suffix, breaking, method, out_suffix, told = BREAKAGES[request.param]
    store = tmp_path / "store"
    store.mkdir()
    for name in SOURCES:
        path = store / f"{name}{suffix}"
        if name in BROKEN:
            quietly(lambda: breaking(path))
        else:
            quietly(lambda: gd.make_file_dataset(path, gd.LayerSpec(name, "point", 4)))
    cls = ShapefileDatabase if suffix == ".shp" else TabFileDatabase
    return store, suffix, cls, method, out_suffix, told


@pytest.fixture
def shapefiles_some_broken(tmp_path):
    """Five Shapefiles, three of which GDAL cannot open."""
    store = tmp_path / "store"
    store.mkdir()
    for name in SOURCES:
        quietly(lambda: gd.make_file_dataset(store / f"{name}.shp", gd.LayerSpec(name, "point", 4)))
        if name in BROKEN:
            unreadable_shapefile(store / f"{name}.shp")
    return store


def recording(cls, runner):
    """cls with `runner` as its runner, and every task's failure kept by item."""
    failures = {}

    class Recording(cls):
        @staticmethod
        def _run_parallel(items, func):
            def task(item):
                try:
                    func(item)
                except Exception as error:
                    failures[Path(item).stem] = error
                    raise

            return runner(items, task)

    return Recording, failures


@pytest.mark.parametrize("runner", ["package-runner", "own-runner"])
def test_every_failed_task_is_told_on_the_failure_raised(tmp_path, sources_some_broken, threads, runner):
    store, suffix, store_cls, method, out_suffix, told = sources_some_broken
    run = store_cls._run_parallel if runner == "package-runner" else sequential_runner
    cls, failures = recording(store_cls, run)
    out = tmp_path / "out"
    with pytest.raises(RuntimeError) as info:
        getattr(cls(store), method)(out)
    raised = info.value
    assert sorted(failures) == BROKEN
    # The failure raised is one task's own, whole.
    (first,) = [name for name, error in failures.items() if error is raised]
    notes = [note for note in raised.__notes__ if note.startswith("Other tasks")]
    assert len(notes) == 1, raised.__notes__
    lines = notes[0].split("\n")
    others = [name for name in BROKEN if name != first]
    assert lines[0] == "Other tasks failed as well:"
    # One line for each, in the order of the sources, with its cause.
    assert lines[1:] == [told(store / (name + suffix), name) for name in others]
    # The other sources arrived.
    assert {"a", "d"} <= {p.stem for p in out.glob(f"*{out_suffix}")}


def test_a_single_failure_carries_no_note(tmp_path, shapefiles_some_broken, threads):
    out = tmp_path / "out"
    with pytest.raises(RuntimeError) as info:
        ShapefileDatabase(shapefiles_some_broken).shp2tab(out, tables=["a", "b", "d"])
    assert not hasattr(info.value, "__notes__")


# --- the handlers go where the translation goes ----------------------------

CONNECTION = {"host": "h", "dbname": "d", "user": "u", "password": "p"}


class StandInSrs:
    def __init__(self, name):
        self.name = name

    def ExportToWkt(self):
        return f'LOCAL_CS["{self.name}"]'


class LayerWithSrs(FakeLayer):
    """A layer with a coordinate system of its own, which its task registers."""

    def GetSpatialRef(self):
        return StandInSrs(self.name)


class StandInDatabase(FakeDataset):
    """A database connection whose registration of a coordinate system says
    something, as GDAL's driver does when the insert fails."""

    def __init__(self, gdal_stand_in):
        super().__init__(())
        self.gdal = gdal_stand_in

    def CreateLayer(self, name, srs, geom_type, options):
        self.gdal.Error(3, 1, "registration noise")


class StandInOgr(FakeOgr):
    """Every source's layer has a coordinate system, so that each import
    task registers it through the registry's connection."""

    def __init__(self):
        super().__init__(log=False)

    def Open(self, path, update=0):
        dataset = FakeDataset((), schema_of(path))
        dataset.layers = [LayerWithSrs(Path(path).stem if not str(path).startswith("PG:") else "t")]
        return dataset


class CountingGdal(FakeGdal):
    """Counts pushes and pops over every thread; `refuse_pops` makes every
    pop fail (after it has popped)."""

    def __init__(self, reports=(), refuse_pops=False, fail=None):
        super().__init__(log=False, reports=reports, fail=fail)
        self.refuse_pops = refuse_pops
        self.balance = 0
        self.pushed = 0
        self._count = threading.Lock()

    def PushErrorHandler(self, handler):
        super().PushErrorHandler(handler)
        with self._count:
            self.balance += 1
            self.pushed += 1

    def PopErrorHandler(self):
        super().PopErrorHandler()
        with self._count:
            self.balance -= 1
        if self.refuse_pops:
            raise LookupError("pop refused")

    def OpenEx(self, path, flags=0, allowed_drivers=None, open_options=None):
        return StandInDatabase(self)


@pytest.fixture
def stand_in_store(tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    for name in ("a", "b"):
        (store / f"{name}.shp").write_bytes(b"")
    return store


@pytest.mark.parametrize(
    "reported, expect_warnings, expect_error",
    [
        ((2, 1, "stand-in warning"), ["layer 'a': stand-in warning", "layer 'b': stand-in warning"], None),
        ((3, 1, "stand-in failure"), [], "stand-in failure"),
    ],
    ids=["warning", "failure"],
)
def test_a_stand_in_bound_as_gdal_gets_the_handlers(monkeypatch, stand_in_store, reported, expect_warnings,
                                                     expect_error):
    # The task's warnings, the translation's reported errors and the
    # registry's quiet scope are pushed on the module's `gdal`: what the
    # stand-in's translate reports reaches them, and the registry's noise
    # reaches no one.
    stand_in = CountingGdal(reports=[reported])
    monkeypatch.setattr(vshp, "gdal", stand_in)
    monkeypatch.setattr(vshp, "ogr", StandInOgr())
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        if expect_error is None:
            ShapefileDatabase(stand_in_store).shp2pg(CONNECTION)
        else:
            with pytest.raises(RuntimeError) as info:
                ShapefileDatabase(stand_in_store).shp2pg(CONNECTION)
            assert info.value.args == (expect_error,)
    assert sorted(str(w.message) for w in warned) == expect_warnings
    assert stand_in.unhandled == []
    # Per task: its warnings, the registry's quiet, the translation's; and
    # the calling thread's own.
    assert stand_in.pushed == 2 * 3 + 1
    assert stand_in.balance == 0


def test_a_pop_that_fails_leaves_the_error_being_raised(monkeypatch, stand_in_store):
    class Boom(Exception):
        pass

    stand_in = CountingGdal(refuse_pops=True, fail=Boom)
    monkeypatch.setattr(vshp, "gdal", stand_in)
    monkeypatch.setattr(vshp, "ogr", StandInOgr())
    ignored = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: ignored.append(report))
    with pytest.raises(Boom) as info:
        ShapefileDatabase(stand_in_store).shp2pg(CONNECTION)
    assert info.value.args == ("translate failed",)
    assert stand_in.balance == 0
    assert len(ignored) == stand_in.pushed
    assert {type(report.exc_value) for report in ignored} == {LookupError}
    assert all("popping a GDAL error handler" in report.err_msg for report in ignored)
