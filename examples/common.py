"""What the example scripts share: the PostgreSQL connection from the standard
PG* variables, the --threads option, reading back what a run wrote, and
turning a failure into a message and a non-zero exit status."""

from __future__ import annotations

import argparse
import getpass
import os
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, Sequence, Tuple

# GDAL's bindings ship no type information.
from osgeo import gdal, ogr  # type: ignore[import-untyped]

gdal.UseExceptions()

# (layer name, feature count)
Counts = List[Tuple[str, int]]


def default_threads() -> int:
    return min(os.cpu_count() or 1, 8)


def add_threads_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--threads",
        type=int,
        default=default_threads(),
        metavar="N",
        help="worker threads, one layer or file each (default: %(default)s)",
    )


def add_tables_option(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument("--tables", nargs="+", metavar="NAME", help=f"only these {what} (default: all)")


def pg_connection() -> Dict[str, Any]:
    """The connection mapping from PGHOST, PGPORT, PGUSER, PGPASSWORD and
    PGDATABASE, with libpq's defaults for those that are not set."""
    user = os.environ.get("PGUSER") or getpass.getuser()
    return {
        "host": os.environ.get("PGHOST") or "localhost",
        "port": int(os.environ.get("PGPORT") or 5432),
        "dbname": os.environ.get("PGDATABASE") or user,
        "user": user,
        "password": os.environ.get("PGPASSWORD", ""),
    }


def conninfo_value(value: Any) -> str:
    """A libpq connection-string value, quoted so that spaces, quotes and
    backslashes survive."""
    text = str(value).replace("\\", "\\\\").replace("'", "\\'")
    return f"'{text}'"


def postgis_counts(connection: Dict[str, Any], schema: str, layers: Sequence[str]) -> Counts:
    """Feature counts of `layers` in `schema`, read back from the database."""
    conninfo = " ".join(f"{key}={conninfo_value(connection[key])}" for key in ("host", "port", "dbname", "user", "password"))
    ds = gdal.OpenEx("PG:" + conninfo, gdal.OF_VECTOR, open_options=[f"SCHEMAS={schema}"])
    counts: Counts = []
    for name in layers:
        layer = ds.GetLayerByName(name)
        if layer is None:
            raise RuntimeError(f"layer {name!r} not found in schema {schema!r}")
        counts.append((name, int(layer.GetFeatureCount())))
    return counts


def file_counts(directory: Path, suffix: str) -> Counts:
    """Feature counts of the one-layer datasets `*<suffix>` in `directory`."""
    counts: Counts = []
    for path in sorted(directory.glob(f"*{suffix}")):
        ds = ogr.Open(str(path))
        layer = ds.GetLayerByIndex(0)
        counts.append((str(layer.GetName()), int(layer.GetFeatureCount())))
    return counts


def geodatabase_counts(gdb: Path) -> Counts:
    """Feature counts of every layer of a geodatabase; layers inside a
    feature dataset are named "dataset/layer"."""
    ds = gdal.OpenEx(str(gdb), gdal.OF_VECTOR)
    root = ds.GetRootGroup()
    counts: Counts = []
    for name in root.GetVectorLayerNames() or []:
        counts.append((str(name), int(root.OpenVectorLayer(name).GetFeatureCount())))
    for dataset in root.GetGroupNames() or []:
        group = root.OpenGroup(dataset)
        for name in group.GetVectorLayerNames() or []:
            counts.append((f"{dataset}/{name}", int(group.OpenVectorLayer(name).GetFeatureCount())))
    return counts


def report(where: str, counts: Counts) -> None:
    print(f"{where} now holds {len(counts)} layer{'' if len(counts) == 1 else 's'}:")
    width = max((len(name) for name, _ in counts), default=0)
    for name, count in counts:
        print(f"  {name:<{width}}  {count} feature{'' if count == 1 else 's'}")


def run(main: Callable[[], None]) -> None:
    """Run `main`; on failure print the error and exit with status 1."""
    try:
        main()
    except Exception as exc:
        print(f"error: {type(exc).__name__}: {exc}", file=sys.stderr)
        sys.exit(1)
