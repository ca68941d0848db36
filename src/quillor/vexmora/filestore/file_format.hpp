// What makes one file store differ from its twin: names, literals, messages
// and docstrings. The behaviour itself is written once, against this.
#pragma once

#include "../core/gdal/file_output.hpp"

namespace vexmora::filestore {

// The first lines of the docstrings, fixed per format; the rest of each
// docstring is composed from the format's values (docstrings.cpp).
struct FirstLines {
    const char* module;
    const char* cls;
    const char* set_threads;
    const char* init;
    const char* discovery;
    const char* import_to_pg;
    const char* export_from_pg;
    const char* convert;
};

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
    // GDAL's writer of the format can fail to write a file of the dataset
    // without reporting it (MapInfo's leaves the .tab empty, or the .map cut
    // short, on a full disk and succeeds), so each output is opened again and
    // its last feature read before its task succeeds.
    bool writer_fails_silently;
};

extern const FormatTraits mapinfo_traits;
extern const FormatTraits shapefile_traits;

struct FileFormat {
    const char* module_name;       // "quillor.vexmora.tab"
    const char* class_name;        // "TabFileDatabase"
    const FormatTraits& own;       // the store's own format
    const FormatTraits& other;     // its twin's
    const char* path_attribute;    // store path: argument and attribute
    const char* discovery_method;  // "_iter_tabfiles"
    const char* import_method;     // "tab2pg"
    const char* export_method;     // "pg2tab"
    const char* convert_method;    // "tab2shp"
    const char* source_argument;   // task argument naming a source file
    const char* open_failure;      // message when a source does not open; %U is its path
    FirstLines first_lines;
};

extern const FileFormat tab_format;
extern const FileFormat shp_format;

}  // namespace vexmora::filestore
