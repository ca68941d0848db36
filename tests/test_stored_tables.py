"""What a load stores in PostgreSQL is what GDAL's own translation of the
same layer stores: the catalogs of the two schemas compared whole (tables,
columns with their types and defaults, constraints, indexes by name and
definition, sequences, comments, geometry_columns, GDAL's metadata rows)
and every row. The loads make the spatial index after the rows, under the
name that GDAL gives it; the layer names take each of GDAL's ways of naming
an index (full name, shorter suffix, geometry column by position, cut table
name with a hash) and a table name that GDAL itself shortens."""

from __future__ import annotations

import json
import uuid

import pytest
from osgeo import gdal, ogr

import geodata as gd
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase

gdal.UseExceptions()

# (layer name, kind); the geodatabase's geometry column is "shape", the
# Shapefiles' "wkb_geometry".
LAYERS = [
    ("roads", "line"),
    ("wells", "point"),
    ("Flurstücke", "polygon"),  # non-ASCII, upper case laundered
    ("a" * 50, "point"),  # <table>_shape_idx
    ("b" * 48, "line"),  # <table>_wkb_geometry_idx too long: <table>_0_geom_idx (Shapefile)
    ("c" * 54, "polygon"),  # <table cut>_<md5>_0_geom_idx
    ("x" + "ü" * 28, "point"),  # 57 bytes, not ASCII: indexed by GDAL itself, which may cut a character
    ("d" * 70, "point"),  # longer than PostgreSQL's names: GDAL shortens the table and indexes it itself
]
NO_GEOMETRY = "attributes_only"

CATALOG = """
SELECT json_build_object(
 'relations', (SELECT json_agg(json_build_object('name', c.relname, 'kind', c.relkind,
        'persistence', c.relpersistence, 'options', c.reloptions, 'comment', obj_description(c.oid, 'pg_class'))
        ORDER BY c.relname) FROM pg_class c WHERE c.relnamespace = '{s}'::regnamespace),
 'columns', (SELECT json_agg(json_build_object('table', c.relname, 'n', a.attnum, 'name', a.attname,
        'type', format_type(a.atttypid, a.atttypmod), 'not_null', a.attnotnull,
        'default', pg_get_expr(d.adbin, d.adrelid), 'comment', col_description(c.oid, a.attnum))
        ORDER BY c.relname, a.attnum)
        FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid
        LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
        WHERE c.relnamespace = '{s}'::regnamespace AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped),
 'constraints', (SELECT json_agg(json_build_object('table', conrelid::regclass::text, 'name', conname,
        'definition', pg_get_constraintdef(oid)) ORDER BY conname) FROM pg_constraint
        WHERE connamespace = '{s}'::regnamespace),
 'indexes', (SELECT json_agg(json_build_object('table', tablename, 'name', indexname, 'definition', indexdef)
        ORDER BY indexname) FROM pg_indexes WHERE schemaname = '{s}'),
 'sequences', (SELECT json_agg(json_build_object('name', sequencename, 'type', data_type::text,
        'last', last_value) ORDER BY sequencename) FROM pg_sequences WHERE schemaname = '{s}'),
 'geometry_columns', (SELECT json_agg(json_build_object('table', f_table_name, 'column', f_geometry_column,
        'dimensions', coord_dimension, 'srid', srid, 'type', type) ORDER BY f_table_name)
        FROM geometry_columns WHERE f_table_schema = '{s}')
)
"""


def stored(postgis, schema: str, column_order: bool = True) -> dict:
    """The catalog of `schema`, its name replaced, and a digest of each
    table's rows; without `column_order`, the columns of each table by name
    alone."""
    snapshot = json.loads(postgis.sql(CATALOG.format(s=schema)))
    if not column_order:
        for column in snapshot["columns"]:
            del column["n"]
        snapshot["columns"].sort(key=lambda c: (c["table"], c["name"]))
    if postgis.sql("SELECT to_regclass('ogr_system_tables.metadata') IS NOT NULL").strip() == "t":
        snapshot["metadata"] = postgis.sql(
            "SELECT json_agg(json_build_object('table', table_name, 'metadata', metadata) ORDER BY table_name) "
            f"FROM ogr_system_tables.metadata WHERE schema_name = '{schema}'").strip()
    tables = [r["name"] for r in snapshot["relations"] if r["kind"] == "r"]
    snapshot["rows"] = {
        t: postgis.sql(f"SELECT count(*), md5(string_agg(to_jsonb(r)::text, E'\\n' ORDER BY to_jsonb(r)::text)) "
                       f"FROM \"{schema}\".\"{t}\" r").strip()
        for t in tables
    }
    return json.loads(json.dumps(snapshot).replace(schema, "<schema>"))


@pytest.fixture
def two_schemas(postgis):
    names = [f"t_{uuid.uuid4().hex[:12]}" for _ in range(2)]
    for name in names:
        postgis.sql(f'CREATE SCHEMA "{name}"')
    yield names
    postgis.sql("SET lock_timeout = '10s'; " + "; ".join(f'DROP SCHEMA "{n}" CASCADE' for n in names))


def gdal_translation(postgis, source_path, layer: str, schema: str) -> None:
    """GDAL's own translation of one layer, as the package's options name it."""
    src = ogr.Open(str(source_path))
    options = gdal.VectorTranslateOptions(format="PostgreSQL", layers=[layer], geometryType="PROMOTE_TO_MULTI",
                                          layerCreationOptions=[f"SCHEMA={schema}", "OVERWRITE=YES"])
    assert gdal.VectorTranslate(postgis.gdal_dsn(), src, options=options) is not None


def make_gdb_with_table(path):
    gd.make_gdb(path, [gd.LayerSpec(name, kind, 25) for name, kind in LAYERS])
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR | gdal.OF_UPDATE)
    layer = ds.CreateLayer(NO_GEOMETRY, None, ogr.wkbNone)
    for name, ftype in gd.FIELDS:
        layer.CreateField(ogr.FieldDefn(name, ftype))
    for i in range(5):
        feature = ogr.Feature(layer.GetLayerDefn())
        for key, value in gd.attributes(i).items():
            feature.SetField(key, value)
        layer.CreateFeature(feature)
    ds = None
    return path


@pytest.mark.parametrize("overwrite", [False, True])
def test_gdb2pg_stores_what_gdal_stores(tmp_path, postgis, two_schemas, threads, overwrite):
    ours, theirs = two_schemas
    source = make_gdb_with_table(tmp_path / "source.gdb")
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=ours, overwrite=overwrite)
    for layer in gd.layer_names(source):
        gdal_translation(postgis, source, layer, theirs)
    expected = stored(postgis, theirs)
    assert len(expected["indexes"]) == 2 * len(LAYERS) + 1  # a key and a spatial index each, the key alone
    assert stored(postgis, ours) == expected


@pytest.fixture
def shapefile_loads(tmp_path, postgis, two_schemas, threads):
    """The Shapefiles of LAYERS loaded by shp2pg into one schema and by GDAL
    into the other: (ours, theirs) as `stored` gives them."""
    ours, theirs = two_schemas
    store = tmp_path / "shapes"
    for name, kind in LAYERS:
        gd.make_file_dataset(store / f"{name}.shp", gd.LayerSpec(name, kind, 25))
    ShapefileDatabase(store).shp2pg(postgis.connection, schema=ours, overwrite=True)
    for path in sorted(store.glob("*.shp")):
        gdal_translation(postgis, path, path.stem, theirs)
    # GDAL places a Shapefile's geometry column after the attributes when its
    # metadata table does not exist as it creates the layer and before them
    # when it does (with the same options, from GDAL alone), so the columns
    # are compared by name.
    return stored(postgis, ours, column_order=False), stored(postgis, theirs, column_order=False)


def test_shp2pg_stores_what_gdal_stores(shapefile_loads):
    got, expected = shapefile_loads
    assert len(expected["indexes"]) == 2 * len(LAYERS)
    assert {k: v for k, v in got.items() if k != "metadata"} == {k: v for k, v in expected.items() if k != "metadata"}


@pytest.fixture
def fresh_metadata_schema(postgis):
    """A database without GDAL's metadata schema, as before a first load:
    GDAL's driver looks for its table as each load creates its layer."""
    postgis.sql("DROP SCHEMA IF EXISTS ogr_system_tables CASCADE")


def test_shp2pg_stores_gdal_metadata_rows(fresh_metadata_schema, shapefile_loads):
    # The first loads into such a database, at 4 threads, left out the row
    # (the DBF date) of one or two tables in most runs: they had looked for
    # the table before the first load made it.
    got, expected = shapefile_loads
    assert got["metadata"] == expected["metadata"]
