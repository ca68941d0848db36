"""A PostgreSQL call keeps to its own schema: imports land in the target
schema and touch no other one, whatever form the connection takes; listings
and exports read only the tables of the schema named, not those of a schema
whose name differs in case."""

from __future__ import annotations

import re
import uuid
import warnings

import pytest
from osgeo import gdal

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
    with pytest.warns(RuntimeWarning, match="schema 'PUBLIC' does not exist"):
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


# --- a schema ignored by a ready string is named -------------------------------


def read_calls(tmp_path):
    """Each method that reads a schema, as call(connection, schema)."""
    (tmp_path / "files").mkdir()
    return {
        "get_layers_from_db": lambda c, s: GeoFileDatabase(tmp_path / "l.gdb", mode="create").get_layers_from_db(c, s),
        "pg2gdb": lambda c, s: GeoFileDatabase(tmp_path / "o.gdb", mode="create").pg2gdb(c, schema=s, tables=["none"]),
        "pg2gdbf": lambda c, s: GeoFileDatabase(tmp_path / "f.gdb", mode="create").pg2gdbf(c, {}, schema=s),
        "pg2shp": lambda c, s: ShapefileDatabase(tmp_path / "files").pg2shp(c, schema=s, tables=["none"]),
        "pg2tab": lambda c, s: TabFileDatabase(tmp_path / "files").pg2tab(c, schema=s, tables=["none"]),
    }


# (schema argument, what the ready string adds, the warning expected or None)
IGNORED = {
    "plain": ("city", "", r"""schema 'city' is ignored: .* add "schemas=city" to the string"""),
    "needs quoting": ("my city", "", r"""add "schemas='my city'" to the string"""),
    "comma": ("a,b", "", r"GDAL splits its schemas= at commas; give the connection as a mapping"),
    "default": ("public", "", None),
    "the string selects it": ("city", " schemas=city", None),
    "the string selects another": ("city", " schemas=town", r"schema 'city' is ignored"),
}


@pytest.fixture
def city_and_town(postgis):
    """The schemas that IGNORED's strings select (a read of a schema that
    does not exist is refused)."""
    postgis.sql("CREATE SCHEMA city; CREATE SCHEMA town")
    yield
    postgis.sql("DROP SCHEMA city CASCADE; DROP SCHEMA town CASCADE")


@pytest.mark.parametrize("schema, added, warning", IGNORED.values(), ids=IGNORED.keys())
@pytest.mark.parametrize("method", ["get_layers_from_db", "pg2gdb", "pg2gdbf", "pg2shp", "pg2tab"])
def test_schema_ignored_by_a_ready_string_is_warned_of(postgis, city_and_town, tmp_path, method, schema, added,
                                                       warning):
    call = read_calls(tmp_path)[method]
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        call(postgis.gdal_dsn() + added, schema)
    ours = [str(w.message) for w in warned if w.category is RuntimeWarning and "is ignored" in str(w.message)]
    if warning is None:
        assert ours == []
    else:
        assert len(ours) == 1 and re.search(warning, ours[0]), ours
        assert [w.filename for w in warned if "is ignored" in str(w.message)] == [__file__]


@pytest.mark.parametrize("method", IMPORTS)
def test_import_through_a_ready_string_uses_its_schema_and_warns_nothing(postgis, pg_schema, tmp_path, method):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        importer(method, tmp_path)(postgis.gdal_dsn(), schema=pg_schema)
    assert tables(postgis, pg_schema) == ["scoped"]


# --- names that GDAL reads as lists or as structure ----------------------------


@pytest.fixture
def comma_schemas(postgis, tmp_path):
    """Schemas <a>, <b> and "<a>,<b>", holding in_a, in_b and in_ab (5
    features) and a table of public's name "scoped"; public holds its own
    "scoped" too."""
    a, b = f"a_{uuid.uuid4().hex[:8]}", f"b_{uuid.uuid4().hex[:8]}"
    names = {"a": a, "b": b, "ab": f"{a},{b}"}
    for name in names.values():
        postgis.sql(f'CREATE SCHEMA "{name}"')
    load(postgis, tmp_path, a, [gd.LayerSpec("in_a", "point", 2)])
    load(postgis, tmp_path, b, [gd.LayerSpec("in_b", "point", 3)])
    load(postgis, tmp_path, names["ab"], [gd.LayerSpec("in_ab", "line", 5)])
    load(postgis, tmp_path, "public", [SCOPED])
    yield names
    postgis.sql("; ".join(f'DROP SCHEMA "{name}" CASCADE' for name in names.values()))
    postgis.sql("DROP TABLE IF EXISTS public.scoped")


IN_AB = gd.LayerSpec("in_ab", "line", 5)


def test_comma_schema_is_listed_and_copied(postgis, comma_schemas, tmp_path):
    ab = comma_schemas["ab"]
    store = GeoFileDatabase(tmp_path / "out.gdb", mode="create")
    assert store.get_layers_from_db(postgis.connection, ab) == ["in_ab"]
    store.pg2gdb(postgis.connection, schema=ab)
    assert gd.layer_names(tmp_path / "out.gdb") == ["in_ab"]
    gd.assert_same_features(IN_AB, gd.read_layer(tmp_path / "out.gdb", "in_ab"))
    GeoFileDatabase(tmp_path / "fd.gdb", mode="create").pg2gdbf(postgis.connection, {"fd": ["in_ab"]}, schema=ab)
    gd.assert_same_features(IN_AB, gd.read_layer(tmp_path / "fd.gdb", "in_ab"))
    for cls, method, suffix in [(ShapefileDatabase, "pg2shp", ".shp"), (TabFileDatabase, "pg2tab", ".tab")]:
        out = tmp_path / method
        out.mkdir()
        getattr(cls(out), method)(postgis.connection, schema=ab)
        assert [p.name for p in out.glob(f"*{suffix}")] == [f"in_ab{suffix}"]
        gd.assert_same_features(IN_AB, gd.read_layer(out / f"in_ab{suffix}"))


@pytest.mark.parametrize("overwrite", [True, False])
@pytest.mark.parametrize("method", IMPORTS)
def test_import_into_a_comma_schema_touches_no_other(postgis, comma_schemas, tmp_path, method, overwrite):
    # public holds a "scoped" of its own, one feature short: the import must
    # neither replace nor append to it.
    postgis.sql("DELETE FROM public.scoped WHERE fid_src = 0")
    before = state(postgis, "public")
    importer(method, tmp_path)(postgis.connection, schema=comma_schemas["ab"], overwrite=overwrite)
    assert state(postgis, "public") == before
    assert tables(postgis, comma_schemas["ab"]) == ["in_ab", "scoped"]
    count = postgis.sql(f'SELECT count(*) FROM "{comma_schemas["ab"]}".scoped')
    assert int(count) == SCOPED.count


ODD_NAMES = ["t,1", "t=1", "t'1", 't"1', "t 1", "t(1)"]


def test_table_names_gdal_could_read_as_lists_or_columns_are_copied(postgis, pg_schema, tmp_path):
    for name in ODD_NAMES:
        quoted = name.replace('"', '""')
        postgis.sql(
            f'CREATE TABLE "{pg_schema}"."{quoted}" (id int, geom geometry(Point, 4326));'
            f'INSERT INTO "{pg_schema}"."{quoted}" SELECT i, ST_SetSRID(ST_MakePoint(i, i), 4326) FROM generate_series(1, 3) i'
        )
    out = tmp_path / "shp"
    out.mkdir()
    ShapefileDatabase(out).pg2shp(postgis.connection, schema=pg_schema)
    assert sorted(p.stem for p in out.glob("*.shp")) == sorted(ODD_NAMES)
    assert all(len(gd.read_layer(out / f"{name}.shp")) == 3 for name in ODD_NAMES)
    # Into feature datasets whose names hold the same characters.
    gdb = tmp_path / "fd.gdb"
    mapping = {f"fd{name}": [name] for name in ODD_NAMES}
    GeoFileDatabase(gdb, mode="create").pg2gdbf(postgis.connection, mapping, schema=pg_schema)
    ds = gdal.OpenEx(str(gdb), gdal.OF_VECTOR)
    root = ds.GetRootGroup()
    assert sorted(root.GetGroupNames()) == sorted(mapping)
    assert all(len(root.OpenGroup(group).GetVectorLayerNames()) == 1 for group in mapping)
    del root, ds
