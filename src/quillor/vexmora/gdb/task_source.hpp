// The read-only geodatabase handle that each export task opens for itself,
// opened without the coordinate-system lookups (srs_lookup.hpp) that the
// caller's own open has already done.
//
// A task opens with the lookup turned off for its thread when its layer's
// coordinate system is then exactly what the caller's handle, opened with
// the lookup, has for it; otherwise it opens as GDAL does by default. Either
// way a task sees the coordinate system that a default open gives.
#pragma once

#include "../core/binding/function.hpp"

namespace vexmora::gdb {

// The coordinate system of each layer of `src` (the caller's handle), by
// layer name, as WKT2 text or None; a layer whose coordinate system cannot
// be read is left out.
Ref coordinate_systems_of(PyObject* src);

// The task's handle of the geodatabase at `path` (text) for copying its
// layer `layer_name`, `known` the caller's coordinate_systems_of(). When GDAL
// gives no dataset, RuntimeError with `failure`.
Ref open_task_source(const Function& fn, PyObject* path, PyObject* layer_name, PyObject* known,
                     const char* failure);

}  // namespace vexmora::gdb
