// The two formats of the file stores, each described once.
#include "file_formats.hpp"

namespace vexmora {

// Feature ids count from 1 here and from 0 in the shapefile record, so a read-back rule cannot be
// copied between the two.
const FormatTraits mapinfo_traits{
    .driver = "MapInfo File",
    .suffix = ".tab",
    .pattern = "*.tab",
    .datasets = "MapInfo TAB datasets",
    .files = mapinfo_files,
    .writer_folds_case = true,
    .read_back = {.first_feature_id = 1, .drops_empty_geometries = true},
};

// Designated initializers have to stay in the order in which FormatTraits declares its fields.
const FormatTraits shapefile_traits{
    .driver = "ESRI Shapefile",
    .suffix = ".shp",
    .pattern = "*.shp",
    .datasets = "ESRI Shapefiles",
    .files = shapefile_files,
    .writer_folds_case = false,
    .read_back = {.first_feature_id = 0, .drops_empty_geometries = false},
};

}  // namespace vexmora
