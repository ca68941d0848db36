"""Types of quillor.vexmora.tab: MapInfo TAB datasets to and from PostgreSQL/PostGIS and Shapefiles."""

import threading as threading
from concurrent.futures import ThreadPoolExecutor as ThreadPoolExecutor, as_completed as as_completed
from pathlib import Path as Path
from typing import (
    Any as Any,
    Dict as Dict,
    Iterable as Iterable,
    List as List,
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

PathLike: TypeAlias = Union[str, Path]

VEXMORA_THREADS: int

def set_vexmora_threads(n: int) -> None: ...

class TabFileDatabase:
    tab_path: Path

    def __init__(self, tab_path: _Path, mode: str = "open") -> None: ...
    @staticmethod
    def _pg_connection_string(connection: _Connection, schema: str = "public") -> str: ...
    @staticmethod
    def _list_layers(ds, tables: Optional[Iterable[str]] = None) -> List[str]: ...
    @staticmethod
    def _run_parallel(items: Iterable[Any], func: _Callable[[Any], object]) -> None: ...
    @staticmethod
    def _cleanup_sidecar(path: Path) -> None: ...
    def _iter_tabfiles(self, tables: Optional[Iterable[str]] = None) -> List[Path]: ...
    def tab2pg(
        self,
        connection: _Connection,
        *,
        schema: str = "public",
        overwrite: bool = False,
        tables: Optional[Iterable[str]] = None,
    ) -> None: ...
    def pg2tab(
        self,
        connection: _Connection,
        *,
        schema: str = "public",
        tables: Optional[Iterable[str]] = None,
        overwrite: bool = True,
    ) -> None: ...
    def tab2shp(self, output_dir: _Path, *, tables: Optional[Iterable[str]] = None, overwrite: bool = True) -> None: ...
