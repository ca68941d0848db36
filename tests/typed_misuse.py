"""Type-checked only (mypy --strict), never run: each call marked `# error: CODE`
is one that the stubs must reject with that mypy error code, and no other line
may fail."""

from pathlib import Path

from quillor.vexmora import gdb, tab
from quillor.vexmora.gdb import GeoFileDatabase
from quillor.vexmora.shp import ShapefileDatabase
from quillor.vexmora.tab import TabFileDatabase

db = GeoFileDatabase("city.gdb")
conn = "PG:dbname=gis"

gdb.set_vexmora_threads("4")  # error: arg-type
db.gdb2pg(conn, "city")  # error: misc
db.gdb2pg(conn, schema=None)  # error: arg-type
db.gdb2pg(conn, schemas="city")  # error: call-arg
db.pg2gdb(conn, mode="replace")  # error: arg-type
db.pg2gdbf(conn, ["roads"])  # error: arg-type
db.gdb2shape(3)  # error: arg-type
GeoFileDatabase("x.gdb", mode=None)  # error: arg-type
TabFileDatabase(tab_path="x", gdb_path="y")  # error: call-arg
ShapefileDatabase("x").pg2shp(conn, tables=["a"], mode="append")  # error: call-arg
ShapefileDatabase("x").shp2pg(conn, overwrite=True, tables=[1])  # error: list-item
tab.TabFileDatabase("x").tab2shp(Path("out"), None)  # error: misc
db.pg2tab(conn)  # error: attr-defined
x: str = ShapefileDatabase("x")._iter_shapefiles()  # error: assignment
db.gdb2pg(conn, schema=5)  # error: arg-type
db.pg2gdbf(conn, {"roads": ["a"]}, mode="merge")  # error: arg-type
db.pg2gdbf(conn, {"roads": [1]})  # error: type-var
db.gdb2shape(b"out")  # error: arg-type
y: int = db.get_layers_from_db(conn)  # error: assignment
