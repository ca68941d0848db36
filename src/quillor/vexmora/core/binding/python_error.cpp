/*
 * Attaches a formatted note to the owned exception through its Python add_note method, clearing
 * whatever error that attempt raises.
 */
#include "names.hpp"
#include "ref.hpp"

namespace vexmora {

void PythonError::add_note(const char* format, PyObject* object) noexcept {
    if (exception_ == nullptr) return;
    PyObject* note = PyUnicode_FromFormat(format, object);
    PyObject* added = note != nullptr ? PyObject_CallMethodOneArg(exception_, names::add_note, note) : nullptr;
    if (added == nullptr) PyErr_Clear();
    Py_XDECREF(added);
    Py_XDECREF(note);
}

}  // namespace vexmora
