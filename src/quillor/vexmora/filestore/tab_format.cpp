// The MapInfo TAB file store.
#include "file_format.hpp"

namespace vexmora::filestore {

// The mirror image of shp_format: own and other change places, so tab2shp writes with the
// shapefile traits. path_attribute does double duty, as the name of the __init__ parameter and as
// the attribute that the export reads back from self, so "tab_path" cannot be changed for one use
// alone. Designated initialisers must keep the order in which FileFormat declares its fields.
const FileFormat tab_format{
    .module_name = "quillor.vexmora.tab",
    .class_name = "TabFileDatabase",
    .own = mapinfo_traits,
    .other = shapefile_traits,
    .path_attribute = "tab_path",
    .discovery_method = "_iter_tabfiles",
    .import_method = "tab2pg",
    .export_method = "pg2tab",
    .convert_method = "tab2shp",
    .source_argument = "tab_file",
    .open_failure = "Failed to open TAB file: %U",
    .first_lines = {
        .module = "Description : MapInfo TAB operations using GDAL/OGR Python bindings.",
        .cls = "Description : MapInfo TAB interface using GDAL/OGR bindings.",
        .set_threads = "Description : Configure global thread count for TAB operations.",
        .init = "Description : Initialize a TabFileDatabase instance.",
        .discovery = "Description : Resolve source TAB files for processing.",
        .import_to_pg = "Description : Import TAB datasets into PostgreSQL/PostGIS.",
        .export_from_pg = "Description : Export PostgreSQL/PostGIS layers to TAB datasets.",
        .convert = "Description : Convert TAB datasets to ESRI Shapefile format.",
    },
};

}  // namespace vexmora::filestore
