"""quillor.vexmora: bulk vector GIS transfers through GDAL's Python bindings.

The modules ``quillor.vexmora.gdb``, ``quillor.vexmora.tab`` and
``quillor.vexmora.shp`` are C++ extension modules; each is imported on its own.
"""
