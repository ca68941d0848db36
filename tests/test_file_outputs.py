"""What every method that writes files does with its outputs.

One table of the methods that write files (`WRITERS`): each is run from a
store holding the layers `roads` (80 features) and `wells`, into an output
directory. Without overwriting, an existing output is left as it was and
its task fails; every output is read back and counted against its source,
and a loss fails the task, naming what was lost and, where it is known, why.
"""

from __future__ import annotations

import errno
import json
import traceback
from dataclasses import dataclass
from pathlib import Path

import pytest
from osgeo import gdal, ogr

import geodata as gd
from geodata import LayerSpec
from quillor.vexmora import gdb as vgdb
from quillor.vexmora import shp as vshp
from quillor.vexmora import tab as vtab

gdal.UseExceptions()

ROADS = LayerSpec("roads", "line", 80)
WELLS = LayerSpec("wells", "point", 5)

TAB_WRITTEN = (".tab", ".dat", ".map", ".id")
SHP_WRITTEN = (".shp", ".shx", ".dbf", ".prj", ".cpg")


@dataclass(frozen=True)
class Writer:
    source: str  # "gdb", "tab", "shp" or "pg"
    module: object
    cls: str
    method: str
    suffix: str  # of the outputs
    written: tuple[str, ...]  # the files GDAL's writer makes for one output
    takes_overwrite: bool

    def run(self, tmp_path: Path, postgis, schema: str | None, out: Path, **kwargs):
        """The method, from a store holding ROADS and WELLS, into `out`."""
        store_cls = getattr(self.module, self.cls)
        if self.source == "pg":
            return getattr(store_cls(out, "create"), self.method)(postgis.connection, schema=schema, **kwargs)
        if self.source == "gdb":
            store = store_cls(gd.make_gdb(tmp_path / "in.gdb", [ROADS, WELLS]))
        else:
            for spec in (ROADS, WELLS):
                gd.make_file_dataset(tmp_path / "in" / f"{spec.name}.{self.source}", spec)
            store = store_cls(tmp_path / "in")
        return getattr(store, self.method)(out, **kwargs)


WRITERS = {
    "gdb2shape": Writer("gdb", vgdb, "GeoFileDatabase", "gdb2shape", ".shp", SHP_WRITTEN, False),
    "tab2shp": Writer("tab", vtab, "TabFileDatabase", "tab2shp", ".shp", SHP_WRITTEN, True),
    "shp2tab": Writer("shp", vshp, "ShapefileDatabase", "shp2tab", ".tab", TAB_WRITTEN, True),
    "pg2tab": Writer("pg", vtab, "TabFileDatabase", "pg2tab", ".tab", TAB_WRITTEN, True),
    "pg2shp": Writer("pg", vshp, "ShapefileDatabase", "pg2shp", ".shp", SHP_WRITTEN, True),
}
WITH_OVERWRITE = [name for name, w in WRITERS.items() if w.takes_overwrite]


@pytest.fixture
def source_schema(request, tmp_path):
    """For a writer from PostgreSQL: a schema holding ROADS and WELLS."""
    writer = WRITERS[request.node.callspec.params["name"]]
    if writer.source != "pg":
        return None
    postgis = request.getfixturevalue("postgis")
    schema = request.getfixturevalue("pg_schema")
    for spec in (ROADS, WELLS):
        src = ogr.Open(str(gd.make_file_dataset(tmp_path / "setup" / f"{spec.name}.shp", spec)))
        options = gdal.VectorTranslateOptions(format="PostgreSQL", layerCreationOptions=[f"SCHEMA={schema}"])
        gdal.VectorTranslate(postgis.gdal_dsn(), src, options=options)
        src = None
    return postgis, schema


def run(writer: Writer, tmp_path, source_schema, out, **kwargs):
    postgis, schema = source_schema if source_schema else (None, None)
    return writer.run(tmp_path, postgis, schema, out, **kwargs)


def files_of(directory: Path, stem: str) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in directory.iterdir() if p.name.lower().startswith(stem + ".")}


def worker_frames(exc: BaseException) -> list[str]:
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


# --- without overwriting, an existing output is left as it was ------------------------------

# What lies in the output directory beforehand: a whole dataset of the output
# format, one file that its writer would make, or, for the MapInfo writer,
# which takes a file whose name differs only in case for its own, the main
# file in upper case. Each is named by the refusal.
EXISTING = {
    "a dataset": lambda w: f"roads{w.suffix}",
    "a sidecar alone": lambda w: f"roads{w.written[2]}",
    "the main file in upper case": lambda w: "roads.TAB",
}


def put_existing(out: Path, writer: Writer, existing: str) -> str:
    """The case `existing` set up in `out`; the name of the file in the way."""
    name = EXISTING[existing](writer)
    if existing == "a dataset":
        gd.make_file_dataset(out / name, LayerSpec("roads", "point", 2))
    else:
        (out / name).write_bytes(b"earlier")
    return name


# The upper-case case holds for MapInfo outputs only: the Shapefile writer
# makes roads.shp beside ROADS.SHP.
WITHOUT_OVERWRITE_CASES = [
    (name, existing)
    for name in WITH_OVERWRITE
    for existing in EXISTING
    if existing != "the main file in upper case" or WRITERS[name].suffix == ".tab"
]


@pytest.mark.parametrize("name, existing", WITHOUT_OVERWRITE_CASES)
def test_without_overwrite_an_existing_output_is_left_as_it_was(tmp_path, source_schema, name, existing):
    writer = WRITERS[name]
    out = tmp_path / "out"
    out.mkdir()
    found = put_existing(out, writer, existing)
    before = files_of(out, "roads")

    with pytest.raises(FileExistsError) as info:
        run(writer, tmp_path, source_schema, out, overwrite=False)

    assert info.value.errno == errno.EEXIST
    assert info.value.filename == str(out / found)
    assert str(info.value) == (f"[Errno 17] Output file exists and overwrite is False; it is left as it is: "
                               f"'{out / found}'")
    assert f"{writer.cls}.{writer.method}.<locals>.worker" in worker_frames(info.value)
    assert files_of(out, "roads") == before  # byte for byte, nothing added
    gd.assert_same_features(WELLS, gd.read_layer(out / f"wells{writer.suffix}"))  # the other layer is written


@pytest.mark.parametrize("name", WRITERS)
def test_an_existing_output_is_replaced_where_overwriting(tmp_path, source_schema, name):
    # With overwrite=True, and from gdb2shape, which has no choice: GDAL's
    # Shapefile writer replaces a dataset of the name. The index that
    # another tool kept beside the earlier dataset goes with it: the new
    # dataset would be read through it.
    writer = WRITERS[name]
    out = tmp_path / "out"
    out.mkdir()
    put_existing(out, writer, "a dataset")
    (out / "roads.qix").write_bytes(b"an index of the earlier dataset")
    kwargs = {"overwrite": True} if writer.takes_overwrite else {}

    run(writer, tmp_path, source_schema, out, **kwargs)

    gd.assert_same_features(ROADS, gd.read_layer(out / f"roads{writer.suffix}"))
    assert set(files_of(out, "roads")) <= {f"roads{s}" for s in writer.written}
    assert others_than_files(out) == []


# --- every output is read back and counted against its source --------------------------------


class HidingLastFeature:
    """The real `ogr`, but an output that is opened again (a path into `out`,
    of the stem `stem` if given) shows one feature fewer than it holds, as an
    output that a writer cut short without a word would."""

    def __init__(self, out: Path, stem: str | None = None):
        self.out = str(out)
        self.stem = stem

    def Open(self, path, *args):
        ds = ogr.Open(path, *args)
        hidden = str(path).startswith(self.out) and (self.stem is None or Path(path).stem == self.stem)
        return _Fewer(ds) if ds is not None and hidden else ds

    def __getattr__(self, name):
        return getattr(ogr, name)


class _Fewer:
    def __init__(self, ds):
        self.ds = ds

    def GetLayerByIndex(self, i):
        return _FewerLayer(self.ds.GetLayerByIndex(i), self.ds)

    def __getattr__(self, name):
        return getattr(self.ds, name)


class _FewerLayer:
    def __init__(self, layer, ds):
        self.layer, self.ds = layer, ds  # the dataset held: a layer does not keep it alive

    def GetFeatureCount(self, *args):
        return self.layer.GetFeatureCount(*args) - 1

    def __getattr__(self, name):
        return getattr(self.layer, name)


@pytest.mark.parametrize("name", WRITERS)
def test_an_output_short_of_its_source_fails_its_task(tmp_path, monkeypatch, source_schema, name):
    writer = WRITERS[name]
    out = tmp_path / "out"
    monkeypatch.setattr(writer.module, "ogr", HidingLastFeature(out))

    with pytest.raises(RuntimeError) as info:
        run(writer, tmp_path, source_schema, out)

    shown = {"roads": ROADS.count - 1, "wells": WELLS.count - 1}
    first = str(info.value)
    assert first in {f"Output {out / n}{writer.suffix} was not written completely: {k} of {k + 1} features read back"
                     for n, k in shown.items()}
    assert "Other tasks failed as well" in "\n".join(getattr(info.value, "__notes__", []))
    assert f"{writer.cls}.{writer.method}.<locals>.worker" in worker_frames(info.value)
    # An incomplete output is not left where a reader would take it for one.
    assert [p.name for p in out.iterdir()] == []


# --- a failed task leaves the output directory as it was ------------------------------------


class InterruptedTranslation:
    """The real `gdal`, but a translation into an output of the stem `stem`
    runs whole and then raises KeyboardInterrupt, as a stop would."""

    def __init__(self, stem: str):
        self.stem = stem

    def VectorTranslate(self, destination, *args, **kwargs):
        result = gdal.VectorTranslate(destination, *args, **kwargs)
        if Path(destination).stem == self.stem:
            raise KeyboardInterrupt
        return result

    def __getattr__(self, name):
        return getattr(gdal, name)


# How the task of `roads` fails, after its translation wrote the dataset:
# (the stand-in put in place, the exception the call raises).
FAILURES = {
    "its output reads back short": (lambda w, out: ("ogr", HidingLastFeature(out, "roads")), RuntimeError),
    "a stop ends its translation": (lambda w, out: ("gdal", InterruptedTranslation("roads")), KeyboardInterrupt),
}


def others_than_files(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if not p.is_file())


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("existing", [True, False])
@pytest.mark.parametrize("name", WRITERS)
def test_a_failed_task_leaves_the_earlier_dataset_byte_for_byte(tmp_path, monkeypatch, source_schema, name, existing,
                                                               failure):
    # With overwriting (and gdb2shape's replacement): the earlier dataset,
    # and the index file of another tool beside it, which a replacement
    # would have taken away, are there as they were; a dataset that the task
    # made is gone; nothing temporary is left.
    writer = WRITERS[name]
    out = tmp_path / "out"
    out.mkdir()
    if existing:
        put_existing(out, writer, "a dataset")
        (out / "roads.qix").write_bytes(b"an index of the earlier dataset")
    before = files_of(out, "roads")
    make_stand_in, raised = FAILURES[failure]
    run_with = make_stand_in(writer, out)
    monkeypatch.setattr(writer.module, *run_with)

    with pytest.raises(raised):
        run(writer, tmp_path, source_schema, out)

    assert files_of(out, "roads") == before
    assert others_than_files(out) == []
    if raised is not KeyboardInterrupt:  # a stop may end the other tasks too
        gd.assert_same_features(WELLS, gd.read_layer(out / f"wells{writer.suffix}"))


def make_lines_with_empties(postgis, schema: str) -> None:
    """`lines`: 50 multilinestrings, every tenth EMPTY (ids 3, 13, 23, ...);
    `wells`, 5 points, beside it."""
    postgis.sql(f"""
        CREATE TABLE "{schema}".lines (id integer PRIMARY KEY, geom geometry(MultiLineString, 4326));
        INSERT INTO "{schema}".lines
        SELECT i, CASE WHEN i % 10 = 3 THEN 'SRID=4326;MULTILINESTRING EMPTY'::geometry
                       ELSE ST_Multi(ST_MakeLine(ST_MakePoint(i, 0), ST_MakePoint(i + 1, 1)))::geometry(MultiLineString, 4326)
                  END
        FROM generate_series(1, 50) AS i;
        CREATE TABLE "{schema}".wells (id integer PRIMARY KEY, geom geometry(Point, 4326));
        INSERT INTO "{schema}".wells SELECT i, ST_SetSRID(ST_MakePoint(i, i), 4326) FROM generate_series(1, 5) AS i;
    """)


LOSS_INTO_TAB = ("Output {out}/lines.tab was not written completely: 2 of 50 features read back; GDAL's MapInfo File "
                 "writer leaves out empty geometries without a word, and 5 of the source's features have one")


@pytest.mark.parametrize("overwrite", [True, False])
def test_empty_geometries_lost_into_tab_fail_the_task_and_name_the_cause(tmp_path, postgis, pg_schema, overwrite):
    make_lines_with_empties(postgis, pg_schema)
    out = tmp_path / "out"

    with pytest.raises(RuntimeError) as info:
        vtab.TabFileDatabase(out, "create").pg2tab(postgis.connection, schema=pg_schema, overwrite=overwrite)

    assert str(info.value) == LOSS_INTO_TAB.format(out=out)
    assert sorted(p.name for p in out.iterdir()) == sorted(f"wells{s}" for s in TAB_WRITTEN)
    assert len(gd.read_layer(out / "wells.tab")) == 5


def test_empty_geometries_lost_over_an_existing_tab_leave_it_byte_for_byte(tmp_path, postgis, pg_schema):
    make_lines_with_empties(postgis, pg_schema)
    out = tmp_path / "out"
    gd.make_file_dataset(out / "lines.tab", LayerSpec("lines", "line", 3))
    before = files_of(out, "lines")

    with pytest.raises(RuntimeError, match="was not written completely"):
        vtab.TabFileDatabase(out).pg2tab(postgis.connection, schema=pg_schema)

    assert files_of(out, "lines") == before
    assert others_than_files(out) == []
    assert len(gd.read_layer(out / "wells.tab")) == 5


def make_values_too_wide_for_mapinfo(directory: Path) -> None:
    """`vals`: a Shapefile whose real field (width 24, 15 decimals) holds
    -1000 in its third feature, which GDAL's MapInfo writer cannot format in
    the 20.15 field it makes; `wells` beside it."""
    ds = ogr.GetDriverByName("ESRI Shapefile").CreateDataSource(str(directory / "vals.shp"))
    layer = ds.CreateLayer("vals", gd.srs_wgs84(), ogr.wkbPoint)
    field = ogr.FieldDefn("v", ogr.OFTReal)
    field.SetWidth(24)
    field.SetPrecision(15)
    layer.CreateField(field)
    for i, value in enumerate([1.5, 2.5, -1000.0, 3.0]):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("v", value)
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} {i})"))
        layer.CreateFeature(feature)
    ds = None
    gd.make_file_dataset(directory / "wells.shp", WELLS)


@pytest.mark.parametrize("existing", [True, False])
def test_a_value_the_mapinfo_writer_refuses_leaves_the_directory_as_it_was(tmp_path, existing):
    sources = tmp_path / "in"
    sources.mkdir()
    make_values_too_wide_for_mapinfo(sources)
    out = tmp_path / "out"
    out.mkdir()
    if existing:
        gd.make_file_dataset(out / "vals.tab", LayerSpec("vals", "point", 2))
    before = files_of(out, "vals")

    with pytest.raises(RuntimeError) as info:
        vshp.ShapefileDatabase(sources).shp2tab(out)

    assert "Cannot format -1000 as a 20.15 field" in str(info.value)
    assert files_of(out, "vals") == before
    assert others_than_files(out) == []
    gd.assert_same_features(WELLS, gd.read_layer(out / "wells.tab"))


def test_empty_geometries_into_shapefiles_are_kept(tmp_path, postgis, pg_schema):
    # The Shapefile writer keeps them (as shapes without geometry): no loss.
    make_lines_with_empties(postgis, pg_schema)
    out = tmp_path / "out"
    vshp.ShapefileDatabase(out, "create").pg2shp(postgis.connection, schema=pg_schema)
    ds = ogr.Open(str(out / "lines.shp"))
    assert ds.GetLayerByIndex(0).GetFeatureCount() == 50


def test_empty_geometries_lost_from_a_file_source_name_the_cause(tmp_path):
    # A one-file store is its only source whatever its format: GeoJSON with
    # empty geometries, converted to TAB.
    source = tmp_path / "lines.json"
    features = [{"type": "Feature", "properties": {"id": i},
                 "geometry": {"type": "MultiLineString", "coordinates": [] if i % 10 == 3 else [[[i, 0], [i + 1, 1]]]}}
                for i in range(1, 51)]
    source.write_text(json.dumps({"type": "FeatureCollection", "name": "lines", "features": features}))
    out = tmp_path / "out"

    with pytest.raises(RuntimeError) as info:
        vshp.ShapefileDatabase(source).shp2tab(out)

    assert str(info.value) == LOSS_INTO_TAB.format(out=out)
    assert list(out.iterdir()) == []
