// Names of the package's own entries beside a geodatabase: its lock file,
// and the new geodatabase that a replacement builds before it moves it in.
#pragma once

#include <string>
#include <string_view>

namespace vexmora::gdb {

// ".<name><tag>" for the geodatabase `name` (bytes of a file name), or,
// where that would not fit in a file name (NAME_MAX bytes), the name cut at
// a character boundary and followed by a hash of the whole name, so that
// every geodatabase GDAL can write gets entries of its own.
std::string sibling_name(const std::string& name, std::string_view tag);

}  // namespace vexmora::gdb
