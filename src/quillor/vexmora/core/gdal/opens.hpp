// Datasets opened through the namespace's own `ogr`.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// ogr.Open(target): read-only. When GDAL gives no dataset, RuntimeError with
// `failure`, a format whose one %U, if any, is the target.
Ref ogr_open(const Function& fn, PyObject* target, const char* failure);

// driver.Open(connection, update=1): a database opened for writing, as GDAL
// returns it.
Ref open_for_update(PyObject* driver, PyObject* connection);

}  // namespace vexmora
