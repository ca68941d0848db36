"""quillor.vexmora: bulk vector GIS transfers through GDAL's Python bindings.

The modules ``quillor.vexmora.gdb``, ``quillor.vexmora.tab`` and
``quillor.vexmora.shp`` are C++ extension modules; each is imported on its own.
``python -m quillor.vexmora`` (the ``vexmora`` command) runs their conversions
from the shell.
"""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("quillor-vexmora")
except PackageNotFoundError:  # a bare copy of the sources, never built or installed
    __version__ = "0+unknown"

del PackageNotFoundError, version
