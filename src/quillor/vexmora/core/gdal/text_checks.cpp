/*
 * Each check returns quietly when the text passes, else sets a ValueError and throws it.
 */
#include "text_checks.hpp"

namespace vexmora {

void refuse_nul(PyObject* text, const char* what) {
    const Py_ssize_t at = PyUnicode_FindChar(text, 0, 0, PyUnicode_GET_LENGTH(text), 1);
    // -2 means the search itself failed, with its exception already set; -1 means no NUL.
    if (at == -2) throw_python_error();
    if (at != -1) {
        PyErr_Format(PyExc_ValueError, "%s %R contains a NUL character", what, text);
        throw_python_error();
    }
}

void refuse_switch_like(PyObject* text, const char* what) {
    // A non-str or empty text passes; both tests must precede reading character 0.
    if (!PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) == 0 || PyUnicode_READ_CHAR(text, 0) != '-') return;
    PyErr_Format(PyExc_ValueError, "%s %R begins with '-': GDAL would read it as an option, so it cannot be copied",
                 what, text);
    throw_python_error();
}

}  // namespace vexmora
