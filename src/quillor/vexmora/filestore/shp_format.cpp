// The ESRI Shapefile file store.
#include "file_format.hpp"

namespace vexmora::filestore {

// Pairs the shapefile traits, as the format that shp2pg reads and pg2shp writes, with the MapInfo
// traits, as the format that shp2tab writes. Both are held by reference, so the traits objects
// must outlive this one. The %U in open_failure is filled with the source's path, so a reworded
// message has to keep exactly that one placeholder.
const FileFormat shp_format{
    .module_name = "quillor.vexmora.shp",
    .class_name = "ShapefileDatabase",
    .own = shapefile_traits,
    .other = mapinfo_traits,
    .path_attribute = "shp_path",
    .discovery_method = "_iter_shapefiles",
    .import_method = "shp2pg",
    .export_method = "pg2shp",
    .convert_method = "shp2tab",
    .source_argument = "shp_file",
    .open_failure = "Failed to open shapefile: %U",
    .first_lines = {
        .module = "Description : Shapefile operations using GDAL/OGR Python bindings.",
        .cls = "Description : Shapefile interface using GDAL/OGR bindings.",
        .set_threads = "Description : Configure global thread count for shapefile operations.",
        .init = "Description : Initialize a ShapefileDatabase instance.",
        .discovery = "Description : Resolve source shapefiles for processing.",
        .import_to_pg = "Description : Import shapefiles into PostgreSQL/PostGIS.",
        .export_from_pg = "Description : Export PostgreSQL/PostGIS layers to shapefiles.",
        .convert = "Description : Convert shapefiles to MapInfo TAB datasets.",
    },
};

}  // namespace vexmora::filestore
