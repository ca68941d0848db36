#include "errors.hpp"

#include "names.hpp"

namespace vexmora {

void note_on_error(const char* format, PyObject* object) {
    PyObject* error = PyErr_GetRaisedException();
    PyObject* note = PyUnicode_FromFormat(format, object);
    PyObject* added = note != nullptr ? PyObject_CallMethodOneArg(error, names::add_note, note) : nullptr;
    if (added == nullptr) PyErr_Clear();  // the error itself matters more than its note
    Py_XDECREF(added);
    Py_XDECREF(note);
    PyErr_SetRaisedException(error);
}

}  // namespace vexmora
