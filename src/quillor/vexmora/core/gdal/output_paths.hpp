// Where a layer's output file goes.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// mkdir(parents=True, exist_ok=True) on a path object.
void make_directory(PyObject* path);

// output_dir / (layer_name + suffix). A layer name is outside input (it comes
// from a database or a source file), so one that would lead the path out of
// the directory, through a separator ('/', or '\\' as GDAL reads paths), is
// refused with ValueError.
Ref output_path(PyObject* output_dir, PyObject* layer_name, PyObject* suffix);

}  // namespace vexmora
