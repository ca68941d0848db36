"""Benchmark data: a File Geodatabase of eight layers and the same layers as
Shapefiles, generated with GDAL from a seeded random generator.

The layers look like a municipal data set in UTM zone 33N: address points,
trees and poles; roads, rivers and power lines as random walks; parcels
(some with a hole) and buildings (rotated rectangles). Every feature carries
an integer, a 64-bit integer, a real, a free-text and a coded string, a date
and a timestamp, with some nulls. The rows are written as CSV text with WKT
geometries and translated by GDAL into the geodatabase (the fastest way to
make 800,000 features from Python), and the same rows into the Shapefiles.

The many-layer geodatabase (W7) looks like the one a commercial GIS keeps
for a municipality: 70 layers of 1 to `largest` features, most of them small
and a few large (sizes log-uniform), 7 to 36 fields, State Plane coordinates
in US feet (NAD83 / Texas South Central), and six layers in that projection
on an unnamed GRS 1980 datum without an EPSG code. Opening it makes GDAL
look those six up in PROJ's database for an EPSG equivalent, about 0.1 s per
open however many layers there are: the fixed cost of every task that opens
the geodatabase for itself.

The small-layer set (W9) is 40 point layers of 20 features, as Shapefiles
and as MapInfo TAB datasets: loads where a task's fixed costs are all there
is. The compressed-text schema (W8) is made by the server itself
(compressed_text_sql): a few tables of rows that hold megabytes of
repetitive text each, which PostgreSQL stores compressed.

Data sets are cached under build/bench-data/, keyed by the feature count and
a hash of this file, so a change here regenerates them.
"""

from __future__ import annotations

import functools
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


@dataclass(frozen=True)
class Frame:
    """The square that generated geometries lie in: its lower left corner
    and its side, in the units of the coordinate system."""

    x0: float
    y0: float
    extent: float


UTM = Frame(300_000.0, 5_700_000.0, 100_000.0)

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
class GeneratedData:
    """Where a generated data set lives: its cache directory, with the
    source geodatabase in it."""

    root: Path

    @property
    def gdb(self) -> Path:
        return self.root / "source.gdb"

    def size_mb(self) -> float:
        return sum(p.stat().st_size for p in self.root.rglob("*") if p.is_file()) / 1e6


@dataclass(frozen=True)
class DataSet(GeneratedData):
    """The data set of 8 layers, and what it holds."""

    features: int

    @property
    def shp_dir(self) -> Path:
        return self.root / "shp"

    @property
    def layer_names(self) -> list[str]:
        return [name for name, _ in LAYERS]

    @property
    def counts(self) -> dict[str, int]:
        return {name: self.features for name, _ in LAYERS}

    @property
    def kinds(self) -> dict[str, str]:
        return dict(LAYERS)


def _coord(v: float) -> str:
    return f"{v:.2f}"


def _point(rng: random.Random, frame: Frame) -> str:
    return f"POINT ({_coord(frame.x0 + rng.random() * frame.extent)} {_coord(frame.y0 + rng.random() * frame.extent)})"


def _line(rng: random.Random, frame: Frame) -> str:
    x, y = frame.x0 + rng.random() * frame.extent, frame.y0 + rng.random() * frame.extent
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


def _parcel(rng: random.Random, frame: Frame) -> str:
    cx, cy = frame.x0 + rng.random() * frame.extent, frame.y0 + rng.random() * frame.extent
    base = rng.uniform(10.0, 40.0)
    radii = [base * rng.uniform(0.7, 1.0) for _ in range(rng.randint(4, 24))]
    rings = [_ring(cx, cy, radii, 1.0, False)]
    if rng.random() < 0.05:
        rings.append(_ring(cx, cy, [base * 0.3] * 6, 1.0, True))
    return "POLYGON (" + ",".join(rings) + ")"


def _building(rng: random.Random, frame: Frame) -> str:
    cx, cy = frame.x0 + rng.random() * frame.extent, frame.y0 + rng.random() * frame.extent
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


def _extra_value(rng: random.Random, csv_type: str) -> str:
    if rng.random() < 0.05:
        return ""
    if csv_type == "Integer":
        return str(rng.randint(-1000, 100_000))
    if csv_type == "Real":
        return f"{rng.uniform(0.0, 1e4):.2f}"
    if csv_type == "Date":
        return f"{rng.randint(1990, 2024):04d}/{rng.randint(1, 12):02d}/{rng.randint(1, 28):02d}"
    return '"' + " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3))) + '"'


def _write_csv(path: Path, features: int, seed: int, make, frame: Frame, extra_types: tuple[str, ...] = ()) -> None:
    """The rows of one layer: geometries from `make` in `frame`, the fields
    of FIELDS and, after them, one field of each of `extra_types`."""
    rng = random.Random(seed)
    names = FIELDS + tuple(_extra_name(k) for k in range(len(extra_types)))
    with open(path, "w", encoding="utf-8") as out:
        out.write("WKT," + ",".join(names) + "\n")
        for i in range(features):
            row = _row(rng, i, make(rng, frame))
            if extra_types:
                row = row[:-1] + "," + ",".join(_extra_value(rng, t) for t in extra_types) + "\n"
            out.write(row)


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
            _write_csv(csv, features, SEED + index, GEOMETRY[layer], UTM)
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


def _cache_key() -> str:
    return hashlib.sha256(Path(__file__).read_bytes()).hexdigest()[:12]


def _materialise(cache: Path, root: Path, generate, check, summary: dict) -> bool:
    """Generates the data set at `root` unless a complete one is there;
    returns whether it generated. Data sets of an older version of this
    file are removed."""
    stamp = root / "complete.json"
    if stamp.exists():
        return False
    if root.exists():
        shutil.rmtree(root)
    generate()
    check()
    stamp.write_text(json.dumps(summary))
    key = _cache_key()
    for stale in cache.glob("*-*"):
        if stale.is_dir() and stale != root and stale.name.split("-", 1)[1] != key:
            shutil.rmtree(stale, ignore_errors=True)
    return True


def dataset(cache: Path, features: int) -> tuple[DataSet, bool]:
    """The data set of `features` per layer, generated unless cached; the
    flag says whether it was generated now."""
    data = DataSet(cache / f"{features}-{_cache_key()}", features)
    made = _materialise(cache, data.root, lambda: _generate(data.root, features), lambda: _check(data),
                        {"features": features, "layers": data.layer_names})
    return data, made


# --- the many-layer geodatabase ---------------------------------------------

MANY_LAYERS = 70
UNKNOWN_DATUM_LAYERS = 6
WIDEST = 36  # fields of the widest layers
STATE_PLANE = Frame(2_950_000.0, 13_700_000.0, 150_000.0)
STATE_PLANE_SRS = "EPSG:2278"
# NAD83 / Texas South Central (US feet) on a datum that names no authority,
# as a commercial GIS wrote it.
UNKNOWN_DATUM_WKT = (
    'PROJCS["unnamed",GEOGCS["GRS 1980(IUGG, 1980)",DATUM["unknown",SPHEROID["GRS80",6378137,298.257222101]],'
    'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Lambert_Conformal_Conic_2SP"],'
    'PARAMETER["standard_parallel_1",30.28333333333333],PARAMETER["standard_parallel_2",28.38333333333333],'
    'PARAMETER["latitude_of_origin",27.83333333333333],PARAMETER["central_meridian",-99],'
    'PARAMETER["false_easting",1968500],PARAMETER["false_northing",13123333.33333333],'
    'UNIT["US survey foot",0.3048006096012192]]'
)
# theme, geometry kind, geometry maker
THEMES = (
    ("hydrants", "point", _point), ("water_mains", "line", _line), ("parcels", "polygon", _parcel),
    ("manholes", "point", _point), ("sewer_lines", "line", _line), ("buildings", "polygon", _building),
    ("valves", "point", _point), ("storm_pipes", "line", _line), ("zoning", "polygon", _parcel),
    ("signs", "point", _point), ("centerlines", "line", _line), ("easements", "polygon", _parcel),
    ("streetlights", "point", _point), ("curbs", "line", _line), ("parks", "polygon", _parcel),
    ("trees", "point", _point), ("fences", "line", _line), ("lots", "polygon", _building),
    ("addresses", "point", _point), ("contours", "line", _line), ("flood_zones", "polygon", _parcel),
    ("meters", "point", _point), ("power_lines", "line", _line), ("subdivisions", "polygon", _parcel),
)
EXTRA_TYPES = ("Integer", "Real", "String(40)", "Date")


def _extra_name(k: int) -> str:
    return f"attr_{k + 1:02d}"


@dataclass(frozen=True)
class PlannedLayer:
    """One layer of the many-layer geodatabase."""

    name: str
    theme: int  # index into THEMES
    features: int
    fields: int
    unknown_datum: bool
    seed: int

    @property
    def kind(self) -> str:
        return THEMES[self.theme][1]

    @property
    def extra_types(self) -> tuple[str, ...]:
        return tuple(EXTRA_TYPES[k % len(EXTRA_TYPES)] for k in range(self.fields - len(FIELDS)))


def many_layer_plan(largest: int) -> tuple[PlannedLayer, ...]:
    """The layers, seeded: sizes log-uniform from 1 to `largest` (both
    present), every tenth layer 36 fields wide, the others 7 to 24, and
    UNKNOWN_DATUM_LAYERS of them on the unknown datum."""
    rng = random.Random(SEED + MANY_LAYERS)
    sizes = [1, largest] + [max(1, round(largest ** rng.random())) for _ in range(MANY_LAYERS - 2)]
    rng.shuffle(sizes)
    unknown = set(rng.sample(range(MANY_LAYERS), UNKNOWN_DATUM_LAYERS))
    layers = []
    for i, features in enumerate(sizes):
        theme = i % len(THEMES)
        fields = WIDEST if i % 10 == 3 else rng.randint(len(FIELDS), 24)
        layers.append(PlannedLayer(f"{THEMES[theme][0]}_{i:02d}", theme, features, fields, i in unknown,
                                   SEED + 1000 + i))
    return tuple(layers)


@dataclass(frozen=True)
class ManyLayerSet(GeneratedData):
    """The many-layer geodatabase, and what it holds."""

    largest: int

    @functools.cached_property
    def layers(self) -> tuple[PlannedLayer, ...]:
        return many_layer_plan(self.largest)

    @property
    def counts(self) -> dict[str, int]:
        return {layer.name: layer.features for layer in self.layers}

    @property
    def kinds(self) -> dict[str, str]:
        return {layer.name: layer.kind for layer in self.layers}


def _generate_many(data: ManyLayerSet) -> None:
    work = data.root / "csv"
    work.mkdir(parents=True)
    ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(data.gdb))
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        for layer in data.layers:
            csv = work / f"{layer.name}.csv"
            _write_csv(csv, layer.features, layer.seed, THEMES[layer.theme][2], STATE_PLANE, layer.extra_types)
            csvt = CSVT[:-1] + "".join(f',"{t}"' for t in layer.extra_types) + "\n"
            src = _open_csv(csv, csvt)
            gdal.VectorTranslate(
                str(data.gdb), src,
                options=gdal.VectorTranslateOptions(
                    format="OpenFileGDB", accessMode="update", layerName=layer.name,
                    geometryType=GEOMETRY_TYPE[layer.kind],
                    dstSRS=UNKNOWN_DATUM_WKT if layer.unknown_datum else STATE_PLANE_SRS, reproject=False,
                    layerCreationOptions=["TARGET_ARCGIS_VERSION=ARCGIS_PRO_3_2_OR_LATER"]),
            )
            src = None
            csv.unlink()
            csv.with_suffix(".csvt").unlink()
    finally:
        gdal.PopErrorHandler()
    work.rmdir()


def _check_many(data: ManyLayerSet) -> None:
    """Every layer with its features, fields and coordinate system: the
    unknown-datum layers read back without an EPSG code (else opening the
    geodatabase would not cost what the workload is about)."""
    ds = ogr.Open(str(data.gdb))
    got = {}
    for i in range(ds.GetLayerCount()):
        layer = ds.GetLayerByIndex(i)
        srs = layer.GetSpatialRef()
        got[layer.GetName()] = (layer.GetFeatureCount(), layer.GetLayerDefn().GetFieldCount(),
                                srs.GetAuthorityCode(None) if srs is not None else None)
    want = {layer.name: (layer.features, layer.fields, None if layer.unknown_datum else STATE_PLANE_SRS[5:])
            for layer in data.layers}
    if got != want:
        wrong = {name: (got.get(name), expected) for name, expected in want.items() if got.get(name) != expected}
        raise RuntimeError(f"generated geodatabase {data.gdb}: layers differ (got, expected): {wrong}")


def many_layer_dataset(cache: Path, largest: int) -> tuple[ManyLayerSet, bool]:
    """The many-layer geodatabase with layers of up to `largest` features,
    generated unless cached; the flag says whether it was generated now."""
    data = ManyLayerSet(cache / f"many{largest}-{_cache_key()}", largest)
    made = _materialise(cache, data.root, lambda: _generate_many(data), lambda: _check_many(data),
                        {"largest": largest, "layers": list(data.counts)})
    return data, made


# --- the small-layer set -----------------------------------------------------

SMALL_LAYERS = 40
SMALL_LAYER_FEATURES = 20


@dataclass(frozen=True)
class SmallLayerSet(GeneratedData):
    """SMALL_LAYERS point layers of SMALL_LAYER_FEATURES features each, as
    Shapefiles (shp/) and as MapInfo TAB datasets (tab/)."""

    @property
    def shp_dir(self) -> Path:
        return self.root / "shp"

    @property
    def tab_dir(self) -> Path:
        return self.root / "tab"

    @property
    def counts(self) -> dict[str, int]:
        return {f"points_{i:02d}": SMALL_LAYER_FEATURES for i in range(SMALL_LAYERS)}

    @property
    def kinds(self) -> dict[str, str]:
        return {name: "point" for name in self.counts}


def _generate_small(data: SmallLayerSet) -> None:
    work = data.root / "csv"
    work.mkdir(parents=True)
    data.shp_dir.mkdir()
    data.tab_dir.mkdir()
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        for i, (name, features) in enumerate(data.counts.items()):
            csv = work / f"{name}.csv"
            _write_csv(csv, features, SEED + 2000 + i, _point, UTM)
            src = _open_csv(csv, CSVT_SHP)
            for out, driver in ((data.shp_dir / f"{name}.shp", "ESRI Shapefile"),
                                (data.tab_dir / f"{name}.tab", "MapInfo File")):
                gdal.VectorTranslate(str(out), src, options=gdal.VectorTranslateOptions(
                    format=driver, layerName=name, geometryType="POINT", dstSRS=SRS, reproject=False))
            src = None
            csv.unlink()
            csv.with_suffix(".csvt").unlink()
    finally:
        gdal.PopErrorHandler()
    work.rmdir()


def _check_small(data: SmallLayerSet) -> None:
    for directory, suffix in ((data.shp_dir, ".shp"), (data.tab_dir, ".tab")):
        got = {}
        for path in sorted(directory.glob(f"*{suffix}")):
            ds = ogr.Open(str(path))
            got[path.stem] = ds.GetLayerByIndex(0).GetFeatureCount()
            ds = None
        if got != data.counts:
            raise RuntimeError(f"generated {directory} holds {got}, expected {data.counts}")


def small_layer_dataset(cache: Path) -> tuple[SmallLayerSet, bool]:
    """The small-layer set, generated unless cached; the flag says whether
    it was generated now."""
    data = SmallLayerSet(cache / f"small{SMALL_LAYERS}x{SMALL_LAYER_FEATURES}-{_cache_key()}")
    made = _materialise(cache, data.root, lambda: _generate_small(data), lambda: _check_small(data),
                        {"layers": list(data.counts)})
    return data, made


# --- the compressed-text schema ----------------------------------------------

COMPRESSED_TABLES = 6
COMPRESSED_ROWS = 60
# A 32-character unit repeated: text that pglz compresses about 80-fold.
COMPRESSED_UNIT = 32


def compressed_tables() -> list[str]:
    return [f"notes_{k}" for k in range(COMPRESSED_TABLES)]


def compressed_text_sql(schema: str, row_bytes: int) -> str:
    """SQL that fills `schema` (existing, empty) with COMPRESSED_TABLES
    tables of COMPRESSED_ROWS rows, each a point and about `row_bytes` of
    repetitive text, distinct per row. The column's compression is pglz
    whatever the server's default, so that the stored size is the same on
    every server."""
    repeats = max(row_bytes // COMPRESSED_UNIT, 1)
    statements = []
    for k, table in enumerate(compressed_tables()):
        statements.append(
            f'CREATE TABLE "{schema}".{table} (id serial PRIMARY KEY, note text COMPRESSION pglz, '
            f"geom geometry(Point, 32633)); "
            f'INSERT INTO "{schema}".{table} (note, geom) '
            f"SELECT repeat(md5('{table}' || i), {repeats}), "
            f"ST_SetSRID(ST_MakePoint({UTM.x0} + i * 10, {UTM.y0} + {k} * 10), 32633) "
            f"FROM generate_series(1, {COMPRESSED_ROWS}) AS i; "
            f'ANALYZE "{schema}".{table};')
    return " ".join(statements)
