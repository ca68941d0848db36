#!/usr/bin/env python3
"""Export the layers of a PostgreSQL/PostGIS schema to ESRI Shapefiles, one
OUTPUT/<layer>.shp per layer.

The output folder is created when it is missing; earlier files of the same
names are replaced unless --keep is given. The database is the one that the
standard PG* variables name. Prints the Shapefiles in the output folder with
their feature counts afterwards.

    python3 schema_to_shapefiles.py exports/city --schema city
"""

from __future__ import annotations

import argparse
from pathlib import Path

from common import add_tables_option, add_threads_option, file_counts, pg_connection, report, run

from quillor.vexmora import shp
from quillor.vexmora.shp import ShapefileDatabase


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output", type=Path, help="folder for the Shapefiles")
    parser.add_argument("--schema", default="public", help="source schema (default: %(default)s)")
    parser.add_argument("--keep", action="store_true", help="do not remove earlier files of the same names")
    add_tables_option(parser, "tables")
    add_threads_option(parser)
    args = parser.parse_args()

    def export() -> None:
        shp.set_vexmora_threads(args.threads)
        # A store whose path is not an existing folder writes into the path's
        # parent, so the folder is made first.
        args.output.mkdir(parents=True, exist_ok=True)
        store = ShapefileDatabase(args.output)
        store.pg2shp(pg_connection(), schema=args.schema, tables=args.tables, overwrite=not args.keep)
        report(str(args.output), file_counts(args.output, ".shp"))

    run(export)


if __name__ == "__main__":
    main()
