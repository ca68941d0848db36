"""Types of quillor.vexmora.shp: ESRI Shapefiles to and from PostgreSQL/PostGIS and MapInfo TAB."""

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

PathLike: TypeAlias = Union[str, Path]

VEXMORA_THREADS: int

def set_vexmora_threads(n: int) -> None: ...

class ShapefileDatabase:
    shp_path: Path

    def __init__(self, shp_path: PathLike, mode: str = "open") -> None: ...
    @staticmethod
    def _pg_connection_string(connection: Union[str, Dict[str, Any]], schema: str = "public") -> str: ...
    @staticmethod
    def _list_layers(ds, tables: Optional[Iterable[str]] = None) -> List[str]: ...
    @staticmethod
    def _run_parallel(items: Iterable[Any], func) -> None: ...
    @staticmethod
    def _cleanup_sidecar(path: Path) -> None: ...
    def _iter_shapefiles(self, tables: Optional[Iterable[str]] = None) -> List[Path]: ...
    def shp2pg(
        self,
        connection: Union[str, Dict[str, Any]],
        *,
        schema: str = "public",
        overwrite: bool = False,
        tables: Optional[Iterable[str]] = None,
    ) -> None: ...
    def pg2shp(
        self,
        connection: Union[str, Dict[str, Any]],
        *,
        schema: str = "public",
        tables: Optional[Iterable[str]] = None,
        overwrite: bool = True,
    ) -> None: ...
    def shp2tab(self, output_dir: PathLike, *, tables: Optional[Iterable[str]] = None, overwrite: bool = True) -> None: ...
