// quillor.vexmora.shp: the file store bound to the ESRI Shapefile format.
#include "../filestore/file_store.hpp"

PyMODINIT_FUNC PyInit_shp() { return vexmora::filestore::build_module(vexmora::filestore::shp_format); }
