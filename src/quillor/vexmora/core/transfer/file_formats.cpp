// The two formats of the file stores, each described once.
#include "file_formats.hpp"

namespace vexmora {

const FormatTraits mapinfo_traits{
    .driver = "MapInfo File",
    .suffix = ".tab",
    .pattern = "*.tab",
    .datasets = "MapInfo TAB datasets",
    .files = mapinfo_files,
    .writer_folds_case = true,
    .writer_fails_silently = true,
};

const FormatTraits shapefile_traits{
    .driver = "ESRI Shapefile",
    .suffix = ".shp",
    .pattern = "*.shp",
    .datasets = "ESRI Shapefiles",
    .files = shapefile_files,
    .writer_folds_case = false,
    .writer_fails_silently = false,
};

}  // namespace vexmora
