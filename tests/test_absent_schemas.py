"""A schema that does not exist exactly as written: a read of it is refused
before anything is removed or written, a listing of it is empty and says
why, and an import into it is refused once, before any task. An existing
empty schema is no error."""

from __future__ import annotations

import uuid
import warnings

import pytest

import geodata as gd
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase
from quillor.vexmora.tab import TabFileDatabase

KEEP = gd.LayerSpec("keep", "point", 2)
ROADS = gd.LayerSpec("roads", "line", 4)

MISSING = f"m_{uuid.uuid4().hex[:8]}"
# Quotes and a statement in the name reach the server only as a value.
HOSTILE = "x'; DROP SCHEMA public CASCADE; --"


@pytest.fixture
def public_roads(postgis, tmp_path):
    """public.roads: what GDAL falls back to for a schema it cannot find."""
    GeoFileDatabase(gd.make_gdb(tmp_path / "seed.gdb", [ROADS])).gdb2pg(postgis.connection, overwrite=True)
    yield
    postgis.sql("DROP TABLE IF EXISTS public.roads")


def snapshot(path):
    """Every file under `path` with its bytes (the lock file beside a
    geodatabase aside); None when `path` does not exist."""
    if not path.exists():
        return None
    return {p.relative_to(path): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


def readers(tmp_path):
    """Each method that reads a schema, as (call(connection, schema), the
    path it writes, which holds something before the call)."""
    gdb = gd.make_gdb(tmp_path / "county.gdb", [KEEP])
    files = tmp_path / "files"
    gd.make_file_dataset(files / "roads.shp", KEEP)
    gd.make_file_dataset(files / "roads.tab", KEEP)
    return {
        "pg2gdb": (lambda c, s: GeoFileDatabase(gdb).pg2gdb(c, schema=s), gdb),
        "pg2gdb update": (lambda c, s: GeoFileDatabase(gdb).pg2gdb(c, schema=s, mode="update"), gdb),
        "pg2gdbf": (lambda c, s: GeoFileDatabase(gdb).pg2gdbf(c, {"fd": ["roads"]}, schema=s), gdb),
        "pg2shp": (lambda c, s: ShapefileDatabase(files).pg2shp(c, schema=s), files),
        "pg2tab": (lambda c, s: TabFileDatabase(files).pg2tab(c, schema=s), files),
        "pg2shp into a new directory": (
            lambda c, s: ShapefileDatabase(tmp_path / "new" / "out", mode="create").pg2shp(c, schema=s),
            tmp_path / "new",
        ),
    }


READERS = ["pg2gdb", "pg2gdb update", "pg2gdbf", "pg2shp", "pg2tab", "pg2shp into a new directory"]

# (the schema argument, what a ready string adds or None for a mapping, the
# schema the refusal names)
ABSENT = {
    "mapping": (MISSING, None, MISSING),
    "mapping, case of public": ("PUBLIC", None, "PUBLIC"),
    "mapping, quotes": (HOSTILE, None, HOSTILE),
    "string schemas=": ("public", f" schemas={MISSING}", MISSING),
    "string schemas= case": ("public", " schemas=PUBLIC", "PUBLIC"),
    "string schemas= list": ("public", f" schemas=public,{MISSING}", MISSING),
    "string active_schema=": ("public", f" active_schema={MISSING}", MISSING),
    "string quoted value": ("public", " schemas='x\\'y'", "x'y"),
}


def connection(postgis, added):
    return postgis.connection if added is None else postgis.gdal_dsn() + added


def database_of(postgis):
    return postgis.connection["dbname"]


@pytest.mark.parametrize("schema, added, named", ABSENT.values(), ids=ABSENT.keys())
@pytest.mark.parametrize("method", READERS)
def test_read_of_an_absent_schema_is_refused_before_anything_changes(
    postgis, public_roads, tmp_path, method, schema, added, named
):
    call, written = readers(tmp_path)[method]
    before = snapshot(written)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a ready string's ignored `schema` is not what is tested
        with pytest.raises(ValueError) as refused:
            call(connection(postgis, added), schema)
    message = str(refused.value)
    assert message.startswith(f"Schema {named!r} does not exist in database {database_of(postgis)!r}"), message
    assert snapshot(written) == before
    assert postgis.sql("SELECT count(*) FROM public.roads").strip() == str(ROADS.count)


@pytest.mark.parametrize("added", [None, " schemas={schema}"], ids=["mapping", "string schemas="])
def test_existing_empty_schema_is_no_error(postgis, public_roads, pg_schema, tmp_path, added, threads):
    conn = connection(postgis, None if added is None else added.format(schema=pg_schema))
    schema = pg_schema if added is None else "public"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        gdb = tmp_path / "county.gdb"
        gd.make_gdb(gdb, [KEEP])
        GeoFileDatabase(gdb).pg2gdb(conn, schema=schema)
        assert gd.layer_names(gdb) == []  # made anew, and empty: the schema holds nothing
        out = tmp_path / "out"
        out.mkdir()
        ShapefileDatabase(out).pg2shp(conn, schema=schema)
        TabFileDatabase(out).pg2tab(conn, schema=schema)
        assert list(out.iterdir()) == []
        assert GeoFileDatabase(gdb).get_layers_from_db(conn, schema) == []


@pytest.mark.parametrize("schema, added, named", ABSENT.values(), ids=ABSENT.keys())
def test_listing_of_an_absent_schema_is_empty_and_warned_of(postgis, public_roads, tmp_path, schema, added, named):
    store = GeoFileDatabase(tmp_path / "any.gdb", mode="create")
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        layers = store.get_layers_from_db(connection(postgis, added), schema)
    # A ready string's listing is what GDAL makes of it (a schema of the list
    # that exists, a case variant, every schema for active_schema=).
    if added is None:
        assert layers == []
    ours = [w for w in warned if "does not exist" in str(w.message)]
    assert len(ours) == 1 and ours[0].category is RuntimeWarning
    assert str(ours[0].message).startswith(f"schema {named!r} does not exist in database {database_of(postgis)!r}")
    assert ours[0].filename == __file__


def test_ready_string_that_names_no_schema_is_not_checked(postgis, public_roads, tmp_path):
    # It reads every schema; the ignored `schema` is warned of, not refused.
    with pytest.warns(RuntimeWarning, match=f"schema '{MISSING}' is ignored"):
        layers = GeoFileDatabase(tmp_path / "any.gdb", mode="create").get_layers_from_db(postgis.gdal_dsn(), MISSING)
    assert "roads" in layers


class NoTasks:
    """A store whose _run_parallel fails the test: the refusal must come
    before any task."""

    @staticmethod
    def _run_parallel(items, func):
        raise AssertionError(f"tasks were started: {list(items)}")


class NoTaskGdb(NoTasks, GeoFileDatabase):
    pass


class NoTaskTab(NoTasks, TabFileDatabase):
    pass


class NoTaskShp(NoTasks, ShapefileDatabase):
    pass


def importers(tmp_path):
    shp_dir, tab_dir = tmp_path / "shp", tmp_path / "tab"
    gd.make_file_dataset(shp_dir / "roads.shp", ROADS)
    gd.make_file_dataset(tab_dir / "roads.tab", ROADS)
    gdb = gd.make_gdb(tmp_path / "src.gdb", [ROADS, KEEP])
    return {"gdb2pg": NoTaskGdb(gdb).gdb2pg, "tab2pg": NoTaskTab(tab_dir).tab2pg, "shp2pg": NoTaskShp(shp_dir).shp2pg}


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("schema", [MISSING, "PUBLIC", HOSTILE])
@pytest.mark.parametrize("form", ["mapping", "ready string"])
@pytest.mark.parametrize("method", ["gdb2pg", "tab2pg", "shp2pg"])
def test_import_into_an_absent_schema_is_refused_before_any_task(
    postgis, public_roads, tmp_path, method, form, schema, overwrite
):
    conn = postgis.connection if form == "mapping" else postgis.gdal_dsn()
    with pytest.raises(ValueError) as refused:
        importers(tmp_path)[method](conn, schema=schema, overwrite=overwrite)
    assert str(refused.value) == (
        f"Schema {schema!r} does not exist in database {database_of(postgis)!r} (schema names are matched "
        "exactly, with case; create it first); nothing was imported"
    )
    assert postgis.sql("SELECT count(*) FROM public.roads").strip() == str(ROADS.count)
    assert postgis.sql("SELECT count(*) FROM pg_namespace WHERE nspname = 'public'").strip() == "1"


def test_import_into_an_existing_schema_still_loads(postgis, pg_schema, tmp_path):
    tab_dir = tmp_path / "tab"
    gd.make_file_dataset(tab_dir / "roads.tab", ROADS)
    TabFileDatabase(tab_dir).tab2pg(postgis.connection, schema=pg_schema)
    gd.assert_same_features(ROADS, gd.read_layer(postgis.gdal_dsn(pg_schema), "roads"))
