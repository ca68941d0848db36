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

struct FileFormat {
    const char* module_name;           // "quillor.vexmora.tab"
    const char* class_name;            // "TabFileDatabase"
    const char* driver;                // own format's GDAL driver
    const char* other_driver;          // the twin's GDAL driver
    const char* suffix;                // own main-file suffix, ".tab"
    const char* other_suffix;          // the twin's main-file suffix
    const char* pattern;               // source files of a directory store
    const char* path_attribute;        // store path: argument and attribute
    const char* discovery_method;      // "_iter_tabfiles"
    const char* import_method;         // "tab2pg"
    const char* export_method;         // "pg2tab"
    const char* convert_method;        // "tab2shp"
    const char* source_argument;       // task argument naming a source file
    const char* open_failure;          // message when a source does not open; %U is its path
    const char* import_worker;         // qualified names of the task functions
    const char* export_worker;
    const char* convert_worker;
    const char* datasets;              // "MapInfo TAB datasets", as docstrings name them
    const char* other_datasets;
    // The files of a dataset of the format, and of the twin's.
    const DatasetFiles* files;
    const DatasetFiles* other_files;
    // GDAL's writer of the format reuses an existing file whose name differs
    // only in ASCII case (MapInfo's does: roads.tab written beside Roads.tab
    // rewrites Roads.*), so names of one case-folded value collide, and an
    // output never goes where such a file of another dataset lies.
    bool writer_folds_case;
    bool other_writer_folds_case;
    // GDAL's writer of the format can fail to write a file of the dataset
    // without reporting it (MapInfo's leaves the .tab empty, or the .map cut
    // short, on a full disk and succeeds), so each output is opened again and
    // its last feature read before its task succeeds.
    bool writer_fails_silently;
    bool other_writer_fails_silently;
    FirstLines first_lines;
};

extern const FileFormat tab_format;
extern const FileFormat shp_format;

}  // namespace vexmora::filestore
