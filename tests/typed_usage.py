"""Type-checked only (mypy --strict), never run: the stubs as a typed caller sees them."""

from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, assert_type

from quillor.vexmora import gdb, shp, tab
from quillor.vexmora.gdb import GeoFileDatabase, PathLike
from quillor.vexmora.shp import ShapefileDatabase
from quillor.vexmora.tab import TabFileDatabase

connection: Dict[str, Any] = {"host": "localhost", "dbname": "gis", "user": "gis", "password": "secret"}
where: PathLike = Path("city.gdb")

gdb.set_vexmora_threads(4)
tab.set_vexmora_threads(n=2)
assert_type(shp.set_vexmora_threads(8), None)
assert_type(gdb.VEXMORA_THREADS, int)
assert_type(tab.VEXMORA_THREADS, int)
shp.VEXMORA_THREADS = 2

db = GeoFileDatabase(where)
assert_type(db.gdb_path, Path)
db.gdb2pg(connection, schema="city", overwrite=True, tables=["roads"])
db.gdb2pg("PG:dbname=gis")
db.pg2gdb(connection, schema="city", tables=("roads", "rivers"), mode="append")
db.pg2gdb(connection, mode=None)
db.pg2gdbf(connection, {"transport": ["roads", "rails"]}, schema="city", mode="overwrite")
db.gdb2shape("out", tables={"roads"})
assert_type(GeoFileDatabase._pg_connection_string(connection, "city"), str)
layers: List[str] = db.get_layers_from_db(connection, "city")

store = TabFileDatabase("tabs", mode="create")
assert_type(store.tab_path, Path)
assert_type(store._iter_tabfiles(["roads"]), List[Path])
store.tab2pg(connection, schema="city", overwrite=False, tables=None)
store.pg2tab(connection, schema="city", tables=layers, overwrite=True)
store.tab2shp(Path("shapes"), tables=["roads"], overwrite=False)
assert_type(TabFileDatabase._pg_connection_string("PG:dbname=gis"), str)

shapes = ShapefileDatabase(Path("shapes"))
assert_type(shapes.shp_path, Path)
assert_type(shapes._iter_shapefiles(), List[Path])
shapes.shp2pg(connection, schema="city")
shapes.pg2shp(connection, tables=["roads"])
shapes.shp2tab("tabs", overwrite=True)

# What ordinary typed code passes: read-only mappings and TypedDicts as
# connections, any os.PathLike as a path, a dict of lists as feature datasets,
# precise results.
import os
from typing import Mapping, TypedDict


class Connection(TypedDict):
    host: str
    dbname: str
    user: str
    password: str


class Where(os.PathLike[str]):
    def __fspath__(self) -> str:
        return "city.gdb"


typed: Connection = {"host": "localhost", "dbname": "gis", "user": "gis", "password": "secret"}
readonly: Mapping[str, str] = {"host": "localhost", "dbname": "gis", "user": "gis", "password": "secret"}
datasets: dict[str, list[str]] = {"roads": ["a", "b"]}
as_tuples: dict[str, tuple[str, ...]] = {"water": ("rivers", "lakes")}

fd = GeoFileDatabase(Where(), mode="create")
fd.pg2gdbf(typed, datasets)
fd.pg2gdbf(readonly, as_tuples, schema="city", mode="update")
fd.gdb2pg(readonly, tables=("roads",))
fd.gdb2shape(Where())
assert_type(fd.get_layers_from_db(typed), list[str])
assert_type(GeoFileDatabase._pg_connection_string(readonly), str)
TabFileDatabase(Where()).tab2pg(typed, schema="city")
ShapefileDatabase(Where(), "create").pg2shp(readonly, tables=layers)
ShapefileDatabase("x").shp2tab(Where())


class Counted(GeoFileDatabase):
    @staticmethod
    def _run_parallel(items: Iterable[Any], func: Callable[[Any], object]) -> None:
        GeoFileDatabase._run_parallel(list(items), func)
