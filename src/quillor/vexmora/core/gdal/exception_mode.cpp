/*
 * Fetches gdal from the module's namespace dict and calls its UseExceptions, so gdal must already
 * be bound there.
 */
#include "exception_mode.hpp"

#include "names.hpp"

namespace vexmora {
namespace {
const Name n_UseExceptions{"UseExceptions"};
}  // namespace

void use_gdal_exceptions(const ModuleFrame& frame) {
    Ref gdal = own(PyObject_GetItem(frame.dict(), names::gdal));
    call_method(gdal, n_UseExceptions);
}

}  // namespace vexmora
