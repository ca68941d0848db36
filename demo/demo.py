"""quillor.vexmora end to end: one File Geodatabase through every hop.

    make demo                    (a throwaway PostGIS is started for it)
    tools/devenv run --postgis python3 demo/demo.py [--workdir DIR] [--threads N]

Makes a small File Geodatabase of a made-up town (wells, hydrants, roads,
rivers, parcels, lakes: points, lines and polygons with integer, 64-bit
integer, real, text, date and date-time attributes), then takes it through
the hops below, counting the features of every layer after each one with
GDAL. Prints one table and exits 1 if any count differs from the source's
(2 if the PostgreSQL variables are missing).

The database is the one that the libpq variables PGHOST, PGPORT,
PGDATABASE, PGUSER and PGPASSWORD name; the demo writes only into its own
schema (--schema, default vexmora_demo), which it drops and re-creates.

A hop is a function that takes the run's `Context`, does its conversion
with the package, and returns {layer name: feature count} of what arrived
(a missing layer is simply absent). Append hops to HOPS to take the data
further; a hop can read what earlier hops left in the context.
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from osgeo import gdal, ogr, osr

import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
import quillor.vexmora.tab as vtab
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase
from quillor.vexmora.tab import TabFileDatabase

gdal.UseExceptions()

PG_VARIABLES = ("PGHOST", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD")
EPSG = 25832  # ETRS89 / UTM zone 32N
ORIGIN = (560000.0, 5930000.0)


# --- the source geodatabase ------------------------------------------------------


@dataclass(frozen=True)
class SourceLayer:
    name: str
    geometry: int
    count: int
    fields: tuple[tuple[str, int], ...]
    make: Callable[[random.Random, int], tuple[str, dict]]  # -> (WKT, attributes)


def _point(rng: random.Random) -> tuple[float, float]:
    return ORIGIN[0] + rng.uniform(0, 8000), ORIGIN[1] + rng.uniform(0, 6000)


def _ring(cx: float, cy: float, radius: float, corners: int, rng: random.Random, clockwise: bool = False) -> str:
    pts = []
    for k in range(corners):
        angle = 2 * math.pi * k / corners
        r = radius * rng.uniform(0.7, 1.0)
        pts.append(f"{cx + r * math.cos(angle):.2f} {cy + r * math.sin(angle):.2f}")
    if clockwise:
        pts.reverse()
    return "(" + ", ".join(pts + pts[:1]) + ")"


def _day(rng: random.Random, start: int = 1950) -> str:
    day = datetime.date(start, 1, 1) + datetime.timedelta(days=rng.randrange(365 * 70))
    return day.strftime("%Y/%m/%d")


def make_well(rng, i):
    x, y = _point(rng)
    attrs = {
        "well_id": 1000 + i,
        "depth_m": round(rng.uniform(8, 240), 2),
        "status": rng.choice(["active", "sealed", "monitoring"]),
        "drilled": _day(rng),
        "inspected": f"{_day(rng, 2000)} {rng.randrange(24):02d}:{rng.randrange(60):02d}:00",
        "licence": 7_000_000_000 + i,
    }
    return f"POINT ({x:.2f} {y:.2f})", attrs


def make_hydrant(rng, i):
    x, y = _point(rng)
    return f"POINT ({x:.2f} {y:.2f})", {"hydrant": f"H-{i:05d}", "flow_lpm": rng.randrange(500, 3000)}


def _polyline(rng, vertices, step):
    x, y = _point(rng)
    heading = rng.uniform(0, 2 * math.pi)
    pts = []
    for _ in range(vertices):
        pts.append(f"{x:.2f} {y:.2f}")
        heading += rng.uniform(-0.5, 0.5)
        x += step * math.cos(heading)
        y += step * math.sin(heading)
    return "LINESTRING (" + ", ".join(pts) + ")"


def make_road(rng, i):
    attrs = {
        "name": f"{rng.choice(['Mill', 'Church', 'Harbour', 'Station', 'Linden'])} {rng.choice(['Street', 'Lane', 'Road'])}",
        "lanes": rng.choice([1, 2, 2, 4]),
        "speed_kmh": rng.choice([30, 50, 70, 100]),
        "opened": _day(rng),
    }
    return _polyline(rng, rng.randrange(2, 12), 60.0), attrs


def make_river(rng, i):
    return _polyline(rng, rng.randrange(10, 40), 120.0), {"river": f"Brook {i}", "width_m": round(rng.uniform(1, 30), 1)}


def make_parcel(rng, i):
    x, y = _point(rng)
    wkt = "POLYGON (" + _ring(x, y, rng.uniform(15, 60), rng.randrange(4, 9), rng) + ")"
    attrs = {
        "parcel_no": f"{rng.randrange(1, 40):02d}-{i:05d}",
        "zoning": rng.choice(["residential", "commercial", "farmland", "forest"]),
        "assessed": rng.randrange(50_000, 5_000_000_000),
        "registered": _day(rng),
    }
    return wkt, attrs


def make_lake(rng, i):
    x, y = _point(rng)
    radius = rng.uniform(80, 300)
    # An island: a hole well inside the shore.
    wkt = "POLYGON (" + _ring(x, y, radius, 24, rng) + ", " + _ring(x, y, radius * 0.2, 8, rng, clockwise=True) + ")"
    return wkt, {"lake": f"Lake {i}", "depth_max": round(rng.uniform(2, 40), 1)}


SOURCE_LAYERS = [
    SourceLayer(
        "wells",
        ogr.wkbPoint,
        900,
        (
            ("well_id", ogr.OFTInteger),
            ("depth_m", ogr.OFTReal),
            ("status", ogr.OFTString),
            ("drilled", ogr.OFTDate),
            ("inspected", ogr.OFTDateTime),
            ("licence", ogr.OFTInteger64),
        ),
        make_well,
    ),
    SourceLayer("hydrants", ogr.wkbPoint, 600, (("hydrant", ogr.OFTString), ("flow_lpm", ogr.OFTInteger)), make_hydrant),
    SourceLayer(
        "roads",
        ogr.wkbLineString,
        700,
        (("name", ogr.OFTString), ("lanes", ogr.OFTInteger), ("speed_kmh", ogr.OFTInteger), ("opened", ogr.OFTDate)),
        make_road,
    ),
    SourceLayer("rivers", ogr.wkbLineString, 120, (("river", ogr.OFTString), ("width_m", ogr.OFTReal)), make_river),
    SourceLayer(
        "parcels",
        ogr.wkbPolygon,
        800,
        (
            ("parcel_no", ogr.OFTString),
            ("zoning", ogr.OFTString),
            ("assessed", ogr.OFTInteger64),
            ("registered", ogr.OFTDate),
        ),
        make_parcel,
    ),
    SourceLayer("lakes", ogr.wkbPolygon, 40, (("lake", ogr.OFTString), ("depth_max", ogr.OFTReal)), make_lake),
]


def make_source_gdb(path: Path) -> None:
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(EPSG)
    ds = ogr.GetDriverByName("OpenFileGDB").CreateDataSource(str(path))
    rng = random.Random(20240601)
    for spec in SOURCE_LAYERS:
        # Current ArcGIS Pro: dates and 64-bit integers keep their types.
        layer = ds.CreateLayer(spec.name, srs, spec.geometry, ["TARGET_ARCGIS_VERSION=ARCGIS_PRO_3_2_OR_LATER"])
        for name, ftype in spec.fields:
            layer.CreateField(ogr.FieldDefn(name, ftype))
        defn = layer.GetLayerDefn()
        layer.StartTransaction()
        for i in range(spec.count):
            wkt, attrs = spec.make(rng, i)
            feature = ogr.Feature(defn)
            for key, value in attrs.items():
                feature.SetField(key, value)
            feature.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
            layer.CreateFeature(feature)
        layer.CommitTransaction()
    ds = None


# --- counting --------------------------------------------------------------------


def count_features(source: str, layers: list[str] | None = None) -> dict[str, int]:
    """{layer: feature count} of a GDAL dataset (all layers, or those named)."""
    ds = gdal.OpenEx(source, gdal.OF_VECTOR)
    if layers is None:
        layers = [ds.GetLayerByIndex(i).GetName() for i in range(ds.GetLayerCount())]
    counts = {}
    for name in layers:
        layer = ds.GetLayerByName(name)
        if layer is not None:
            counts[name] = layer.GetFeatureCount()
    return counts


def postgis(schema: str | None = None) -> str:
    """GDAL's name for the database of the PG* variables (libpq reads them)."""
    return "PG:" + (f"schemas={schema}" if schema else "")


# --- the hops --------------------------------------------------------------------


@dataclass
class Context:
    workdir: Path
    gdb: Path
    connection: dict
    schema: str
    outputs: dict = field(default_factory=dict)  # what hops leave for later hops


@dataclass(frozen=True)
class Hop:
    title: str  # the column heading
    run: Callable[[Context], dict[str, int]]


def gdb_to_shapefiles(ctx: Context) -> dict[str, int]:
    out = ctx.workdir / "shapefiles"
    GeoFileDatabase(ctx.gdb).gdb2shape(out)
    ctx.outputs["shapefiles"] = out
    return count_files(out, ".shp")


def gdb_to_postgis(ctx: Context) -> dict[str, int]:
    GeoFileDatabase(ctx.gdb).gdb2pg(ctx.connection, schema=ctx.schema, overwrite=True)
    return count_features(postgis(ctx.schema))


def list_postgis(ctx: Context) -> dict[str, int]:
    # Any instance lists the database; the counts are of the listed names only.
    listed = GeoFileDatabase(ctx.gdb).get_layers_from_db(ctx.connection, schema=ctx.schema)
    ctx.outputs["listed"] = listed
    return count_features(postgis(ctx.schema), listed)


def count_files(directory: Path, suffix: str) -> dict[str, int]:
    """{stem: feature count} of the one-layer datasets `*<suffix>` of a directory."""
    return {p.stem: count_features(str(p))[p.stem] for p in sorted(directory.glob("*" + suffix))}


def shapefiles_to_tab(ctx: Context) -> dict[str, int]:
    out = ctx.workdir / "tab"
    ShapefileDatabase(ctx.outputs["shapefiles"]).shp2tab(out)
    ctx.outputs["tab"] = out
    return count_files(out, ".tab")


def tab_to_postgis(ctx: Context) -> dict[str, int]:
    # Replaces the tables that gdb2pg loaded, now from the TAB datasets.
    TabFileDatabase(ctx.outputs["tab"]).tab2pg(ctx.connection, schema=ctx.schema, overwrite=True)
    return count_features(postgis(ctx.schema))


def postgis_to_tab(ctx: Context) -> dict[str, int]:
    # A store that is a directory receives the exports itself.
    out = ctx.workdir / "from_pg_tab"
    out.mkdir(exist_ok=True)
    TabFileDatabase(out).pg2tab(ctx.connection, schema=ctx.schema)
    return count_files(out, ".tab")


def postgis_to_shapefiles(ctx: Context) -> dict[str, int]:
    out = ctx.workdir / "from_pg_shp"
    out.mkdir(exist_ok=True)
    ShapefileDatabase(out).pg2shp(ctx.connection, schema=ctx.schema)
    return count_files(out, ".shp")


def geodatabase_counts(path: Path) -> dict[str, int]:
    # No OF_VECTOR: GDAL refuses a geodatabase without layers as a vector dataset.
    ds = gdal.OpenEx(str(path))
    layers = (ds.GetLayerByIndex(i) for i in range(ds.GetLayerCount()))
    return {layer.GetName(): layer.GetFeatureCount() for layer in layers}


def postgis_to_geodatabase(ctx: Context) -> dict[str, int]:
    out = ctx.workdir / "from_pg.gdb"
    GeoFileDatabase(out, mode="create").pg2gdb(ctx.connection, schema=ctx.schema)
    return geodatabase_counts(out)


EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def postgis_to_feature_datasets(ctx: Context) -> dict[str, int]:
    # Through the example script a user would run, with the same PG* variables.
    out = ctx.workdir / "feature_datasets.gdb"
    subprocess.run(
        [sys.executable, str(EXAMPLES / "postgis_to_feature_datasets.py"), str(out), "--schema", ctx.schema,
         "--dataset", "utilities=wells,hydrants", "--dataset", "transport=roads", "--rest", "nature",
         "--threads", str(vgdb.VEXMORA_THREADS)],
        check=True, stdout=subprocess.DEVNULL,
        # GDAL's warnings for these tables are those that pg2gdb counts.
        env={**os.environ, "PYTHONWARNINGS": "ignore::RuntimeWarning"},
    )
    ds = gdal.OpenEx(str(out))  # held while its root group is in use: the group does not keep it alive
    root = ds.GetRootGroup()
    ctx.outputs["feature_datasets"] = {name: sorted(root.OpenGroup(name).GetVectorLayerNames())
                                       for name in root.GetGroupNames()}
    del root, ds
    return geodatabase_counts(out)


HOPS: list[Hop] = [
    Hop("gdb2shape", gdb_to_shapefiles),
    Hop("gdb2pg", gdb_to_postgis),
    Hop("listed", list_postgis),
    # Before tab2pg replaces the tables: a TAB layer has no single geometry
    # type, so its table's geometry column is generic, which a geodatabase
    # layer cannot take.
    Hop("pg2gdb", postgis_to_geodatabase),
    Hop("pg2gdbf", postgis_to_feature_datasets),
    Hop("shp2tab", shapefiles_to_tab),
    Hop("tab2pg", tab_to_postgis),
    Hop("pg2tab", postgis_to_tab),
    Hop("pg2shp", postgis_to_shapefiles),
]


# --- the run ---------------------------------------------------------------------


def connection_from_environment() -> dict | None:
    missing = [name for name in PG_VARIABLES if not os.environ.get(name)]
    if missing:
        print(
            "demo: the PostgreSQL variables " + ", ".join(missing) + " are not set.\n"
            "      Run `make demo`, or `tools/devenv run --postgis python3 demo/demo.py`.",
            file=sys.stderr,
        )
        return None
    env = os.environ
    return {
        "host": env["PGHOST"],
        "port": int(env["PGPORT"]),
        "dbname": env["PGDATABASE"],
        "user": env["PGUSER"],
        "password": env["PGPASSWORD"],
    }


def fresh_schema(schema: str) -> None:
    ds = gdal.OpenEx(postgis(), gdal.OF_VECTOR | gdal.OF_UPDATE)
    quoted = '"' + schema.replace('"', '""') + '"'
    ds.ExecuteSQL(f"DROP SCHEMA IF EXISTS {quoted} CASCADE")
    ds.ExecuteSQL(f"CREATE SCHEMA {quoted}")


def print_table(source: dict[str, int], results: list[tuple[Hop, dict[str, int] | None]]) -> bool:
    """Prints the table; True if every hop has every layer with the source's count."""
    headings = ["layer", "source"] + [hop.title for hop, _ in results]
    extra = sorted({name for _, counts in results if counts for name in counts} - set(source))
    rows = []
    all_good = True
    for name in list(source) + extra:
        row = [name, str(source.get(name, "-"))]
        for _, counts in results:
            if counts is None:  # the hop failed
                all_good = False
                row.append("failed")
                continue
            got = counts.get(name)
            good = name in source and got == source[name]
            all_good &= good
            row.append(("-" if got is None else str(got)) + ("" if good else "  <- differs"))
        rows.append(row)
    total = ["total", str(sum(source.values()))] + [
        "-" if counts is None else str(sum(counts.values())) for _, counts in results
    ]
    widths = [max(len(r[i]) for r in [headings, total, *rows]) for i in range(len(headings))]

    def line(cells):
        return "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    print(line(headings))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))
    print("  ".join("-" * w for w in widths))
    print(line(total))
    return all_good


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workdir", type=Path, help="keep the files here (default: a temporary directory)")
    parser.add_argument("--schema", default="vexmora_demo", help="PostgreSQL schema to (re)create and load")
    parser.add_argument("--threads", type=int, default=4, help="worker threads (VEXMORA_THREADS)")
    parser.add_argument("--warnings", action="store_true", help="list GDAL's warnings under each hop")
    args = parser.parse_args(argv)

    connection = connection_from_environment()
    if connection is None:
        return 2
    for module in (vgdb, vtab, vshp):  # each module has its own setting
        module.set_vexmora_threads(args.threads)

    with tempfile.TemporaryDirectory(prefix="vexmora-demo-") as scratch:
        workdir = args.workdir or Path(scratch)
        workdir.mkdir(parents=True, exist_ok=True)
        gdb = workdir / "town.gdb"
        if gdb.exists():
            shutil.rmtree(gdb)
        make_source_gdb(gdb)
        source = count_features(str(gdb))
        print(f"source: {gdb.name}, {len(source)} layers, {sum(source.values())} features")
        print(f"database: {connection['dbname']} on {connection['host']}:{connection['port']}, schema {args.schema}")
        print(f"threads: {vgdb.VEXMORA_THREADS}\n")

        fresh_schema(args.schema)
        ctx = Context(workdir=workdir, gdb=gdb, connection=connection, schema=args.schema)
        results: list[tuple[Hop, dict[str, int] | None]] = []
        failure = None
        for hop in HOPS:
            started = time.monotonic()
            # What GDAL warns of (a 64-bit integer field stored as a real in a
            # geodatabase, say) is counted here, and shown with --warnings.
            with warnings.catch_warnings(record=True) as warned:
                warnings.simplefilter("always", RuntimeWarning)
                try:
                    counts = hop.run(ctx)
                except Exception as error:  # reported below, with the table so far
                    failure = (hop, error)
                    results.append((hop, None))
                    break
            results.append((hop, counts))
            noted = f", {len(warned)} GDAL warnings" if warned else ""
            print(f"{hop.title}: {time.monotonic() - started:.2f} s{noted}")
            if args.warnings:
                for warning in warned:
                    print(f"    {warning.message}")
        print()
        all_good = print_table(source, results)
        if failure is not None:
            hop, error = failure
            print(f"\n{hop.title} failed:", file=sys.stderr)
            traceback.print_exception(error)
        if args.workdir:
            print(f"\nfiles kept in {workdir}")
    if failure is None and all_good and len(results) == len(HOPS):
        print("\nevery layer arrived whole at every hop")
        return 0
    print("\nsome layers did not arrive whole (see the table)", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
