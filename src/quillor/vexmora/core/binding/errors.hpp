// Additions to the Python exception being raised.
#pragma once

#include <Python.h>

namespace vexmora {

// Adds a note, `format` with its one object, to the error being raised
// (PEP 678 notes: shown with its traceback; its type, message and identity
// stay as they are).
void note_on_error(const char* format, PyObject* object);

}  // namespace vexmora
