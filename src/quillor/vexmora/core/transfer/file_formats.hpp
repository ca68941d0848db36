// The file formats that file outputs and file sources are written and read
// in, each described once.
#pragma once

#include "../gdal/file_output.hpp"

namespace vexmora {

// One format as the file stores write and read it. Each record serves as
// the own format of one twin and the other format of its twin, so the two
// descriptions cannot disagree about each other.
struct FormatTraits {
    const char* driver;    // GDAL driver, "MapInfo File"
    const char* suffix;    // main-file suffix, ".tab"
    const char* pattern;   // its source files in a directory store, "*.tab"
    const char* datasets;  // as docstrings name them, "MapInfo TAB datasets"
    // The files of a dataset of the format.
    const DatasetFiles& files;
    // GDAL's writer of the format reuses an existing file whose name differs
    // only in ASCII case (MapInfo's does: roads.tab written beside Roads.tab
    // rewrites Roads.*), so names of one case-folded value collide, and an
    // output never goes where such a file of another dataset lies.
    bool writer_folds_case;
    // How an output of the format is read back and compared with its source
    // (read_back.hpp): every output is, before its task succeeds.
    ReadBackRule read_back;
};

extern const FormatTraits mapinfo_traits;
extern const FormatTraits shapefile_traits;

}  // namespace vexmora
