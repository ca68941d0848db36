"""quillor.vexmora: bulk vector GIS transfers through GDAL's Python bindings.

The modules ``quillor.vexmora.gdb``, ``quillor.vexmora.tab`` and
``quillor.vexmora.shp`` are C++ extension modules; each is imported on its own.
``python -m quillor.vexmora`` (the ``vexmora`` command) runs their conversions
from the shell.
"""


def __getattr__(name: str) -> str:
    # Read on first use, so that importing a module of the package imports
    # nothing beyond what the module itself needs.
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            return version("quillor-vexmora")
        except PackageNotFoundError:  # a bare copy of the sources, never built or installed
            return "0+unknown"
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
