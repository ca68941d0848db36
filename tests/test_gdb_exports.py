"""Exports of a File Geodatabase with real data: gdb2shape to Shapefiles,
gdb2pg into the harness's PostGIS, and get_layers_from_db reading it back."""

from __future__ import annotations

import socket
import threading
import time
import traceback

import pytest
from osgeo import gdal

import geodata as gd
import quillor.vexmora.gdb as vgdb
from quillor.vexmora.gdb import GeoFileDatabase

gdal.UseExceptions()

SPECS = [
    gd.LayerSpec("wells", "point", 120),
    gd.LayerSpec("roads", "line", 80),
    gd.LayerSpec("parcels", "polygon", 60),
    gd.LayerSpec("hydrants", "point", 30),
]
BY_NAME = {spec.name: spec for spec in SPECS}
NAMES = [spec.name for spec in SPECS]
MULTI = {"point": "MULTIPOINT", "line": "MULTILINESTRING", "polygon": "MULTIPOLYGON"}


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    return gd.make_gdb(tmp_path_factory.mktemp("exports") / "source.gdb", SPECS)




def tables_in(postgis, schema):
    out = postgis.sql(
        "SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE'"
        f" AND table_schema = '{schema}' AND table_name <> 'spatial_ref_sys'"
    )
    return sorted(out.split())


@pytest.fixture
def public(postgis):
    """The public schema, cleared of this file's table names before and after."""
    drop = "; ".join(f"DROP TABLE IF EXISTS public.{name}" for name in NAMES)
    postgis.sql(drop)
    yield "public"
    postgis.sql(drop)


@pytest.fixture(params=["default", "other"])
def target(request, postgis):
    """(schema keyword arguments, schema name): the default schema or a fresh one."""
    if request.param == "default":
        return {}, request.getfixturevalue("public")
    schema = request.getfixturevalue("pg_schema")
    return {"schema": schema}, schema


class RunRecorder(GeoFileDatabase):
    """Records whether any task was handed to the runner."""

    runs = None

    def _run_parallel(self, items, func):
        type(self).runs.append(list(items))
        return GeoFileDatabase._run_parallel(items, func)


@pytest.fixture
def recorder():
    RunRecorder.runs = []
    return RunRecorder


class TranslateLog:
    """Wraps the module's `gdal`: logs each VectorTranslate's start and end,
    and can replace its result."""

    def __init__(self, result=...):
        self.result = result
        self.calls = []
        self.lock = threading.Lock()

    def __getattr__(self, name):
        return getattr(gdal, name)

    def VectorTranslate(self, destination, source, options=None):
        start = time.monotonic()
        try:
            if self.result is not ...:
                return self.result
            return gdal.VectorTranslate(destination, source, options=options)
        finally:
            with self.lock:
                self.calls.append((start, time.monotonic(), threading.get_ident(), destination))


def assert_layer_matches(where, name):
    gd.assert_same_features(BY_NAME[name], gd.read_layer(where, name))


# --- gdb2shape -----------------------------------------------------------------


def shapefiles(directory):
    return sorted(p.stem for p in directory.glob("*.shp"))


def test_gdb2shape_writes_every_layer_whole_into_new_parents(tmp_path, source, threads):
    out = tmp_path / "a" / "b" / "shapes"
    assert GeoFileDatabase(source).gdb2shape(str(out)) is None
    assert shapefiles(out) == sorted(NAMES)
    for name in NAMES:
        for suffix in (".shp", ".shx", ".dbf", ".prj"):
            assert (out / f"{name}{suffix}").is_file(), (name, suffix)
        assert_layer_matches(out / f"{name}.shp", name)
    assert gd.geometry_type_name(out / "parcels.shp", "parcels") == "Polygon"


def test_gdb2shape_reuses_an_existing_directory(tmp_path, source):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("kept")
    GeoFileDatabase(str(source)).gdb2shape(output_dir=out, tables=["roads"])
    assert shapefiles(out) == ["roads"]
    assert (out / "notes.txt").read_text() == "kept"
    assert_layer_matches(out / "roads.shp", "roads")


@pytest.mark.parametrize(
    "tables, expected",
    [
        ([], NAMES),
        (["parcels", "lakes", "Wells"], ["parcels"]),
        (("hydrants", "wells"), ["wells", "hydrants"]),
        ("roads and parcels", ["roads", "parcels"]),
        (["lakes"], []),
    ],
)
def test_gdb2shape_allow_list(tmp_path, source, tables, expected):
    out = tmp_path / "out"
    GeoFileDatabase(source).gdb2shape(out, tables=tables)
    assert out.is_dir()
    assert shapefiles(out) == sorted(expected)


def test_gdb2shape_file_in_the_way(tmp_path, source):
    blocker = tmp_path / "out"
    blocker.write_text("a file")
    with pytest.raises(FileExistsError):
        GeoFileDatabase(source).gdb2shape(blocker)
    # The directory comes first: a missing geodatabase is not even looked at.
    with pytest.raises(FileExistsError):
        GeoFileDatabase(tmp_path / "missing.gdb", mode="create").gdb2shape(blocker)
    with pytest.raises(NotADirectoryError):
        GeoFileDatabase(source).gdb2shape(blocker / "sub")
    assert blocker.read_text() == "a file"


def test_gdb2shape_missing_geodatabase_after_the_directory(tmp_path):
    out = tmp_path / "new"
    with pytest.raises(RuntimeError, match="missing.gdb"):
        GeoFileDatabase(tmp_path / "missing.gdb", mode="create").gdb2shape(out)
    assert out.is_dir() and list(out.iterdir()) == []


def test_gdb2shape_tables_is_keyword_only(tmp_path, source):
    with pytest.raises(TypeError, match=r"^gdb2shape\(\) takes exactly 2 positional arguments \(3 given\)$"):
        GeoFileDatabase(source).gdb2shape(tmp_path / "out", ["roads"])
    assert not (tmp_path / "out").exists()


class ExtraLayers(GeoFileDatabase):
    """Lists names that a real listing could bring from elsewhere."""

    def _list_layers(self, ds, tables=None):
        return ["wells", "../escape", "roads"]


def test_gdb2shape_refuses_a_layer_name_with_a_separator(tmp_path, source, threads):
    out = tmp_path / "deep" / "out"
    with pytest.raises(ValueError, match=r"'\.\./escape'") as info:
        ExtraLayers(source).gdb2shape(out)
    assert shapefiles(out) == ["roads", "wells"]
    assert sorted(p.name for p in out.parent.iterdir()) == ["out"]
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "GeoFileDatabase.gdb2shape.<locals>.worker" in names


def test_translate_giving_none_is_an_error_naming_the_layer(tmp_path, source, monkeypatch, postgis, pg_schema):
    log = TranslateLog(result=None)
    monkeypatch.setattr(vgdb, "gdal", log)
    with pytest.raises(RuntimeError, match="'roads'"):
        GeoFileDatabase(source).gdb2shape(tmp_path / "out", tables=["roads"])
    with pytest.raises(RuntimeError, match="'parcels'"):
        GeoFileDatabase(source).gdb2pg(postgis.connection, schema=pg_schema, tables=["parcels"])
    assert len(log.calls) == 2


# --- gdb2pg --------------------------------------------------------------------


def geometry_types(postgis, schema):
    out = postgis.sql(f"SELECT f_table_name, type FROM geometry_columns WHERE f_table_schema = '{schema}'")
    return dict(line.split("|") for line in out.split())


@pytest.mark.parametrize("form", ["mapping", "ready string"])
def test_gdb2pg_loads_every_layer_whole(postgis, source, target, threads, form):
    kwargs, schema = target
    connection = postgis.connection if form == "mapping" else postgis.gdal_dsn("public")
    assert GeoFileDatabase(source).gdb2pg(connection, **kwargs) is None
    assert tables_in(postgis, schema) == sorted(NAMES)
    if schema != "public":
        assert not set(NAMES) & set(tables_in(postgis, "public"))
    assert geometry_types(postgis, schema) == {spec.name: MULTI[spec.kind] for spec in SPECS}
    for name in NAMES:
        assert_layer_matches(postgis.gdal_dsn(schema), name)


def mark_tables(postgis, schema):
    mark_tables_named(postgis, schema, NAMES)


def mark_tables_named(postgis, schema, names):
    """Leaves a trace in each loaded table: one feature fewer, one relabelled."""
    for name in names:
        postgis.sql(
            f"DELETE FROM {schema}.{name} WHERE fid_src = 0; UPDATE {schema}.{name} SET label = 'marked' WHERE fid_src = 1"
        )


def table_state(postgis, schema, name):
    return postgis.sql(f"SELECT count(*), string_agg(label, ',' ORDER BY fid_src) FROM {schema}.{name}")


def test_gdb2pg_without_overwrite_leaves_existing_tables_as_they_were(postgis, source, target, threads):
    kwargs, schema = target
    store = GeoFileDatabase(source)
    store.gdb2pg(postgis.connection, **kwargs)
    mark_tables(postgis, schema)
    postgis.sql(f"DROP TABLE {schema}.roads")
    before = {name: table_state(postgis, schema, name) for name in NAMES if name != "roads"}

    with pytest.raises(RuntimeError) as info:
        store.gdb2pg(postgis.connection, overwrite=False, **kwargs)
    assert "wells" in str(info.value) or "parcels" in str(info.value) or "hydrants" in str(info.value)
    assert {name: table_state(postgis, schema, name) for name in before} == before
    # The layer whose table was missing was loaded by its own task.
    assert_layer_matches(postgis.gdal_dsn(schema), "roads")
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "GeoFileDatabase.gdb2pg.<locals>.worker" in names


@pytest.mark.parametrize("overwrite", [True, "no"])
def test_gdb2pg_overwrite_replaces_tables(postgis, source, target, threads, overwrite):
    kwargs, schema = target
    store = GeoFileDatabase(source)
    store.gdb2pg(postgis.connection, **kwargs)
    mark_tables(postgis, schema)
    store.gdb2pg(postgis.connection, overwrite=overwrite, **kwargs)
    for name in NAMES:
        assert_layer_matches(postgis.gdal_dsn(schema), name)


@pytest.mark.parametrize("overwrite", [True, False])
def test_gdb2pg_into_another_schema_leaves_public_tables_alone(postgis, public, pg_schema, source, threads, overwrite):
    # Tables of the same names in public, which the mapping's connection
    # would show by default: loading into another schema neither replaces,
    # appends to nor refuses because of them.
    store = GeoFileDatabase(source)
    store.gdb2pg(postgis.connection, tables=["wells", "roads"])
    mark_tables_named(postgis, "public", ["wells", "roads"])
    before = {name: table_state(postgis, "public", name) for name in ("wells", "roads")}

    store.gdb2pg(postgis.connection, schema=pg_schema, overwrite=overwrite)
    assert {name: table_state(postgis, "public", name) for name in before} == before
    for name in NAMES:
        assert_layer_matches(postgis.gdal_dsn(pg_schema), name)


def test_gdb2pg_ready_string_into_another_schema_leaves_public_tables_alone(postgis, public, pg_schema, source):
    store = GeoFileDatabase(source)
    store.gdb2pg(postgis.connection, tables=["wells"])
    before = table_state(postgis, "public", "wells")
    store.gdb2pg(postgis.gdal_dsn(), schema=pg_schema, overwrite=True, tables=["wells"])
    assert_layer_matches(postgis.gdal_dsn(pg_schema), "wells")
    assert table_state(postgis, "public", "wells") == before


@pytest.mark.parametrize(
    "tables, expected",
    [([], NAMES), (["roads", "lakes"], ["roads"]), ({"parcels": 1, "hydrants": 2}, ["parcels", "hydrants"])],
)
def test_gdb2pg_allow_list(postgis, pg_schema, source, tables, expected):
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=pg_schema, tables=tables)
    assert tables_in(postgis, pg_schema) == sorted(expected)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


BAD_CONNECTIONS = {
    "wrong password": ({"password": "not-the-password"}, "password authentication failed"),
    "unreachable server": ({"port": closed_port()}, "Connection refused"),
    "missing database": ({"dbname": "no_such_db"}, "no_such_db"),
}


@pytest.mark.parametrize("tables", [None, ["lakes"]], ids=["all layers", "no layer selected"])
@pytest.mark.parametrize("change, message", BAD_CONNECTIONS.values(), ids=BAD_CONNECTIONS.keys())
def test_gdb2pg_bad_connection_fails_before_any_task(postgis, pg_schema, source, recorder, change, message, tables):
    with pytest.raises(RuntimeError, match=message):
        recorder(source).gdb2pg({**postgis.connection, **change}, schema=pg_schema, tables=tables)
    assert recorder.runs == []
    assert tables_in(postgis, pg_schema) == []


def test_gdb2pg_missing_key(postgis, pg_schema, source, recorder):
    connection = {k: v for k, v in postgis.connection.items() if k != "user"}
    with pytest.raises(KeyError) as info:
        recorder(source).gdb2pg(connection, schema=pg_schema)
    assert info.value.args == ("user",)
    assert recorder.runs == []
    assert tables_in(postgis, pg_schema) == []


def test_gdb2pg_missing_geodatabase_is_reported_before_the_connection(tmp_path):
    missing = GeoFileDatabase(tmp_path / "missing.gdb", mode="create")
    for connection in ({}, {"host": "127.0.0.1", "port": closed_port(), "dbname": "x", "user": "x", "password": "x"}):
        with pytest.raises(RuntimeError, match="missing.gdb"):
            missing.gdb2pg(connection)


def test_gdb2pg_argument_checks_come_first(tmp_path):
    missing = GeoFileDatabase(tmp_path / "missing.gdb", mode="create")
    with pytest.raises(TypeError, match=r"^Argument 'schema' has incorrect type \(expected str, got NoneType\)$"):
        missing.gdb2pg({}, schema=None)
    with pytest.raises(TypeError, match=r"^gdb2pg\(\) takes exactly 2 positional arguments \(3 given\)$"):
        missing.gdb2pg({}, "gis")


def test_gdb2pg_tasks_run_in_parallel(postgis, pg_schema, source, threads, monkeypatch):
    # While one translate is inside GDAL another one starts: the pool's threads
    # do not wait for each other's GDAL calls.
    log = TranslateLog()
    monkeypatch.setattr(vgdb, "gdal", log)
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=pg_schema)
    assert len(log.calls) == len(NAMES)
    spans = sorted(log.calls)
    assert any(later[0] < earlier[1] for earlier, later in zip(spans, spans[1:])), spans
    assert len({ident for _, _, ident, _ in spans}) > 1
    assert tables_in(postgis, pg_schema) == sorted(NAMES)


# --- get_layers_from_db --------------------------------------------------------


def test_get_layers_from_db(postgis, pg_schema, source, tmp_path):
    store = GeoFileDatabase(source)
    assert store.get_layers_from_db(postgis.connection, pg_schema) == []
    store.gdb2pg(postgis.connection, schema=pg_schema, tables=["wells", "parcels"])

    listed = store.get_layers_from_db(postgis.connection, schema=pg_schema)
    assert type(listed) is list and sorted(listed) == ["parcels", "wells"]
    listed.append("junk")
    other = GeoFileDatabase(tmp_path / "anything.gdb", mode="create")
    assert sorted(other.get_layers_from_db(postgis.connection, pg_schema)) == ["parcels", "wells"]
    # A ready string selects what it says, whatever schema is passed.
    assert sorted(store.get_layers_from_db(postgis.gdal_dsn(pg_schema), "public")) == ["parcels", "wells"]


def test_get_layers_from_db_defaults_to_public(postgis, public, source):
    GeoFileDatabase(source).gdb2pg(postgis.connection, tables=["hydrants"])
    assert "hydrants" in GeoFileDatabase(source).get_layers_from_db(postgis.connection)


def test_get_layers_from_db_errors(postgis, source):
    store = GeoFileDatabase(source)
    unreachable = {**postgis.connection, "port": closed_port()}
    with pytest.raises(TypeError, match="^Argument 'schema' has incorrect type"):
        store.get_layers_from_db(unreachable, None)
    with pytest.raises(RuntimeError, match="Connection refused"):
        store.get_layers_from_db(unreachable)
    with pytest.raises(RuntimeError, match="password authentication failed"):
        store.get_layers_from_db({**postgis.connection, "password": "wrong"})
    with pytest.raises(KeyError):
        store.get_layers_from_db({"host": "127.0.0.1"})
    with pytest.raises(TypeError, match=r"^get_layers_from_db\(\) takes at most 3 positional arguments \(4 given\)$"):
        store.get_layers_from_db(postgis.connection, "public", "extra")
