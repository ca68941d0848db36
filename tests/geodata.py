"""Small, deterministic vector datasets made with GDAL, read-back helpers,
and a wait for a condition.

Layers are described by `LayerSpec`: a name, a geometry kind ("point",
"line", "polygon") and a feature count. Every feature carries the same
attribute set (an integer id, a real, a string and a date), derived from its
index, so that a copy can be checked value by value against its source.
"""

from __future__ import annotations

import datetime
import math
import time
from dataclasses import dataclass
from pathlib import Path

from osgeo import gdal, ogr, osr

gdal.UseExceptions()

GEOMETRY_TYPES = {"point": ogr.wkbPoint, "line": ogr.wkbLineString, "polygon": ogr.wkbPolygon}
FIELDS = (("fid_src", ogr.OFTInteger), ("value", ogr.OFTReal), ("label", ogr.OFTString), ("day", ogr.OFTDate))


@dataclass(frozen=True)
class LayerSpec:
    name: str
    kind: str = "point"
    count: int = 10


def srs_wgs84() -> osr.SpatialReference:
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return srs


def geometry_wkt(kind: str, i: int) -> str:
    x = -10.0 + (i % 100) * 0.1
    y = 40.0 + (i // 100) * 0.1
    if kind == "point":
        return f"POINT ({x:.4f} {y:.4f})"
    if kind == "line":
        return f"LINESTRING ({x:.4f} {y:.4f},{x + 0.05:.4f} {y + 0.02:.4f},{x + 0.08:.4f} {y - 0.01:.4f})"
    d = 0.04
    return f"POLYGON (({x:.4f} {y:.4f},{x + d:.4f} {y:.4f},{x + d:.4f} {y + d:.4f},{x:.4f} {y + d:.4f},{x:.4f} {y:.4f}))"


def attributes(i: int) -> dict:
    day = datetime.date(2020, 1, 1) + datetime.timedelta(days=i % 365)
    return {
        "fid_src": i,
        "value": round(math.sin(i) * 1000.0, 3),
        "label": f"feature {i} é",
        "day": day.isoformat().replace("-", "/"),
    }


def fill_layer(layer: ogr.Layer, spec: LayerSpec) -> None:
    for name, ftype in FIELDS:
        layer.CreateField(ogr.FieldDefn(name, ftype))
    defn = layer.GetLayerDefn()
    layer.StartTransaction()
    for i in range(spec.count):
        feature = ogr.Feature(defn)
        for key, value in attributes(i).items():
            feature.SetField(key, value)
        feature.SetGeometry(ogr.CreateGeometryFromWkt(geometry_wkt(spec.kind, i)))
        layer.CreateFeature(feature)
    layer.CommitTransaction()


def make_gdb(path: Path | str, layers: list[LayerSpec]) -> Path:
    """A new File Geodatabase at `path` holding `layers`."""
    path = Path(path)
    ds = ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(path))
    for spec in layers:
        layer = ds.CreateLayer(
            spec.name, srs_wgs84(), GEOMETRY_TYPES[spec.kind], ["TARGET_ARCGIS_VERSION=ARCGIS_PRO_3_2_OR_LATER"]
        )
        fill_layer(layer, spec)
    ds = None
    return path


def make_file_dataset(path: Path | str, spec: LayerSpec) -> Path:
    """A one-layer Shapefile or TAB dataset, by the suffix of `path`."""
    path = Path(path)
    driver = {".shp": "ESRI Shapefile", ".tab": "MapInfo File"}[path.suffix.lower()]
    path.parent.mkdir(parents=True, exist_ok=True)
    ds = ogr.GetDriverByName(driver).CreateDataSource(str(path))
    fill_layer(ds.CreateLayer(spec.name, srs_wgs84(), GEOMETRY_TYPES[spec.kind]), spec)
    ds = None
    return path


def layer_names(path_or_conn: Path | str) -> list[str]:
    # No OF_VECTOR: GDAL refuses to open a geodatabase without layers as a
    # vector dataset.
    ds = gdal.OpenEx(str(path_or_conn))
    return [ds.GetLayerByIndex(i).GetName() for i in range(ds.GetLayerCount())]


def read_layer(path_or_conn: Path | str, layer: str | None = None) -> list[tuple[dict, str]]:
    """(attributes, geometry WKT) of every feature, ordered by fid_src.

    Attribute names are compared lower-case (PostgreSQL launders them), and
    only the attributes of FIELDS are kept.
    """
    ds = gdal.OpenEx(str(path_or_conn), gdal.OF_VECTOR)
    lyr = ds.GetLayerByName(layer) if layer is not None else ds.GetLayerByIndex(0)
    if lyr is None:
        raise KeyError(f"no layer {layer!r} in {path_or_conn}")
    wanted = {name for name, _ in FIELDS}
    rows = []
    for feature in lyr:
        items = {k.lower(): v for k, v in feature.items().items() if k.lower() in wanted}
        geom = feature.GetGeometryRef()
        rows.append((items, geom.ExportToIsoWkt() if geom is not None else ""))
    rows.sort(key=lambda row: row[0].get("fid_src", 0))
    return rows


def read_dataset(path_or_conn: Path | str) -> dict[str, list[tuple[dict, str]]]:
    """Every layer of a dataset read back by name, as read_layer reads it;
    fails on any message GDAL reports meanwhile on this thread (a
    geodatabase whose index declares fewer records than its table, say)."""
    messages = []
    gdal.PushErrorHandler(lambda err_class, err_no, message: messages.append(message))
    try:
        layers = {name: read_layer(path_or_conn, name) for name in layer_names(path_or_conn)}
    finally:
        gdal.PopErrorHandler()
    assert messages == [], messages
    return layers


def wait_until(condition, what: str, timeout: float = 30.0, interval: float = 0.02):
    """condition() called until it gives a true value, which is returned;
    fails the test, naming `what` that never happened, after `timeout`
    seconds."""
    deadline = time.monotonic() + timeout
    while not (value := condition()):
        assert time.monotonic() < deadline, f"{what} after {timeout} s"
        time.sleep(interval)
    return value


def geometry_type_name(path_or_conn: Path | str, layer: str) -> str:
    ds = gdal.OpenEx(str(path_or_conn), gdal.OF_VECTOR)
    return ogr.GeometryTypeToName(ds.GetLayerByName(layer).GetGeomType())


def coordinates(geom: ogr.Geometry) -> list[tuple[float, float]]:
    """Every vertex of a geometry, parts in order (multi or not)."""
    if geom.GetGeometryCount() > 0:
        return [xy for i in range(geom.GetGeometryCount()) for xy in coordinates(geom.GetGeometryRef(i))]
    return [(geom.GetX(i), geom.GetY(i)) for i in range(geom.GetPointCount())]


def same_geometry(wkt_a: str, wkt_b: str, tolerance: float = 1e-6) -> bool:
    """The same shape up to `tolerance`, whether promoted to multi or not.

    Polygons compare by area of their difference (formats differ in ring
    orientation); points and lines vertex by vertex.
    """
    ga = ogr.CreateGeometryFromWkt(wkt_a)
    gb = ogr.CreateGeometryFromWkt(wkt_b)
    if ga.GetDimension() == 2 or gb.GetDimension() == 2:
        return ga.SymDifference(gb).GetArea() <= tolerance * max(ga.GetArea(), 1e-12) + 1e-12
    a = coordinates(ga)
    b = coordinates(gb)
    return len(a) == len(b) and all(
        abs(xa - xb) <= tolerance and abs(ya - yb) <= tolerance for (xa, ya), (xb, yb) in zip(a, b)
    )


def assert_same_features(expected: LayerSpec, rows: list[tuple[dict, str]]) -> None:
    """rows hold exactly the features that `expected` generated."""
    assert len(rows) == expected.count, f"{expected.name}: {len(rows)} features, expected {expected.count}"
    for i, (attrs, wkt) in enumerate(rows):
        want = attributes(i)
        assert attrs["fid_src"] == want["fid_src"], (expected.name, i, attrs)
        assert math.isclose(attrs["value"], want["value"], abs_tol=1e-6), (expected.name, i, attrs)
        assert attrs["label"] == want["label"], (expected.name, i, attrs)
        assert str(attrs["day"]).replace("-", "/")[:10] == want["day"], (expected.name, i, attrs)
        assert same_geometry(geometry_wkt(expected.kind, i), wkt), (expected.name, i, wkt)


def new_crs() -> osr.SpatialReference:
    """A Transverse Mercator of its own (a random false easting), without an
    EPSG code: not yet in any database's spatial_ref_sys."""
    import secrets

    srs = osr.SpatialReference()
    false_easting = 100_000 + secrets.randbelow(900_000)
    srs.ImportFromProj4(
        f"+proj=tmerc +lat_0=0 +lon_0=9 +k=0.9996 +x_0={false_easting} +y_0=0 +ellps=GRS80 +units=m +no_defs"
    )
    return srs



def make_file_dataset_in_crs(path: Path | str, spec: LayerSpec, srs: osr.SpatialReference) -> Path:
    """make_file_dataset, with the layer in `srs`."""
    path = Path(path)
    driver = {".shp": "ESRI Shapefile", ".tab": "MapInfo File"}[path.suffix.lower()]
    path.parent.mkdir(parents=True, exist_ok=True)
    ds = ogr.GetDriverByName(driver).CreateDataSource(str(path))
    fill_layer(ds.CreateLayer(spec.name, srs, GEOMETRY_TYPES[spec.kind]), spec)
    ds = None
    return path
