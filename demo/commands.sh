#!/usr/bin/env bash
# The demo's geodatabase through every conversion, with the vexmora command:
#
#     make demo-commands
#     tools/devenv run --postgis bash demo/commands.sh [WORKDIR]
#
# The database is the one that libpq's PG* variables name; the schema
# vexmora_commands is dropped and made anew. Each command prints its report;
# the script stops at the first that does not exit 0.
set -euo pipefail
work=${1:-$(mktemp -d)}
schema=vexmora_commands
vexmora() { python3 -m quillor.vexmora "$@"; }
here=$(cd "$(dirname "$0")" && pwd)

python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import demo, pathlib; demo.make_source_gdb(pathlib.Path(sys.argv[2]))' \
    "$here" "$work/town.gdb"
psql -qc "DROP SCHEMA IF EXISTS $schema CASCADE; CREATE SCHEMA $schema"

set -x
vexmora gdb2shape "$work/town.gdb" "$work/shapefiles"
vexmora gdb2pg "$work/town.gdb" --schema $schema --overwrite
vexmora layers --schema $schema
vexmora pg2gdb "$work/from_pg.gdb" --schema $schema
vexmora pg2gdbf "$work/feature_datasets.gdb" --schema $schema \
    --dataset utilities=wells,hydrants --dataset transport=roads --dataset nature=rivers,parcels,lakes
vexmora shp2tab "$work/shapefiles" "$work/tab"
vexmora tab2shp "$work/tab" "$work/from_tab_shp"
vexmora shp2pg "$work/shapefiles" --schema $schema --overwrite
vexmora tab2pg "$work/tab" --schema $schema --overwrite
vexmora pg2tab "$work/from_pg_tab" --schema $schema
vexmora pg2shp "$work/from_pg_shp" --schema $schema --json > "$work/pg2shp.json"
