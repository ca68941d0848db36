// Checks made before a task writes a dataset into the output directory.
#pragma once

#include "file_formats.hpp"

namespace vexmora {

// For a writer that reuses an existing file whose name differs only in ASCII
// case (`writer` names its driver): refuses with ValueError an output at
// `out` beside a file of another stem that the writer would take for one of
// its own ("Roads.tab" for "roads.tab"), before anything is removed or
// written. Files of the output's own stem, whatever the case of their
// suffix, are earlier outputs and are left to the cleanup.
void refuse_dataset_of_another_case(PyObject* out, const DatasetFiles& files, const char* writer);

// For a call that does not overwrite: refuses with FileExistsError, naming
// the file, an output at `out` one of whose files as the writer makes them
// (`files.written`) is already there (anything at that name, a dangling link
// included; `folds_case`: a name that differs from it only in ASCII case,
// which the writer would reuse), so that an existing dataset is left as it
// was, before anything is written.
void refuse_existing_output(PyObject* out, const DatasetFiles& files, bool folds_case);

}  // namespace vexmora
