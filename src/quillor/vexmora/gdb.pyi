"""Types of quillor.vexmora.gdb: File Geodatabases to and from PostgreSQL/PostGIS and Shapefiles."""

import shutil as shutil
import threading as threading
from concurrent.futures import ThreadPoolExecutor as ThreadPoolExecutor, as_completed as as_completed
from pathlib import Path as Path
from typing import (
    Any as Any,
    Dict as Dict,
    Iterable as Iterable,
    List as List,
    Literal as Literal,
    Optional as Optional,
    TypeAlias,
    Union as Union,
)

from osgeo import gdal as gdal, ogr as ogr

# What the methods accept at run time, wider than their annotation texts: a
# connection is read by item access and get (any mapping, a TypedDict too),
# a path is anything that Path takes.
import os as _os
from collections.abc import Callable as _Callable, Mapping as _Mapping
from typing import TypeVar as _TypeVar

_Connection: TypeAlias = str | _Mapping[str, object]
_Path: TypeAlias = str | _os.PathLike[str]
# The mapping must be a dict (exactly), its values any iterables of names:
# generic, so that a dict[str, list[str]] is one.
_Tables = _TypeVar("_Tables", bound=Iterable[str])

PathLike: TypeAlias = Union[str, Path]

VEXMORA_THREADS: int

def set_vexmora_threads(n: int) -> None: ...

class GeoFileDatabase:
    gdb_path: Path
    _driver: ogr.Driver

    def __init__(self, gdb_path: _Path, mode: str = "open") -> None: ...
    def _open_gdb(self, update: bool = False): ...
    @classmethod
    def _pg_connection_string(cls, connection: _Connection, schema: str = "public") -> str: ...
    @classmethod
    def _list_layers(cls, ds, tables=None) -> List[str]: ...
    def gdb2pg(
        self,
        connection: _Connection,
        *,
        schema: str = "public",
        overwrite: bool = False,
        tables: Optional[Iterable[str]] = None,
    ) -> None: ...
    def pg2gdb(
        self,
        connection: _Connection,
        *,
        schema: str = "public",
        tables: Optional[Iterable[str]] = None,
        mode: Union[None, Literal["update", "append", "overwrite"]] = None,
    ) -> None: ...
    def pg2gdbf(
        self,
        connection: _Connection,
        feature_mapping: Dict[str, _Tables],
        *,
        schema: str = "public",
        mode: Union[None, Literal["update", "append", "overwrite"]] = None,
    ) -> None: ...
    def gdb2shape(self, output_dir: _Path, *, tables: Optional[Iterable[str]] = None) -> None: ...
    @staticmethod
    def _run_parallel(items: Iterable[Any], func: _Callable[[Any], object]) -> None: ...
    def get_layers_from_db(self, connection: _Connection, schema: str = "public") -> List[str]: ...
