// Removal of earlier files of an output stem before a dataset is written.
#pragma once

#include "file_store.hpp"

namespace vexmora::filestore {

// `stem` as a glob pattern that matches only itself, followed by ".*".
Ref stem_pattern(PyObject* stem);

}  // namespace vexmora::filestore
