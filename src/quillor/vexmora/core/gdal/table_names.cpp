/*
 * Turns a layer name into a table name by cutting any schema prefix, then laundering what remains
 * if it is short enough.
 */
#include "table_names.hpp"

#include "../binding/call.hpp"
#include "translate_options.hpp"

namespace vexmora {

Ref table_part_of(PyObject* layer_name, PyObject* schema) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(layer_name);
    // At -1 the whole name is kept; otherwise "a.b.c" gives "b.c".
    const Py_ssize_t dot = target_named_with_schema(schema) ? -1 : PyUnicode_FindChar(layer_name, '.', 0, n, 1);
    if (dot == -2) throw_python_error();
    return own(PyUnicode_Substring(layer_name, dot + 1, n));
}

Ref laundered_table_name(PyObject* name) {
    return mapped(name, [](Py_UCS4 c) -> Py_UCS4 { return c == '\'' || c == '-' || c == '#' ? '_' : ascii_lower(c); });
}

Ref table_name_of(PyObject* layer_name, PyObject* schema) {
    Ref table = table_part_of(layer_name, schema);
    Py_ssize_t bytes = 0;
    if (PyUnicode_AsUTF8AndSize(table, &bytes) == nullptr) throw_python_error();
    // Counts UTF-8 bytes, not characters; a longer name keeps its case and punctuation.
    if (bytes > 63) return table;
    return laundered_table_name(table);
}

}  // namespace vexmora
