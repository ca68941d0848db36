#!/usr/bin/env python3
"""Convert a folder of MapInfo TAB datasets (or one .tab file) to ESRI
Shapefiles.

Each source becomes OUTPUT/<layer>.shp; the output folder is created when it
is missing. Earlier files of the same names are replaced unless --keep is
given. Prints the Shapefiles in the output folder with their feature counts
afterwards.

    python3 tab_folder_to_shapefiles.py survey/tab survey/shp --tables roads rivers
"""

from __future__ import annotations

import argparse
from pathlib import Path

from common import add_tables_option, add_threads_option, file_counts, report, run

from quillor.vexmora import tab
from quillor.vexmora.tab import TabFileDatabase


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", type=Path, help="a folder of .tab files, or one .tab file")
    parser.add_argument("output", type=Path, help="folder for the Shapefiles")
    parser.add_argument("--keep", action="store_true", help="do not remove earlier files of the same names")
    add_tables_option(parser, "file stems")
    add_threads_option(parser)
    args = parser.parse_args()

    def convert() -> None:
        tab.set_vexmora_threads(args.threads)
        TabFileDatabase(args.source).tab2shp(args.output, tables=args.tables, overwrite=not args.keep)
        report(str(args.output), file_counts(args.output, ".shp"))

    run(convert)


if __name__ == "__main__":
    main()
