"""Exports keep each layer's coordinate system as GDAL's default open reads
it: the tasks open the geodatabase without looking coordinate systems up in
PROJ's database, and must fall back to the default open wherever that
lookup changes what a layer carries."""

from __future__ import annotations

import re

import pytest
from osgeo import gdal, ogr, osr

from staging_knobs import stage_on_disk
import quillor.vexmora.gdb as vgdb
from quillor.vexmora.gdb import GeoFileDatabase

gdal.UseExceptions()

# Lambert Conformal Conic on NAD83 / Texas South Central's parameters, in US
# feet, on a datum with no name: no EPSG equivalent exists.
UNKNOWN_DATUM = (
    'PROJCS["unnamed",GEOGCS["GRS 1980(IUGG, 1980)",DATUM["unknown",SPHEROID["GRS80",6378137,298.257222101]],'
    'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Lambert_Conformal_Conic_2SP"],'
    'PARAMETER["standard_parallel_1",30.28333333333333],PARAMETER["standard_parallel_2",28.38333333333333],'
    'PARAMETER["latitude_of_origin",27.83333333333333],PARAMETER["central_meridian",-99],'
    'PARAMETER["false_easting",1968500],PARAMETER["false_northing",13123333.33333333],'
    'UNIT["US survey foot",0.3048006096012192]]'
)


def coordinate_systems():
    """Layer name -> coordinate system, one of each way a geodatabase holds one."""
    epsg = osr.SpatialReference()
    epsg.ImportFromEPSG(2278)
    # The same system without its EPSG code, as WKT1 and as ESRI WKT: GDAL's
    # default open identifies both as EPSG:2278.
    bare = osr.SpatialReference(re.sub(r',AUTHORITY\["EPSG","\d+"\]', "", epsg.ExportToWkt()))
    esri = epsg.Clone()
    esri.MorphToESRI()
    return {
        "with_code": epsg,
        "without_code": bare,
        "esri_wkt": osr.SpatialReference(esri.ExportToWkt()),
        "unknown_datum": osr.SpatialReference(UNKNOWN_DATUM),
        "no_srs": None,
    }


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    path = tmp_path_factory.mktemp("srs") / "srs.gdb"
    ds = ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(path))
    for name, srs in coordinate_systems().items():
        layer = ds.CreateLayer(name, srs, ogr.wkbPoint)
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (2000000 13000000)"))
        layer.CreateFeature(feature)
    ds = None
    return path




def default_translation(destination, source, **options):
    """Each layer copied from a default open, as ogr2ogr copies it."""
    src = ogr.Open(str(source))
    for name in coordinate_systems():
        target = destination(name)
        gdal.VectorTranslate(target, src, options=gdal.VectorTranslateOptions(layers=[name], **options))


def test_gdb2shape_writes_the_projection_files_of_a_default_open(tmp_path, source, threads):
    GeoFileDatabase(source).gdb2shape(tmp_path / "out")
    (tmp_path / "ref").mkdir()
    default_translation(lambda name: str(tmp_path / "ref" / f"{name}.shp"), source, format="ESRI Shapefile")
    for name in coordinate_systems():
        ref = tmp_path / "ref" / f"{name}.prj"
        out = tmp_path / "out" / f"{name}.prj"
        assert out.exists() == ref.exists(), name
        if ref.exists():
            assert out.read_text() == ref.read_text(), name


def test_gdb2pg_gives_each_table_the_srid_of_a_default_open(postgis, pg_schema, source, threads):
    reference = f"{pg_schema}_ref"
    postgis.sql(f'CREATE SCHEMA "{reference}"')
    try:
        GeoFileDatabase(source).gdb2pg(postgis.connection, schema=pg_schema)
        default_translation(lambda name: postgis.gdal_dsn(reference), source, format="PostgreSQL",
                            geometryType="PROMOTE_TO_MULTI", layerCreationOptions=[f"SCHEMA={reference}"])

        def srids(schema):
            out = postgis.sql(f"SELECT f_table_name, srid FROM geometry_columns WHERE f_table_schema = '{schema}'")
            return dict(line.split("|") for line in out.split())

        loaded, expected = srids(pg_schema), srids(reference)
        assert loaded == expected
        assert expected["without_code"] == expected["esri_wkt"] == "2278"
    finally:
        postgis.sql(f'SET lock_timeout = \'10s\'; DROP SCHEMA "{reference}" CASCADE')


def stored_coordinate_systems(path):
    """Item name -> the coordinate-system elements of its definition in the
    geodatabase's catalog (what ArcGIS reads), and the layers' systems as
    GDAL's default open reads them."""
    ds = ogr.Open(str(path))
    stored = {}
    for item in ds.GetLayerByName("GDB_Items"):
        found = re.findall(r"<(WKT|WKID|LatestWKID|XOrigin|YOrigin|XYScale|XYTolerance)>([^<]*)</",
                           item.GetField("Definition") or "")
        if found:
            stored[item.GetField("Name")] = found
    read = {}
    for i in range(ds.GetLayerCount()):
        layer = ds.GetLayer(i)
        srs = layer.GetSpatialRef()
        read[layer.GetName()] = (srs.ExportToWkt(["FORMAT=WKT2_2019"]) if srs else None, layer.GetFeatureCount())
    return stored, read


def plain_write(target, pg_dsn, tables, mode=None, dataset=None):
    """Each table translated from PostgreSQL into the geodatabase with GDAL's
    defaults, one after the other, as ogr2ogr writes them."""
    for table in tables:
        options = {"format": "OpenFileGDB", "layers": [table]}
        if dataset is not None:
            options["layerCreationOptions"] = [f"FEATURE_DATASET={dataset}"]
        if target.exists():
            options["accessMode"] = mode or "update"
        gdal.VectorTranslate(str(target), pg_dsn, options=gdal.VectorTranslateOptions(**options))


@pytest.mark.parametrize("staging", ["memory", "disk"])
def test_geodatabase_writes_store_the_coordinate_systems_of_a_default_translation(
        tmp_path, postgis, pg_schema, source, threads, monkeypatch, staging):
    # The writes open the geodatabase without the coordinate-system lookups;
    # what they store (new layers, appends, feature datasets) must be what a
    # translation with GDAL's defaults stores, whether a table was staged in
    # memory or in a scratch geodatabase.
    if staging == "disk":
        stage_on_disk(monkeypatch)
    GeoFileDatabase(source).gdb2pg(postgis.connection, schema=pg_schema)
    pg_dsn = postgis.gdal_dsn(pg_schema)
    tables = list(coordinate_systems())
    written, reference = tmp_path / "written.gdb", tmp_path / "reference.gdb"
    GeoFileDatabase(written, mode="create").pg2gdb(postgis.connection, schema=pg_schema)
    GeoFileDatabase(written).pg2gdb(postgis.connection, schema=pg_schema, mode="append")
    plain_write(reference, pg_dsn, tables)
    plain_write(reference, pg_dsn, tables, mode="append")
    assert stored_coordinate_systems(written) == stored_coordinate_systems(reference)
    assert stored_coordinate_systems(written)[1]["unknown_datum"][1] == 2

    datasets = {"odd": ["unknown_datum", "no_srs"], "texas": ["with_code", "without_code", "esri_wkt"]}
    written, reference = tmp_path / "written_fd.gdb", tmp_path / "reference_fd.gdb"
    GeoFileDatabase(written, mode="create").pg2gdbf(postgis.connection, datasets, schema=pg_schema)
    for dataset, members in datasets.items():
        plain_write(reference, pg_dsn, members, dataset=dataset)
    stored, read = stored_coordinate_systems(written)
    assert (stored, read) == stored_coordinate_systems(reference)
    assert {"odd", "texas"} <= set(stored)
