"""Each destination, over every store that writes there.

One table of rows per destination rule: a connection that fails does so on
the calling thread before any task, for every PostgreSQL method; layers that
would land on one table or file are refused before any task, from every
source; overwriting and the schema's scope hold from every source.
"""

from __future__ import annotations

import socket

import pytest

import geodata as gd
from geodata import LayerSpec
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase
from quillor.vexmora.tab import TabFileDatabase

CLASSES = {"gdb": GeoFileDatabase, "tab": TabFileDatabase, "shp": ShapefileDatabase}


def recording(cls):
    """A subclass of `cls` whose runs are recorded instead of run."""

    class Recording(cls):
        runs: list = []

        @staticmethod
        def _run_parallel(items, func):
            Recording.runs.append(list(items))

    Recording.runs = []
    return Recording


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stores(tmp_path, specs):
    """The three stores holding `specs`: a geodatabase and two file directories."""
    tmp_path.mkdir(parents=True, exist_ok=True)
    gdb = gd.make_gdb(tmp_path / "in.gdb", specs)
    for suffix in (".tab", ".shp"):
        for spec in specs:
            gd.make_file_dataset(tmp_path / suffix[1:] / f"{spec.name}{suffix}", spec)
    return {"gdb": gdb, "tab": tmp_path / "tab", "shp": tmp_path / "shp"}


# Every method that connects to PostgreSQL: (store, how it is called with a
# connection, what it must leave untouched).
POSTGRES_METHODS = {
    "gdb2pg": ("gdb", lambda s, c: s.gdb2pg(c, schema="public")),
    "tab2pg": ("tab", lambda s, c: s.tab2pg(c, schema="public")),
    "shp2pg": ("shp", lambda s, c: s.shp2pg(c, schema="public")),
    "pg2tab": ("tab", lambda s, c: s.pg2tab(c, schema="public")),
    "pg2shp": ("shp", lambda s, c: s.pg2shp(c, schema="public")),
    "pg2gdb": ("gdb", lambda s, c: s.pg2gdb(c, schema="public")),
    "pg2gdbf": ("gdb", lambda s, c: s.pg2gdbf(c, {"fd": ["roads"]}, schema="public")),
    "get_layers_from_db": ("gdb", lambda s, c: s.get_layers_from_db(c, "public")),
}


def snapshot(root):
    # The lock file beside a geodatabase is the package's own: any call that
    # reads or writes the geodatabase makes it, and it holds no data.
    return sorted((str(p.relative_to(root)), p.stat().st_size) for p in root.rglob("*")
                  if p.is_file() and not p.name.endswith(".vexmora-lock"))


@pytest.mark.parametrize("method", POSTGRES_METHODS)
def test_unreachable_server_fails_on_the_calling_thread(tmp_path, method):
    kind, call = POSTGRES_METHODS[method]
    paths = stores(tmp_path, [LayerSpec("roads", "line", 3), LayerSpec("lakes", "polygon", 2)])
    before = snapshot(tmp_path)
    store = recording(CLASSES[kind])(paths[kind])
    connection = {"host": "127.0.0.1", "port": 1, "dbname": "x", "user": "x", "password": "x"}
    with pytest.raises(RuntimeError, match="PQconnectdb failed") as info:
        call(store, connection)
    assert store.runs == []  # no task was handed over
    assert getattr(info.value, "__notes__", []) == []
    assert snapshot(tmp_path) == before  # nothing written, nothing removed


# --- collisions --------------------------------------------------------------------

# (source store, layer names) whose layers land on one PostgreSQL table. A
# file's layer is named after its stem (and MapInfo's writer would make one
# dataset of "Roads.tab" and "roads.tab"). (A geodatabase keeps its layers' names
# apart itself: it renames a second "a_b" made of "a-b" to "a_b_1".)
INTO_ONE_TABLE = {
    "shp, case": ("shp", ["Roads", "roads"]),
    "shp, quote laundered": ("shp", ["o'q", "o_q"]),
    "tab, dash laundered": ("tab", ["a-b", "a_b"]),
}


def tables_in(postgis, schema):
    out = postgis.sql(f"SELECT tablename FROM pg_tables WHERE schemaname = '{schema}'")
    return sorted(out.split())


@pytest.mark.postgis
@pytest.mark.parametrize("kind, layer_names", INTO_ONE_TABLE.values(), ids=INTO_ONE_TABLE.keys())
def test_layers_landing_on_one_table_are_refused(tmp_path, postgis, pg_schema, kind, layer_names):
    for name in layer_names:
        gd.make_file_dataset(tmp_path / kind / f"{name}.{kind}", LayerSpec(name, "point", 3))
    store = recording(CLASSES[kind])(tmp_path / kind)
    with pytest.raises(ValueError, match="would overwrite each other") as info:
        getattr(store, f"{kind}2pg")(postgis.connection, schema=pg_schema)
    assert all(str(tmp_path / kind / f"{n}.{kind}") in str(info.value) for n in layer_names)
    assert store.runs == []
    assert tables_in(postgis, pg_schema) == []


@pytest.mark.parametrize("way", ["shp2tab", "tab2shp"])
def test_sources_landing_in_one_file_are_refused(tmp_path, way):
    # MapInfo's writer takes "roads.tab" for "Roads.tab"; into Shapefiles a
    # backslash name is read by GDAL as a path to the other layer's name.
    kind, out_kind = way.split("2")
    names = ["Roads", "roads"] if out_kind == "tab" else ["roads", "sub\\roads"]
    for name in names:
        gd.make_file_dataset(tmp_path / "in" / f"{name}.{kind}", LayerSpec(name, "point", 3))
    store = recording(CLASSES[kind])(tmp_path / "in")
    out = tmp_path / "out"
    with pytest.raises(ValueError, match="would overwrite each other"):
        getattr(store, way)(out)
    assert store.runs == []
    assert list(out.iterdir()) == []


# --- overwrite and schema scope ------------------------------------------------------


def load(kind, source, postgis, schema, overwrite):
    store = CLASSES[kind](source)
    getattr(store, f"{kind}2pg")(postgis.connection, schema=schema, overwrite=overwrite)


@pytest.mark.postgis
@pytest.mark.parametrize("kind", ["gdb", "tab", "shp"])
def test_overwrite_and_schema_scope_from_every_store(tmp_path, postgis, pg_schema, kind):
    first = stores(tmp_path / "first", [LayerSpec("roads", "point", 3)])[kind]
    second = stores(tmp_path / "second", [LayerSpec("roads", "point", 5)])[kind]
    # A table of the same name in public is never the one written.
    postgis.sql("DROP TABLE IF EXISTS public.roads; CREATE TABLE public.roads (keep int)")
    try:
        load(kind, first, postgis, pg_schema, overwrite=False)
        with pytest.raises(RuntimeError, match="already exists"):
            load(kind, second, postgis, pg_schema, overwrite=False)
        assert postgis.sql(f'SELECT count(*) FROM "{pg_schema}".roads').strip() == "3"
        load(kind, second, postgis, pg_schema, overwrite=True)
        assert postgis.sql(f'SELECT count(*) FROM "{pg_schema}".roads').strip() == "5"
        assert postgis.sql("SELECT count(*) FROM information_schema.columns "
                           "WHERE table_schema = 'public' AND table_name = 'roads'").strip() == "1"
    finally:
        postgis.sql("DROP TABLE IF EXISTS public.roads")
