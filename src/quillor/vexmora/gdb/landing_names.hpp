// The names under which a table lands in a geodatabase.
#pragma once

#include "../core/transfer/transfer.hpp"

namespace vexmora::gdb {

// The name under which a translation finds its layer in a geodatabase,
// ASCII case aside (GDAL looks a layer up by name without regard to it),
// and the one under which the OpenFileGDB writer names a new layer: a
// leading digit gets a '_' before it, every ASCII character but letters,
// digits and '_' becomes '_', a reserved word gets a '_' after it, and the
// prefixes "sde_", "gdb_" and "delta_" a '_' before them.
Landing layer_landing(PyObject* name);

}  // namespace vexmora::gdb
