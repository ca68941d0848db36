"""Writing File Geodatabases from PostGIS: pg2gdb and pg2gdbf."""

from __future__ import annotations

import shutil
import threading

import pytest
from osgeo import gdal

import geodata as gd
from staging_knobs import stage_on_disk
import quillor.vexmora.gdb as vgdb
from quillor.vexmora.gdb import GeoFileDatabase

SPECS = [
    gd.LayerSpec("roads", "line", 120),
    gd.LayerSpec("rails", "line", 40),
    gd.LayerSpec("rivers", "line", 60),
    gd.LayerSpec("poi", "point", 200),
    gd.LayerSpec("parcels", "polygon", 80),
]
BY_NAME = {spec.name: spec for spec in SPECS}


@pytest.fixture
def threads():
    saved = vgdb.VEXMORA_THREADS
    vgdb.set_vexmora_threads(4)
    yield
    vgdb.VEXMORA_THREADS = saved


@pytest.fixture
def loaded(tmp_path, postgis, pg_schema, threads):
    """SPECS loaded into a fresh schema; yields (connection mapping, schema)."""
    source = gd.make_gdb(tmp_path / "source.gdb", SPECS)
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=pg_schema)
    return postgis.connection, pg_schema


def feature_datasets(path):
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    root = ds.GetRootGroup()
    return {name: sorted(root.OpenGroup(name).GetVectorLayerNames()) for name in root.GetGroupNames() or []}


def test_pg2gdb_round_trip_keeps_every_layer_whole(tmp_path, loaded):
    conn, schema = loaded
    out = tmp_path / "out.gdb"
    GeoFileDatabase(out, mode="create").pg2gdb(conn, schema=schema)
    layers = gd.read_dataset(out)
    assert sorted(layers) == sorted(BY_NAME)
    for name, rows in layers.items():
        gd.assert_same_features(BY_NAME[name], rows)
        assert gd.geometry_type_name(out, name).startswith("Multi")


def test_parallel_writes_into_one_geodatabase_lose_nothing(tmp_path, postgis, pg_schema):
    # Many layers from many threads into one new geodatabase, repeated: GDAL
    # loses layers silently when such writes overlap.
    specs = [gd.LayerSpec(f"layer_{i:02d}", ("point", "line", "polygon")[i % 3], 300) for i in range(16)]
    GeoFileDatabase(gd.make_gdb(tmp_path / "many.gdb", specs)).gdb2pg(postgis.connection, schema=pg_schema)
    saved = vgdb.VEXMORA_THREADS
    vgdb.set_vexmora_threads(8)
    try:
        for trial in range(3):
            out = tmp_path / f"trial{trial}.gdb"
            GeoFileDatabase(out, mode="create").pg2gdb(postgis.connection, schema=pg_schema)
            layers = gd.read_dataset(out)
            assert sorted(layers) == [spec.name for spec in specs], f"trial {trial}"
            for spec in specs:
                assert len(layers[spec.name]) == spec.count, (trial, spec.name)
    finally:
        vgdb.VEXMORA_THREADS = saved


def test_two_calls_on_one_path_from_two_threads(tmp_path, loaded):
    conn, schema = loaded
    out = tmp_path / "shared.gdb"
    GeoFileDatabase(out, mode="create").pg2gdb(conn, schema=schema, tables=["poi"])
    errors = []

    def export(tables):
        try:
            GeoFileDatabase(out).pg2gdb(conn, schema=schema, tables=tables, mode="update")
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    workers = [
        threading.Thread(target=export, args=(["roads", "rails"],)),
        threading.Thread(target=export, args=(["rivers", "parcels"],)),
    ]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert errors == []
    layers = gd.read_dataset(out)
    assert sorted(layers) == sorted(BY_NAME)
    for name, rows in layers.items():
        gd.assert_same_features(BY_NAME[name], rows)


def test_default_mode_replaces_an_existing_geodatabase(tmp_path, loaded):
    conn, schema = loaded
    out = gd.make_gdb(tmp_path / "out.gdb", [gd.LayerSpec("old", "point", 3)])
    GeoFileDatabase(out).pg2gdb(conn, schema=schema, tables=["poi"])
    assert gd.layer_names(out) == ["poi"]


@pytest.mark.parametrize(
    "mode, expected_roads",
    [
        ("update", None),  # a layer that is there already is refused by GDAL
        ("append", 2 * BY_NAME["roads"].count),
        ("overwrite", BY_NAME["roads"].count),
    ],
)
def test_modes_write_into_an_existing_geodatabase(tmp_path, loaded, mode, expected_roads):
    conn, schema = loaded
    out = tmp_path / "out.gdb"
    GeoFileDatabase(out, mode="create").pg2gdb(conn, schema=schema, tables=["roads", "poi"])
    gd.make_gdb(tmp_path / "other.gdb", [])  # nothing of it must be touched
    if expected_roads is None:
        with pytest.raises(RuntimeError):
            GeoFileDatabase(out).pg2gdb(conn, schema=schema, tables=["roads", "rivers"], mode=mode)
    else:
        GeoFileDatabase(out).pg2gdb(conn, schema=schema, tables=["roads", "rivers"], mode=mode)
    layers = gd.read_dataset(out)
    assert sorted(layers) == ["poi", "rivers", "roads"]
    gd.assert_same_features(BY_NAME["poi"], layers["poi"])
    gd.assert_same_features(BY_NAME["rivers"], layers["rivers"])
    assert len(layers["roads"]) == (expected_roads or BY_NAME["roads"].count)


def test_a_mode_creates_the_geodatabase_when_nothing_is_there(tmp_path, loaded):
    conn, schema = loaded
    out = tmp_path / "new.gdb"
    GeoFileDatabase(out, mode="create").pg2gdb(conn, schema=schema, tables=["rivers"], mode="append")
    gd.assert_same_features(BY_NAME["rivers"], gd.read_layer(out, "rivers"))


def test_a_refused_login_leaves_the_geodatabase_untouched(tmp_path, loaded):
    conn, schema = loaded
    out = gd.make_gdb(tmp_path / "keep.gdb", [gd.LayerSpec("keep", "point", 5)])
    bad = dict(conn, password="wrong")
    with pytest.raises(RuntimeError):
        GeoFileDatabase(out).pg2gdb(bad, schema=schema)
    with pytest.raises(RuntimeError):
        GeoFileDatabase(out).pg2gdbf(bad, {"ds": ["roads"]}, schema=schema)
    assert gd.layer_names(out) == ["keep"]
    assert len(gd.read_layer(out, "keep")) == 5


class Recording(GeoFileDatabase):
    """Records the task items that a call hands to the runner."""

    items: list = []

    def _run_parallel(self, items, func):
        type(self).items = list(items)
        return GeoFileDatabase._run_parallel(type(self).items, func)


def test_pg2gdbf_writes_feature_datasets(tmp_path, loaded):
    conn, schema = loaded
    out = tmp_path / "fd.gdb"
    mapping = {"transport": ["roads", "rails"], "water": ["rivers"], "empty": []}
    Recording(out, mode="create").pg2gdbf(conn, mapping, schema=schema)
    assert Recording.items == [("transport", "roads"), ("transport", "rails"), ("water", "rivers")]
    assert feature_datasets(out) == {"transport": ["rails", "roads"], "water": ["rivers"]}
    layers = gd.read_dataset(out)
    for name in ("roads", "rails", "rivers"):
        gd.assert_same_features(BY_NAME[name], layers[name])


def test_pg2gdbf_keys_and_values_as_given(tmp_path, postgis, pg_schema, threads):
    # A text value is iterated by character; a non-text key is formatted.
    source = gd.make_gdb(tmp_path / "s.gdb", [gd.LayerSpec("a", "point", 4), gd.LayerSpec("b", "point", 6)])
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=pg_schema)
    out = tmp_path / "chars.gdb"
    Recording(out, mode="create").pg2gdbf(postgis.connection, {5: "ab"}, schema=pg_schema)
    assert Recording.items == [(5, "a"), (5, "b")]
    assert feature_datasets(out) == {"5": ["a", "b"]}
    assert len(gd.read_layer(out, "b")) == 6


class OrderedDictLike(dict):
    pass


def test_pg2gdbf_refuses_before_touching_anything(tmp_path, loaded):
    conn, schema = loaded
    out = gd.make_gdb(tmp_path / "keep.gdb", [gd.LayerSpec("keep", "point", 2)])
    with pytest.raises(TypeError, match=r"Argument 'feature_mapping' has incorrect type \(expected dict, got "):
        GeoFileDatabase(out).pg2gdbf(conn, OrderedDictLike(ds=["roads"]), schema=schema)
    with pytest.raises(TypeError, match="pg2gdbf\\(\\) takes exactly 3 positional arguments \\(4 given\\)"):
        GeoFileDatabase(out).pg2gdbf(conn, {"ds": ["roads"]}, schema)
    assert gd.layer_names(out) == ["keep"]


def test_pg2gdbf_non_iterable_value_fails_before_any_task(tmp_path, loaded):
    # The mapping is read before the destination is replaced: bad input
    # leaves an existing geodatabase as it was.
    conn, schema = loaded
    out = gd.make_gdb(tmp_path / "keep.gdb", [gd.LayerSpec("keep", "point", 2)])
    Recording.items = []
    with pytest.raises(TypeError, match="not iterable"):
        Recording(out).pg2gdbf(conn, {"ds": ["roads"], "bad": 7}, schema=schema)
    assert Recording.items == []
    assert gd.layer_names(out) == ["keep"]


@pytest.mark.parametrize("method", ["pg2gdb", "pg2gdbf"])
def test_refused_tables_leave_an_existing_geodatabase_as_it_was(tmp_path, postgis, pg_schema, method):
    source = gd.make_gdb(tmp_path / "s.gdb", [gd.LayerSpec("a_b", "point", 2), gd.LayerSpec("keep", "point", 1)])
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=pg_schema)
    postgis.sql(f'CREATE TABLE "{pg_schema}"."a-b" AS SELECT * FROM "{pg_schema}".a_b')
    out = gd.make_gdb(tmp_path / "old.gdb", [gd.LayerSpec("old", "point", 3)])
    with pytest.raises(ValueError, match="one geodatabase layer"):
        if method == "pg2gdb":
            GeoFileDatabase(out).pg2gdb(postgis.connection, schema=pg_schema)
        else:
            GeoFileDatabase(out).pg2gdbf(postgis.connection, {"ds": ["a_b", "a-b"]}, schema=pg_schema)
    assert gd.layer_names(out) == ["old"]
    assert len(gd.read_layer(out, "old")) == 3


def test_empty_work_still_prepares_the_geodatabase(tmp_path, loaded):
    conn, schema = loaded
    out = gd.make_gdb(tmp_path / "old.gdb", [gd.LayerSpec("old", "point", 1)])
    GeoFileDatabase(out).pg2gdb(conn, schema=schema, tables=["absent"])
    assert out.is_dir() and gd.layer_names(out) == []
    shutil.rmtree(out)
    GeoFileDatabase(out, mode="create").pg2gdbf(conn, {}, schema=schema)
    assert out.is_dir() and gd.layer_names(out) == []


def test_task_failures_name_the_task_and_keep_other_layers(tmp_path, loaded):
    conn, schema = loaded
    out = tmp_path / "partial.gdb"
    with pytest.raises(RuntimeError) as info:
        GeoFileDatabase(out, mode="create").pg2gdbf(conn, {"ds": ["roads", "no_such_table"]}, schema=schema)
    names = [frame.name for frame in __import__("traceback").extract_tb(info.value.__traceback__)]
    assert "GeoFileDatabase.pg2gdbf.<locals>.worker" in names
    layers = gd.read_dataset(out)
    gd.assert_same_features(BY_NAME["roads"], layers["roads"])


# --- what stands at the geodatabase path --------------------------------------


def snapshot(path):
    """Every file under `path` (or `path` itself) with its bytes."""
    if path.is_file():
        return {".": path.read_bytes()}
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


def shapefile_directory(path):
    gd.make_file_dataset(path / "old.shp", gd.LayerSpec("old", "point", 3))
    return path


def geopackage_file(path):
    ds = gdal.GetDriverByName("GPKG").Create(str(path), 0, 0, 0, gdal.GDT_Unknown)
    gd.fill_layer(ds.CreateLayer("old", gd.srs_wgs84(), gd.GEOMETRY_TYPES["point"]), gd.LayerSpec("old", "point", 3))
    ds = None
    return path


def plain_folder(path):
    path.mkdir()
    (path / "notes.txt").write_text("not geodata")
    return path


OCCUPANTS = {
    "shapefile directory": ("s.gdb", shapefile_directory),
    "geopackage file": ("p.gdb", geopackage_file),
    "plain folder": ("userdata", plain_folder),
}


def write(method, store, conn, schema, mode):
    if method == "pg2gdb":
        store.pg2gdb(conn, schema=schema, tables=["poi"], mode=mode)
    else:
        store.pg2gdbf(conn, {"fd": ["poi"]}, schema=schema, mode=mode)


@pytest.mark.parametrize("mode", [None, "update", "append", "overwrite"])
@pytest.mark.parametrize("occupant", OCCUPANTS.values(), ids=OCCUPANTS.keys())
@pytest.mark.parametrize("method", ["pg2gdb", "pg2gdbf"])
def test_what_is_not_a_geodatabase_is_neither_replaced_nor_written_into(tmp_path, loaded, method, occupant, mode):
    conn, schema = loaded
    name, make = occupant
    path = make(tmp_path / name)
    before = snapshot(path)
    with pytest.raises(FileExistsError, match="Not a File Geodatabase") as info:
        write(method, GeoFileDatabase(path), conn, schema, mode)
    assert info.value.filename == str(path)
    assert snapshot(path) == before


@pytest.mark.parametrize("mode", [None, "append"])
@pytest.mark.parametrize("method", ["pg2gdb", "pg2gdbf"])
def test_an_empty_directory_becomes_the_geodatabase(tmp_path, loaded, method, mode):
    conn, schema = loaded
    out = tmp_path / "empty.gdb"
    out.mkdir()
    write(method, GeoFileDatabase(out), conn, schema, mode)
    gd.assert_same_features(BY_NAME["poi"], gd.read_layer(out, "poi"))


def test_an_empty_directory_that_cannot_become_a_geodatabase_stays(tmp_path, loaded):
    conn, schema = loaded
    out = tmp_path / "userdata"
    out.mkdir()
    with pytest.raises(RuntimeError, match="Extension of the directory should be gdb"):
        GeoFileDatabase(out).pg2gdb(conn, schema=schema)
    assert out.is_dir() and list(out.iterdir()) == []


@pytest.mark.parametrize("mode", [None, "append"])
@pytest.mark.parametrize("method", ["pg2gdb", "pg2gdbf"])
def test_gdb_path_replaced_by_text(tmp_path, loaded, method, mode):
    conn, schema = loaded
    store = GeoFileDatabase(tmp_path / "elsewhere.gdb", mode="create")
    out = gd.make_gdb(tmp_path / "t.gdb", [gd.LayerSpec("old", "point", 2)])
    store.gdb_path = str(out)
    write(method, store, conn, schema, mode)
    assert sorted(gd.layer_names(out)) == (["poi"] if mode is None else ["old", "poi"])
    assert not (tmp_path / "elsewhere.gdb").exists()


class IteratorListing(GeoFileDatabase):
    """Hands out its layer names as a one-shot iterator."""

    def _list_layers(self, ds, tables=None):
        return iter(GeoFileDatabase._list_layers(ds, tables))


def test_layers_listed_as_an_iterator_are_all_exported(tmp_path, loaded):
    conn, schema = loaded
    out = gd.make_gdb(tmp_path / "old.gdb", [gd.LayerSpec("old", "point", 1)])
    IteratorListing(out).pg2gdb(conn, schema=schema)
    layers = gd.read_dataset(out)
    assert sorted(layers) == sorted(BY_NAME)
    assert IteratorListing(out).get_layers_from_db(conn, schema) == GeoFileDatabase(out).get_layers_from_db(conn, schema)


@pytest.mark.parametrize("staging", ["memory", "disk"])
def test_a_geodatabase_name_too_long_for_the_plain_lock_file_is_written(tmp_path, loaded, monkeypatch, staging):
    # ".<name>.vexmora-lock" would pass the 255 bytes of a file name; two such
    # names that differ only past the cut still lock apart. A table staged on
    # disk (a budget that no table fits) is staged beside them.
    if staging == "disk":
        stage_on_disk(monkeypatch)
    conn, schema = loaded
    outs = [tmp_path / ("x" * 236 + tail + ".gdb") for tail in ("0000", "1111")]
    for out in outs:
        GeoFileDatabase(out, mode="create").pg2gdb(conn, schema=schema, tables=["roads"])
        gd.assert_same_features(BY_NAME["roads"], gd.read_layer(out, "roads"))
    locks = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".xxx"))
    assert len(locks) == 2
    assert all(len(name.encode()) <= 255 for name in locks)


# --- a write that fails half way ------------------------------------------------


def view_failing_at(row: int) -> str:
    """The view "bad" over "pts": rows 1 to 2000 in order, and a division by
    zero at `row` (0: none), which fails the read of a copy there, after the
    rows that GDAL fetched before it were written."""
    return f"CREATE OR REPLACE VIEW {{s}}.bad AS SELECT id, geom, 1 / (id - {row}) AS x FROM {{s}}.pts"


def table_files_outside_the_catalog(gdb):
    """Table numbers of files in the geodatabase that its catalog lacks."""
    ds = gdal.OpenEx(str(gdb / "a00000001.gdbtable"))
    known = {feature.GetFID() for feature in ds.GetLayerByIndex(0)}
    return sorted({int(p.name[1:9], 16) for p in gdb.glob("a*.gdb*")} - known)


def feature_counts(gdb):
    ds = gdal.OpenEx(str(gdb), gdal.OF_VECTOR)
    return {ds.GetLayer(i).GetName(): ds.GetLayer(i).GetFeatureCount() for i in range(ds.GetLayerCount())}


# mode: (whether the target holds "bad" already, the layers afterwards besides
# "roads"). A replacement keeps what its other tasks wrote; in place, a
# layer that the failed write made is gone, and one that it appended to or
# overwrote is as it was.
FAILED_WRITES = {
    "replacement": (None, False, {}),
    "update": ("update", False, {"old": 3}),
    "append": ("append", True, {"old": 3, "bad": 2000}),
    "overwrite": ("overwrite", True, {"old": 3, "bad": 2000}),
}


@pytest.mark.parametrize("mode, bad_there, others", FAILED_WRITES.values(), ids=FAILED_WRITES.keys())
def test_a_layer_whose_write_fails_half_way_is_not_left_half_written(tmp_path, loaded, postgis, mode, bad_there,
                                                                      others):
    conn, schema = loaded
    postgis.sql(f"CREATE TABLE {schema}.pts AS SELECT g AS id, ST_SetSRID(ST_MakePoint(g, g), 4326)::"
                f"geometry(Point, 4326) AS geom FROM generate_series(1, 2000) g")
    out = gd.make_gdb(tmp_path / "out.gdb", [gd.LayerSpec("old", "point", 3)])
    if bad_there:
        postgis.sql(view_failing_at(0).format(s=schema))
        GeoFileDatabase(out).pg2gdb(conn, schema=schema, tables=["bad"], mode="update")
    postgis.sql(view_failing_at(1500).format(s=schema))
    with pytest.raises(RuntimeError, match="division by zero"):
        GeoFileDatabase(out).pg2gdb(conn, schema=schema, tables=["roads", "bad"], mode=mode)
    assert feature_counts(out) == {"roads": BY_NAME["roads"].count, **others}
    layers = gd.read_dataset(out)  # opens and reads without a GDAL message
    gd.assert_same_features(BY_NAME["roads"], layers["roads"])
    assert table_files_outside_the_catalog(out) == []
    assert not (out / ".ogrtransaction_backup").exists()
    assert [p.name for p in tmp_path.iterdir() if ".vexmora-new" in p.name] == []
