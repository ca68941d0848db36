"""Layer names that begin with "-", which GDAL's option parser would read as
switches ("-append", "-overwrite", ...).

GDAL has no way to quote such a name in its `layers` option. A source file
whose only layer bears it is copied whole, without naming the layer; a layer
picked by name out of a database or geodatabase is refused in its task with
ValueError before anything is written, while the other layers are copied.
"""

from __future__ import annotations

import pytest
from osgeo import gdal, ogr

import geodata as gd
from quillor.vexmora.gdb import GeoFileDatabase
from test_file_stores import TWINS, dataset, load_pg, names, pg_tables, worker_frames

gdal.UseExceptions()

ROADS = gd.LayerSpec("roads", "line", 6)
DASHED = gd.LayerSpec("-append", "point", 4)


@pytest.fixture(params=TWINS, ids=lambda t: t.cls)
def twin(request):
    return request.param


@pytest.fixture
def schema_with_dashed_table(tmp_path, postgis, pg_schema):
    """`roads` and `-append` in a fresh schema."""
    load_pg(postgis, pg_schema, tmp_path / "setup", [ROADS])
    postgis.sql(f'CREATE TABLE "{pg_schema}"."-append" AS SELECT * FROM "{pg_schema}".roads LIMIT 4')
    return pg_schema


def assert_refused_in_task(info, worker: str) -> None:
    assert "'-append'" in str(info.value)
    assert worker in worker_frames(info.value)


# ------------------------------------------------ file sources, copied whole


def make_dashed_source(directory, suffix):
    spec = gd.LayerSpec("-roads", "line", 5)
    return spec, gd.make_file_dataset(directory / f"-roads{suffix}", spec)


def test_convert_copies_a_source_whose_layer_begins_with_a_dash(twin, tmp_path):
    spec, _ = make_dashed_source(tmp_path / "in", twin.suffix)
    getattr(twin.store(tmp_path / "in"), twin.convert)(tmp_path / "out")
    assert names(tmp_path / "out") == dataset("-roads", twin.other_files)
    gd.assert_same_features(spec, gd.read_layer(tmp_path / "out" / f"-roads{twin.other_suffix}"))


def test_import_copies_a_source_whose_layer_begins_with_a_dash(twin, tmp_path, postgis, pg_schema):
    spec, _ = make_dashed_source(tmp_path / "in", twin.suffix)
    getattr(twin.store(tmp_path / "in"), twin.to_pg)(postgis.connection, schema=pg_schema)
    # GDAL's PostgreSQL driver launders "-" to "_" in table names.
    assert pg_tables(postgis, pg_schema) == ["_roads"]
    gd.assert_same_features(spec, gd.read_layer(postgis.gdal_dsn(pg_schema), "_roads"))


def test_a_multi_layer_source_whose_first_layer_begins_with_a_dash_is_refused(twin, tmp_path, postgis, pg_schema):
    # Copied whole, such a source would bring its second layer along. (An
    # SQLite file: GeoPackage refuses such a layer name.)
    path = tmp_path / f"two{twin.suffix}"
    ds = ogr.GetDriverByName("SQLite").CreateDataSource(str(path))
    for spec in (DASHED, ROADS):
        layer = ds.CreateLayer(spec.name, gd.srs_wgs84(), ogr.wkbPoint, options=["LAUNDER=NO"])
        gd.fill_layer(layer, gd.LayerSpec(spec.name, "point", 2))
    ds = None
    store = twin.store(path)
    with pytest.raises(ValueError) as info:
        getattr(store, twin.convert)(tmp_path / "out")
    assert_refused_in_task(info, twin.worker(twin.convert))
    assert names(tmp_path / "out") == []
    with pytest.raises(ValueError) as info:
        getattr(store, twin.to_pg)(postgis.connection, schema=pg_schema)
    assert_refused_in_task(info, twin.worker(twin.to_pg))
    assert pg_tables(postgis, pg_schema) == []


# ------------------------------------------------ layers picked by name


@pytest.mark.parametrize("overwrite", [True, False])
def test_export_refuses_a_dashed_table_and_writes_the_others(twin, tmp_path, postgis, schema_with_dashed_table, overwrite):
    out = tmp_path / "out"
    out.mkdir()
    # An earlier file of the refused stem stays: its task writes and removes nothing.
    (out / "-append.txt").write_text("earlier")
    export = getattr(twin.store(out), twin.from_pg)
    for run in range(2):  # a second run neither doubles nor damages anything
        with pytest.raises((ValueError, FileExistsError)) as info:
            export(postgis.connection, schema=schema_with_dashed_table, overwrite=overwrite)
        # Without overwriting, the second run also refuses roads, written by the first.
        message = "\n".join([str(info.value)] + getattr(info.value, "__notes__", []))
        assert ("FileExistsError" in message or info.type is FileExistsError) == (run == 1 and not overwrite)
        assert "'-append'" in message
        assert twin.worker(twin.from_pg) in worker_frames(info.value)
        assert names(out) == sorted(["-append.txt"] + dataset("roads", twin.files))
        gd.assert_same_features(ROADS, gd.read_layer(out / f"roads{twin.suffix}"))


def gdb_of_dashed_listing(tmp_path, monkeypatch):
    """A geodatabase holding roads, whose listing also names "-append":
    OpenFileGDB launders such names when it creates layers, so only the
    listing can offer one."""
    gdb = GeoFileDatabase(gd.make_gdb(tmp_path / "src.gdb", [ROADS]))
    monkeypatch.setattr(gdb, "_list_layers", lambda ds, tables: ["-append", "roads"], raising=False)
    return gdb


def test_gdb2shape_refuses_a_dashed_layer(tmp_path, monkeypatch):
    gdb = gdb_of_dashed_listing(tmp_path, monkeypatch)
    with pytest.raises(ValueError) as info:
        gdb.gdb2shape(tmp_path / "out")
    assert_refused_in_task(info, "GeoFileDatabase.gdb2shape.<locals>.worker")
    assert names(tmp_path / "out") == dataset("roads", (".dbf", ".prj", ".shp", ".shx"))


def test_gdb2pg_refuses_a_dashed_layer(tmp_path, monkeypatch, postgis, pg_schema):
    gdb = gdb_of_dashed_listing(tmp_path, monkeypatch)
    with pytest.raises(ValueError) as info:
        gdb.gdb2pg(postgis.connection, schema=pg_schema)
    assert_refused_in_task(info, "GeoFileDatabase.gdb2pg.<locals>.worker")
    assert pg_tables(postgis, pg_schema) == ["roads"]


@pytest.mark.parametrize("method", ["pg2gdb", "pg2gdbf"])
def test_gdb_writes_refuse_a_dashed_table(tmp_path, postgis, schema_with_dashed_table, method):
    target = GeoFileDatabase(tmp_path / "out.gdb", "create")
    # Read as the switch, "-append" would append every table of the schema.
    if method == "pg2gdb":
        call = lambda: target.pg2gdb(postgis.connection, schema=schema_with_dashed_table)
    else:
        call = lambda: target.pg2gdbf(postgis.connection, {"fd": ["-append", "roads"]}, schema=schema_with_dashed_table)
    with pytest.raises(ValueError) as info:
        call()
    assert_refused_in_task(info, f"GeoFileDatabase.{method}.<locals>.worker")
    assert gd.layer_names(tmp_path / "out.gdb") == ["roads"]
    gd.assert_same_features(ROADS, gd.read_layer(tmp_path / "out.gdb", "roads"))


def test_import_refuses_a_schema_that_begins_with_a_dash(twin, tmp_path, postgis):
    # The target is named "<schema>.<layer>" to GDAL, an option's value that
    # GDAL's parser would take for a switch.
    gd.make_file_dataset(tmp_path / "in" / f"roads{twin.suffix}", ROADS)
    postgis.sql('CREATE SCHEMA "-odd"')  # a schema that does not exist is refused before any task
    try:
        with pytest.raises(ValueError, match="'-odd'") as info:
            getattr(twin.store(tmp_path / "in"), twin.to_pg)(postgis.connection, schema="-odd")
    finally:
        postgis.sql('DROP SCHEMA "-odd" CASCADE')
    assert twin.worker(twin.to_pg) in worker_frames(info.value)
