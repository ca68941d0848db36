#!/usr/bin/env python3
"""Load every layer of a File Geodatabase into a PostgreSQL/PostGIS schema.

The database is the one that the standard PG* variables (PGHOST, PGPORT,
PGUSER, PGPASSWORD, PGDATABASE) name; the schema must exist. Geometries are
promoted to multi types. Prints the tables of the schema with their feature
counts afterwards.

    PGHOST=db PGUSER=gis PGDATABASE=gis python3 gdb_to_postgis.py city.gdb --schema city
"""

from __future__ import annotations

import argparse
from pathlib import Path

from common import add_tables_option, add_threads_option, pg_connection, postgis_counts, report, run

from quillor.vexmora import gdb
from quillor.vexmora.gdb import GeoFileDatabase


def main(store: type[GeoFileDatabase] = GeoFileDatabase, description: str | None = __doc__) -> None:
    """The command line; `store` is the class that loads (a subclass, in progress.py)."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("gdb", type=Path, help="the .gdb directory to read")
    parser.add_argument("--schema", default="public", help="destination schema (default: %(default)s)")
    parser.add_argument("--overwrite", action="store_true", help="replace tables of the same names")
    add_tables_option(parser, "geodatabase layers")
    add_threads_option(parser)
    args = parser.parse_args()

    def load() -> None:
        gdb.set_vexmora_threads(args.threads)
        connection = pg_connection()
        source = store(args.gdb)
        source.gdb2pg(connection, schema=args.schema, overwrite=args.overwrite, tables=args.tables)
        tables = source.get_layers_from_db(connection, args.schema)
        report(f"schema {args.schema}", postgis_counts(connection, args.schema, tables))

    run(load)

if __name__ == "__main__":
    main()
