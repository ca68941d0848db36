// GDAL's exception mode, switched on at import.
#pragma once

#include "../binding/module_frame.hpp"

namespace vexmora {

// gdal.UseExceptions(), with the namespace's gdal.
void use_gdal_exceptions(const ModuleFrame& frame);

}  // namespace vexmora
