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

PathLike: TypeAlias = Union[str, Path]

VEXMORA_THREADS: int

def set_vexmora_threads(n: int) -> None: ...

class GeoFileDatabase:
    gdb_path: Path
    _driver: ogr.Driver

    def __init__(self, gdb_path: PathLike, mode: str = "open") -> None: ...
    def _open_gdb(self, update: bool = False): ...
    @classmethod
    def _pg_connection_string(cls, connection: Union[str, Dict[str, Any]], schema: str = "public") -> str: ...
    @classmethod
    def _list_layers(cls, ds, tables=None) -> List[str]: ...
    def gdb2pg(
        self,
        connection: Union[str, Dict[str, Any]],
        *,
        schema: str = "public",
        overwrite: bool = False,
        tables: Optional[Iterable[str]] = None,
    ) -> None: ...
    def pg2gdb(
        self,
        connection: Union[str, Dict[str, Any]],
        *,
        schema: str = "public",
        tables: Optional[Iterable[str]] = None,
        mode: Union[None, Literal["update", "append", "overwrite"]] = None,
    ) -> None: ...
    def pg2gdbf(
        self,
        connection: Union[str, Dict[str, Any]],
        feature_mapping: Dict[str, Iterable[str]],
        *,
        schema: str = "public",
        mode: Union[None, Literal["update", "append", "overwrite"]] = None,
    ) -> None: ...
    def gdb2shape(self, output_dir: PathLike, *, tables: Optional[Iterable[str]] = None) -> None: ...
    @staticmethod
    def _run_parallel(items, func): ...
    def get_layers_from_db(self, connection: Union[str, Dict[str, Any]], schema: str = "public"): ...
