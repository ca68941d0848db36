"""The subcommands: one per conversion method of the three classes, and
`layers` for get_layers_from_db."""

from __future__ import annotations

from dataclasses import dataclass

IMPORT_OVERWRITE = (
    "Overwrites: with --overwrite, a table of the same name in the schema is replaced (dropped, then loaded); "
    "without it (--keep, the default) an existing table makes that layer fail and stays as it was. "
    "Removes: nothing else; tables that other layers loaded stay when one fails."
)
FILE_OVERWRITE = (
    "Overwrites and removes: by default (--overwrite) the earlier files of each output's stem in the output "
    "directory (roads.* for roads.{suffix}, not roads.old.{suffix} or directories){spare}; with --keep an "
    "existing output (any file that the writer would make for it) makes that layer fail and stays as it was. "
    "Each output is read back and its features counted: one that lost features fails its layer and is "
    "removed. Files that other layers wrote stay when one fails."
)
GDB_MODES = (
    "Removes: without --mode, the whole existing geodatabase at GDB is replaced by a new one, built beside it "
    "and moved in when every layer task has ended (a stopped call leaves GDB as it was). "
    "With --mode update, append or overwrite, an existing GDB is written into as it is: 'overwrite' replaces "
    "layers of the same name, 'append' adds features to them, 'update' adds new layers. A path that holds "
    "anything but a geodatabase or an empty directory is refused before anything is removed."
)


@dataclass(frozen=True)
class Command:
    name: str
    module: str  # gdb, tab or shp
    method: str
    summary: str
    writes: str  # what it writes, overwrites and removes, for --help
    store: str  # metavar of the store path
    store_help: str
    store_mode: str = "open"  # "open": the store must exist
    reads: str = "store"  # where the layers come from: "store" or "db"
    output_dir: bool = False
    db: bool = True
    overwrite: bool | None = None  # the method's default, None: no such option
    tables: str | None = "layers"  # what --tables selects
    mode: bool = False
    datasets: bool = False


COMMANDS: tuple[Command, ...] = (
    Command(
        "gdb2pg", "gdb", "gdb2pg", "load the layers of a File Geodatabase into a PostgreSQL schema",
        "Writes one table per layer of GDB into the schema, and into no other schema (geometries promoted "
        "to multi types). " + IMPORT_OVERWRITE,
        "GDB", "the .gdb directory to read", overwrite=False,
    ),
    Command(
        "pg2gdb", "gdb", "pg2gdb", "write the tables of a PostgreSQL schema into a File Geodatabase",
        "Writes one geodatabase layer per table of the schema into GDB (made if missing). " + GDB_MODES,
        "GDB", "the .gdb directory to write", store_mode="create", reads="db", tables="tables", mode=True,
    ),
    Command(
        "pg2gdbf", "gdb", "pg2gdbf", "write named PostgreSQL tables into feature datasets of a File Geodatabase",
        "Writes each table named by --dataset as a layer of that feature dataset of GDB (made if missing). "
        + GDB_MODES,
        "GDB", "the .gdb directory to write", store_mode="create", reads="db", tables=None, mode=True,
        datasets=True,
    ),
    Command(
        "gdb2shape", "gdb", "gdb2shape", "export the layers of a File Geodatabase as Shapefiles",
        "Writes OUTPUT_DIR/<layer>.shp with its companion files for each layer (OUTPUT_DIR is made if "
        "missing). Overwrites: an existing Shapefile of the same name is written over by GDAL's writer. "
        "Removes: nothing, except the files that a failed copy made for an output that does not open or that "
        "reads back fewer features than its layer.",
        "GDB", "the .gdb directory to read", output_dir=True, db=False,
    ),
    Command(
        "layers", "gdb", "get_layers_from_db", "list the tables of a PostgreSQL schema",
        "Writes nothing: prints the layer names that GDAL finds in the schema, one per line.",
        "", "", reads="db", tables=None,
    ),
    Command(
        "tab2pg", "tab", "tab2pg", "load MapInfo TAB datasets into a PostgreSQL schema",
        "Writes one table per TAB file (its first layer, named after it) into the schema, and into no other "
        "schema (geometries promoted to multi types). " + IMPORT_OVERWRITE,
        "TAB", "a .tab file, or a directory of them", overwrite=False, tables="files (by stem)",
    ),
    Command(
        "shp2pg", "shp", "shp2pg", "load Shapefiles into a PostgreSQL schema",
        "Writes one table per Shapefile (its first layer, named after it) into the schema, and into no other "
        "schema (geometries promoted to multi types). " + IMPORT_OVERWRITE,
        "SHP", "a .shp file, or a directory of them", overwrite=False, tables="files (by stem)",
    ),
    Command(
        "pg2tab", "tab", "pg2tab", "export the tables of a PostgreSQL schema as MapInfo TAB datasets",
        "Writes DIR/<table>.tab with its companion files for each table (DIR is made if missing). "
        + FILE_OVERWRITE.format(suffix="tab", spare=""),
        "DIR", "the directory to write", store_mode="create", reads="db", overwrite=True, tables="tables",
    ),
    Command(
        "pg2shp", "shp", "pg2shp", "export the tables of a PostgreSQL schema as Shapefiles",
        "Writes DIR/<table>.shp with its companion files for each table (DIR is made if missing). "
        + FILE_OVERWRITE.format(suffix="shp", spare=""),
        "DIR", "the directory to write", store_mode="create", reads="db", overwrite=True, tables="tables",
    ),
    Command(
        "tab2shp", "tab", "tab2shp", "convert MapInfo TAB datasets to Shapefiles",
        "Writes OUTPUT_DIR/<layer>.shp with its companion files for each TAB file, named after its first "
        "layer (OUTPUT_DIR is made if missing). "
        + FILE_OVERWRITE.format(suffix="shp", spare=", sparing the files of the source being read"),
        "TAB", "a .tab file, or a directory of them", output_dir=True, db=False, overwrite=True,
        tables="files (by stem)",
    ),
    Command(
        "shp2tab", "shp", "shp2tab", "convert Shapefiles to MapInfo TAB datasets",
        "Writes OUTPUT_DIR/<layer>.tab with its companion files for each Shapefile, named after its first "
        "layer (OUTPUT_DIR is made if missing). "
        + FILE_OVERWRITE.format(suffix="tab", spare=", sparing the files of the source being read"),
        "SHP", "a .shp file, or a directory of them", output_dir=True, db=False, overwrite=True,
        tables="files (by stem)",
    ),
)

BY_NAME = {command.name: command for command in COMMANDS}
CLASSES = {"gdb": "GeoFileDatabase", "tab": "TabFileDatabase", "shp": "ShapefileDatabase"}
