// The docstrings of a file-store module: each format's first line, then a
// body told once for both twins with the format's values put in.
#pragma once

#include "file_format.hpp"

#include <string>

namespace vexmora::filestore {

struct FileStoreDocs {
    std::string module;
    std::string cls;
    std::string set_threads;
    std::string init;
    std::string cleanup;
    std::string discovery;
    std::string import_to_pg;
    std::string export_from_pg;
    std::string convert;
};

FileStoreDocs compose_docs(const FileFormat& format);

}  // namespace vexmora::filestore
