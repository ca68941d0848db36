"""Benchmark data: a File Geodatabase of eight layers and the same layers as
Shapefiles, generated with GDAL from a seeded random generator.

The layers look like a municipal data set in UTM zone 33N: address points,
trees and poles; roads, rivers and power lines as random walks; parcels
(some with a hole) and buildings (rotated rectangles). Every feature carries
an integer, a 64-bit integer, a real, a free-text and a coded string, a date
and a timestamp, with some nulls. The rows are written as CSV text with WKT
geometries and translated by GDAL into the geodatabase (the fastest way to
make 800,000 features from Python), and the same rows into the Shapefiles.

Data sets are cached under build/bench-data/, keyed by the feature count and
a hash of this file, so a change here regenerates them.
"""

from __future__ import annotations

import hashlib
import json
import math
import random
import shutil
from dataclasses import dataclass
from pathlib import Path

from osgeo import gdal, ogr

gdal.UseExceptions()

SEED = 20240611
SRS = "EPSG:32633"
X0, Y0, EXTENT = 300_000.0, 5_700_000.0, 100_000.0

# name, geometry kind
LAYERS = (
    ("addresses", "point"),
    ("trees", "point"),
    ("poles", "point"),
    ("roads", "line"),
    ("rivers", "line"),
    ("power_lines", "line"),
    ("parcels", "polygon"),
    ("buildings", "polygon"),
)
GEOMETRY_TYPE = {"point": "POINT", "line": "LINESTRING", "polygon": "POLYGON"}

FIELDS = ("id", "ext_id", "value", "name", "category", "surveyed", "updated")
CSVT = '"WKT","Integer","Integer64","Real","String(80)","String(20)","Date","DateTime"\n'
# Shapefiles get a fixed width for the real field, as Shapefile writers
# usually give one (GDAL's default width for a double does not fit MapInfo's
# decimal fields).
CSVT_SHP = CSVT.replace('"Real"', '"Real(16.3)"')
CATEGORIES = ("residential", "commercial", "industrial", "public", "agricultural", "forest", "water", "unknown")
WORDS = ("Linden", "Birken", "Garten", "Haupt", "Mühlen", "Kirch", "Schul", "Berg", "Wald", "See",
         "Straße", "Weg", "Allee", "Platz", "Ring", "Gasse", "Höhe", "Feld", "Bach", "Brücke")


@dataclass(frozen=True)
class DataSet:
    """Where one generated data set lives, and what it holds."""

    root: Path
    features: int

    @property
    def gdb(self) -> Path:
        return self.root / "source.gdb"

    @property
    def shp_dir(self) -> Path:
        return self.root / "shp"

    @property
    def layer_names(self) -> list[str]:
        return [name for name, _ in LAYERS]

    @property
    def counts(self) -> dict[str, int]:
        return {name: self.features for name, _ in LAYERS}

    def size_mb(self) -> float:
        return sum(p.stat().st_size for p in self.root.rglob("*") if p.is_file()) / 1e6


def _coord(v: float) -> str:
    return f"{v:.2f}"


def _point(rng: random.Random) -> str:
    return f"POINT ({_coord(X0 + rng.random() * EXTENT)} {_coord(Y0 + rng.random() * EXTENT)})"


def _line(rng: random.Random) -> str:
    x, y = X0 + rng.random() * EXTENT, Y0 + rng.random() * EXTENT
    heading = rng.random() * 2 * math.pi
    parts = []
    for _ in range(rng.randint(2, 24)):
        parts.append(f"{_coord(x)} {_coord(y)}")
        heading += rng.gauss(0.0, 0.4)
        step = rng.uniform(5.0, 50.0)
        x += step * math.cos(heading)
        y += step * math.sin(heading)
    return "LINESTRING (" + ",".join(parts) + ")"


def _ring(cx: float, cy: float, radii: list[float], scale: float, reverse: bool) -> str:
    n = len(radii)
    pts = []
    for k in range(n):
        a = 2 * math.pi * k / n
        pts.append(f"{_coord(cx + scale * radii[k] * math.cos(a))} {_coord(cy + scale * radii[k] * math.sin(a))}")
    if reverse:
        pts.reverse()
    pts.append(pts[0])
    return "(" + ",".join(pts) + ")"


def _parcel(rng: random.Random) -> str:
    cx, cy = X0 + rng.random() * EXTENT, Y0 + rng.random() * EXTENT
    base = rng.uniform(10.0, 40.0)
    radii = [base * rng.uniform(0.7, 1.0) for _ in range(rng.randint(4, 24))]
    rings = [_ring(cx, cy, radii, 1.0, False)]
    if rng.random() < 0.05:
        rings.append(_ring(cx, cy, [base * 0.3] * 6, 1.0, True))
    return "POLYGON (" + ",".join(rings) + ")"


def _building(rng: random.Random) -> str:
    cx, cy = X0 + rng.random() * EXTENT, Y0 + rng.random() * EXTENT
    w, h = rng.uniform(6.0, 30.0), rng.uniform(6.0, 20.0)
    a = rng.random() * math.pi
    ca, sa = math.cos(a), math.sin(a)
    corners = [(-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (-w / 2, h / 2), (-w / 2, -h / 2)]
    pts = ",".join(f"{_coord(cx + dx * ca - dy * sa)} {_coord(cy + dx * sa + dy * ca)}" for dx, dy in corners)
    return f"POLYGON (({pts}))"


GEOMETRY = {"addresses": _point, "trees": _point, "poles": _point, "roads": _line, "rivers": _line,
            "power_lines": _line, "parcels": _parcel, "buildings": _building}


def _row(rng: random.Random, i: int, wkt: str) -> str:
    value = "" if rng.random() < 0.05 else f"{rng.uniform(-1e4, 1e5):.3f}"
    if rng.random() < 0.05:
        name = ""
    else:
        name = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4))) + f" {rng.randint(1, 300)}"
    day = rng.randint(0, 9000)
    y, d = 2000 + day // 365, day % 365
    month, mday = 1 + d // 31 % 12, 1 + d % 28
    surveyed = "" if rng.random() < 0.03 else f"{y:04d}/{month:02d}/{mday:02d}"
    secs = rng.randint(0, 86399)
    updated = f"{y:04d}/{month:02d}/{mday:02d} {secs // 3600:02d}:{secs // 60 % 60:02d}:{secs % 60:02d}"
    ext_id = 10_000_000_000 + i * 7919
    return f'"{wkt}",{i},{ext_id},{value},"{name}",{rng.choice(CATEGORIES)},{surveyed},{updated}\n'


def _write_csv(path: Path, layer: str, features: int, seed: int) -> None:
    rng = random.Random(seed)
    make = GEOMETRY[layer]
    with open(path, "w", encoding="utf-8") as out:
        out.write("WKT," + ",".join(FIELDS) + "\n")
        for i in range(features):
            out.write(_row(rng, i, make(rng)))


def _open_csv(path: Path, csvt: str):
    path.with_suffix(".csvt").write_text(csvt)
    return gdal.OpenEx(str(path), gdal.OF_VECTOR, open_options=["KEEP_GEOM_COLUMNS=NO"])


def _generate(root: Path, features: int) -> None:
    work = root / "csv"
    work.mkdir(parents=True)
    gdb = root / "source.gdb"
    shp = root / "shp"
    shp.mkdir()
    ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(gdb))
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        for index, (layer, kind) in enumerate(LAYERS):
            csv = work / f"{layer}.csv"
            _write_csv(csv, layer, features, SEED + index)
            src = _open_csv(csv, CSVT)
            gdal.VectorTranslate(
                str(gdb), src,
                options=gdal.VectorTranslateOptions(
                    format="OpenFileGDB", accessMode="update", layerName=layer, geometryType=GEOMETRY_TYPE[kind],
                    dstSRS=SRS, reproject=False,
                    layerCreationOptions=["TARGET_ARCGIS_VERSION=ARCGIS_PRO_3_2_OR_LATER"]),
            )
            src = _open_csv(csv, CSVT_SHP)
            gdal.VectorTranslate(
                str(shp / f"{layer}.shp"), src,
                options=gdal.VectorTranslateOptions(
                    format="ESRI Shapefile", layerName=layer, geometryType=GEOMETRY_TYPE[kind], dstSRS=SRS,
                    reproject=False),
            )
            src = None
            csv.unlink()
            csv.with_suffix(".csvt").unlink()
    finally:
        gdal.PopErrorHandler()
    work.rmdir()


def _check(data: DataSet) -> None:
    ds = ogr.Open(str(data.gdb))
    got = {ds.GetLayerByIndex(i).GetName(): ds.GetLayerByIndex(i).GetFeatureCount() for i in range(ds.GetLayerCount())}
    if got != data.counts:
        raise RuntimeError(f"generated geodatabase {data.gdb} holds {got}, expected {data.counts}")
    for name in data.layer_names:
        shp = ogr.Open(str(data.shp_dir / f"{name}.shp"))
        n = shp.GetLayerByIndex(0).GetFeatureCount()
        if n != data.features:
            raise RuntimeError(f"generated Shapefile {name}.shp holds {n} features, expected {data.features}")


def dataset(cache: Path, features: int) -> tuple[DataSet, bool]:
    """The data set of `features` per layer, generated unless cached; the
    flag says whether it was generated now."""
    key = hashlib.sha256(Path(__file__).read_bytes()).hexdigest()[:12]
    root = cache / f"{features}-{key}"
    data = DataSet(root, features)
    stamp = root / "complete.json"
    if stamp.exists():
        return data, False
    if root.exists():
        shutil.rmtree(root)
    _generate(root, features)
    _check(data)
    stamp.write_text(json.dumps({"features": features, "layers": data.layer_names}))
    for stale in cache.glob(f"*-*"):
        if stale.is_dir() and stale != root and stale.name.split("-", 1)[1] != key:
            shutil.rmtree(stale, ignore_errors=True)
    return data, True
