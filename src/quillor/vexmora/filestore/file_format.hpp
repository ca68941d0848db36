// What makes one file store differ from its twin: names, literals, messages
// and docstrings. The behaviour itself is written once, against this.
#pragma once

#include "../core/transfer/file_formats.hpp"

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
