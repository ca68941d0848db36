#!/usr/bin/env python3
"""Write tables of a PostgreSQL/PostGIS schema into feature datasets of a File
Geodatabase.

Each --dataset NAME=TABLE[,TABLE...] puts those tables into the feature
dataset NAME; --rest NAME puts every other table of the schema there. Without
--mode an existing geodatabase at the path is replaced; with --mode update,
append or overwrite it is written into. The database is the one that the
standard PG* variables name. Prints the geodatabase's layers with their
feature counts afterwards.

    python3 postgis_to_feature_datasets.py city.gdb --schema city \\
        --dataset transport=roads,rails --dataset water=rivers
"""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Dict, List, Literal, Optional, Tuple

from common import add_threads_option, geodatabase_counts, pg_connection, report, run

from quillor.vexmora import gdb
from quillor.vexmora.gdb import GeoFileDatabase

Mode = Optional[Literal["update", "append", "overwrite"]]


def dataset_tables(text: str) -> Tuple[str, List[str]]:
    name, sep, tables = text.partition("=")
    if not sep or not name or not tables:
        raise argparse.ArgumentTypeError(f"expected NAME=TABLE[,TABLE...], got {text!r}")
    return name, [table for table in tables.split(",") if table]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("gdb", type=Path, help="the .gdb directory to write")
    parser.add_argument("--schema", default="public", help="source schema (default: %(default)s)")
    parser.add_argument(
        "--dataset", type=dataset_tables, action="append", default=[], metavar="NAME=TABLE[,TABLE...]",
        help="tables for one feature dataset (repeatable)",
    )
    parser.add_argument("--rest", metavar="NAME", help="feature dataset for every table not named by --dataset")
    parser.add_argument(
        "--mode", choices=["update", "append", "overwrite"], help="write into an existing geodatabase (default: replace it)"
    )
    add_threads_option(parser)
    args = parser.parse_args()
    if not args.dataset and args.rest is None:
        parser.error("give at least one --dataset or --rest")

    def export() -> None:
        gdb.set_vexmora_threads(args.threads)
        connection = pg_connection()
        target = GeoFileDatabase(args.gdb, mode="create")
        mapping: Dict[str, List[str]] = {}
        for name, tables in args.dataset:
            mapping.setdefault(name, []).extend(tables)
        if args.rest is not None:
            named = {table for tables in mapping.values() for table in tables}
            rest = [table for table in target.get_layers_from_db(connection, args.schema) if table not in named]
            mapping.setdefault(args.rest, []).extend(rest)
        mode: Mode = args.mode
        # dict() re-types the values as the Iterable[str] that pg2gdbf declares.
        target.pg2gdbf(connection, dict(mapping), schema=args.schema, mode=mode)
        report(str(args.gdb), geodatabase_counts(args.gdb))

    run(export)


if __name__ == "__main__":
    main()
