// The MapInfo TAB file store.
#include "file_format.hpp"

namespace vexmora::filestore {

const FileFormat tab_format{
    .module_name = "quillor.vexmora.tab",
    .class_name = "TabFileDatabase",
    .driver = "MapInfo File",
    .other_driver = "ESRI Shapefile",
    .suffix = ".tab",
    .other_suffix = ".shp",
    .pattern = "*.tab",
    .path_attribute = "tab_path",
    .discovery_method = "_iter_tabfiles",
    .import_method = "tab2pg",
    .export_method = "pg2tab",
    .convert_method = "tab2shp",
    .source_argument = "tab_file",
    .open_failure = "Failed to open TAB file: %U",
    .import_worker = "TabFileDatabase.tab2pg.<locals>.worker",
    .export_worker = "TabFileDatabase.pg2tab.<locals>.worker",
    .convert_worker = "TabFileDatabase.tab2shp.<locals>.worker",
    .datasets = "MapInfo TAB datasets",
    .other_datasets = "ESRI Shapefiles",
    .files = &mapinfo_files,
    .other_files = &shapefile_files,
    .writer_folds_case = true,
    .other_writer_folds_case = false,
    .writer_fails_silently = true,
    .other_writer_fails_silently = false,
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
