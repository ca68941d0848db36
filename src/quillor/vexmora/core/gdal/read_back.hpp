// Outputs opened again and read, for writers that can fail without saying so.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// ogr.Open(str(path)) of a dataset just written, and the last feature of its
// first layer read back; when GDAL cannot do either, RuntimeError saying that
// the output was not written completely, with GDAL's error as its cause.
void confirm_readable(const Function& fn, PyObject* path);

}  // namespace vexmora
