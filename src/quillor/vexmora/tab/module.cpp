// quillor.vexmora.tab: the file store bound to the MapInfo TAB format.
#include "../filestore/file_store.hpp"

PyMODINIT_FUNC PyInit_tab() { return vexmora::filestore::build_module(vexmora::filestore::tab_format); }
