"""A PostgreSQL call keeps to its own schema: imports land in the target
schema and touch no other one, whatever form the connection takes; listings
and exports read only the tables of the schema named, not those of a schema
whose name differs in case."""

from __future__ import annotations

import uuid

import pytest

import geodata as gd
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase
from quillor.vexmora.tab import TabFileDatabase

SCOPED = gd.LayerSpec("scoped", "point", 7)


@pytest.fixture
def schemas(postgis):
    """Three new schemas: one whose name holds a dot, and two whose names
    differ only in case."""
    base = f"s_{uuid.uuid4().hex[:10]}"
    names = {"dotted": f"{base}.d", "lower": f"{base}_c", "upper": f"{base.upper()}_C"}
    for name in names.values():
        postgis.sql(f'CREATE SCHEMA "{name}"')
    postgis.sql("DROP TABLE IF EXISTS public.scoped")
    yield names
    postgis.sql("; ".join(f'DROP SCHEMA "{name}" CASCADE' for name in names.values()))
    postgis.sql("DROP TABLE IF EXISTS public.scoped")


def load(postgis, tmp_path, schema, specs):
    source = gd.make_gdb(tmp_path / f"load_{uuid.uuid4().hex[:6]}.gdb", specs)
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=schema)


def state(postgis, schema, table="scoped"):
    return postgis.sql(f'SELECT count(*), string_agg(label, \',\' ORDER BY fid_src) FROM "{schema}"."{table}"')


def tables(postgis, schema):
    out = postgis.sql(f"SELECT table_name FROM information_schema.tables WHERE table_schema = '{schema}'")
    return sorted(out.split())


def importer(method, tmp_path):
    """The import method of each module, over a source holding SCOPED."""
    if method == "gdb2pg":
        return GeoFileDatabase(gd.make_gdb(tmp_path / "src.gdb", [SCOPED])).gdb2pg
    cls, suffix = {"tab2pg": (TabFileDatabase, ".tab"), "shp2pg": (ShapefileDatabase, ".shp")}[method]
    directory = tmp_path / "src"
    gd.make_file_dataset(directory / f"scoped{suffix}", SCOPED)
    return getattr(cls(directory), method)


def connection_of(postgis, form):
    return postgis.connection if form == "mapping" else postgis.gdal_dsn()


IMPORTS = ["gdb2pg", "tab2pg", "shp2pg"]


@pytest.mark.parametrize("overwrite", [True, False])
@pytest.mark.parametrize("target", ["dotted", "upper"])
@pytest.mark.parametrize("form", ["mapping", "ready string"])
@pytest.mark.parametrize("method", IMPORTS)
def test_import_lands_in_its_schema_alone(postgis, schemas, tmp_path, method, form, target, overwrite):
    # Tables of the same name in public (what a ready string shows) and in
    # the schema whose name differs from the target's only in case; each
    # carries a trace so that a replacement or an append would show.
    for bystander in ("public", schemas["lower"]):
        load(postgis, tmp_path, bystander, [SCOPED])
        postgis.sql(f'DELETE FROM "{bystander}".scoped WHERE fid_src = 0')
    before = {name: state(postgis, name) for name in ("public", schemas["lower"])}

    importer(method, tmp_path)(connection_of(postgis, form), schema=schemas[target], overwrite=overwrite)

    assert {name: state(postgis, name) for name in before} == before
    assert tables(postgis, schemas[target]) == ["scoped"]
    gd.assert_same_features(SCOPED, gd.read_layer(postgis.gdal_dsn(f"'{schemas[target]}'"), "scoped"))


@pytest.mark.parametrize("method", IMPORTS)
def test_ready_string_that_keeps_another_schema_current_is_refused_for_a_dotted_schema(
    postgis, schemas, tmp_path, method
):
    load(postgis, tmp_path, "public", [SCOPED])
    before = state(postgis, "public")
    with pytest.raises(ValueError, match="is not the current schema of the connection"):
        importer(method, tmp_path)(postgis.gdal_dsn("public"), schema=schemas["dotted"], overwrite=True)
    assert state(postgis, "public") == before
    assert tables(postgis, schemas["dotted"]) == []


@pytest.fixture
def case_twins(postgis, schemas, tmp_path):
    """`lower` holds scoped (7 features) and lower_only; `upper` holds a
    scoped of its own (3 features) and upper_only."""
    load(postgis, tmp_path, schemas["lower"], [SCOPED, gd.LayerSpec("lower_only", "point", 2)])
    load(postgis, tmp_path, schemas["upper"], [gd.LayerSpec("scoped", "point", 3), gd.LayerSpec("upper_only", "line", 4)])
    return schemas


def test_listing_shows_only_the_schema_named(postgis, case_twins, tmp_path):
    store = GeoFileDatabase(tmp_path / "any.gdb", mode="create")
    assert sorted(store.get_layers_from_db(postgis.connection, case_twins["upper"])) == ["scoped", "upper_only"]
    assert sorted(store.get_layers_from_db(postgis.connection, case_twins["lower"])) == ["lower_only", "scoped"]
    # No schema of that name: GDAL would list those of "public".
    load(postgis, tmp_path, "public", [SCOPED])
    assert store.get_layers_from_db(postgis.connection, "PUBLIC") == []


def test_pg2gdb_copies_only_the_schema_named(postgis, case_twins, tmp_path):
    out = tmp_path / "out.gdb"
    GeoFileDatabase(out, mode="create").pg2gdb(postgis.connection, schema=case_twins["upper"])
    assert sorted(gd.layer_names(out)) == ["scoped", "upper_only"]
    gd.assert_same_features(gd.LayerSpec("scoped", "point", 3), gd.read_layer(out, "scoped"))


def test_pg2gdbf_refuses_a_schema_that_does_not_exist_as_written(postgis, schemas, tmp_path):
    # GDAL would read "scoped" out of public, the schema left current.
    load(postgis, tmp_path, "public", [SCOPED])
    out = gd.make_gdb(tmp_path / "keep.gdb", [gd.LayerSpec("keep", "point", 2)])
    with pytest.raises(ValueError, match="Schema 'PUBLIC' does not exist"):
        GeoFileDatabase(out).pg2gdbf(postgis.connection, {"fd": ["scoped"]}, schema="PUBLIC")
    assert gd.layer_names(out) == ["keep"]


@pytest.mark.parametrize("cls, method, suffix", [(TabFileDatabase, "pg2tab", ".tab"), (ShapefileDatabase, "pg2shp", ".shp")])
def test_file_export_copies_only_the_schema_named(postgis, case_twins, tmp_path, cls, method, suffix):
    out = tmp_path / "out"
    out.mkdir()
    getattr(cls(out), method)(postgis.connection, schema=case_twins["upper"])
    assert sorted(p.name for p in out.glob(f"*{suffix}")) == [f"scoped{suffix}", f"upper_only{suffix}"]
    gd.assert_same_features(gd.LayerSpec("scoped", "point", 3), gd.read_layer(out / f"scoped{suffix}"))
