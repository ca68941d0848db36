#include "sources.hpp"

#include "../core/gdal_calls.hpp"

namespace vexmora::filestore {

Ref open_source(const Function& fn, PyObject* path) {
    return ogr_open(fn, str_of(path), specs_of(fn).format.open_failure);
}

Ref first_layer_name(PyObject* ds) {
    Ref index = own(PyLong_FromLong(0));
    Ref layer = call_method(ds, names::GetLayerByIndex, index);
    return call_method(layer, names::GetName);
}

namespace {

// The first layer's name of a source, or NULL when it does not open.
Ref peek_layer_name(const Function& fn, PyObject* path) {
    try {
        Ref ds = open_source(fn, path);
        return first_layer_name(ds);
    } catch (const PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return {};
    }
}

// The table that GDAL's PostgreSQL driver creates for a layer name: a part
// before the first dot is taken for a schema (which "SCHEMA=" then replaces)
// and dropped; the rest is laundered, ASCII letters to lower case and ', -
// and # to _. "Roads" and "roads", or "a.old" and "b.old", land in one table.
Ref table_name_of(PyObject* layer_name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(layer_name);
    const Py_ssize_t dot = PyUnicode_FindChar(layer_name, '.', 0, n, 1);
    if (dot == -2) throw_python_error();
    Ref table = own(PyUnicode_Substring(layer_name, dot + 1, n));
    Py_UCS4* chars = PyUnicode_AsUCS4Copy(table);
    if (chars == nullptr) throw_python_error();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(table.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4& c = chars[i];
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c == '\'' || c == '-' || c == '#') c = '_';
    }
    PyObject* laundered = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, length);
    PyMem_Free(chars);
    return own(laundered);
}

}  // namespace

void refuse_colliding_sources(const Function& fn, PyObject* files, Landing landing) {
    Ref seen = own(PyDict_New());  // layer name -> first source holding it
    Ref clashes = own(PyList_New(0));
    Ref sequence = own(PySequence_Fast(files, "source list must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* path = PySequence_Fast_GET_ITEM(sequence.get(), i);
        Ref layer_name = peek_layer_name(fn, path);
        if (!layer_name) continue;
        Ref name = landing == Landing::table ? table_name_of(layer_name) : std::move(layer_name);
        PyObject* earlier = nullptr;
        if (check(PyDict_GetItemRef(seen, name, &earlier)) == 1) {
            Ref earlier_ref = Ref::steal(earlier);
            Ref clash = own(PyUnicode_FromFormat(landing == Landing::table ? "%S and %S both load table %R"
                                                                             : "%S and %S both hold layer %R",
                                                 str_of(earlier_ref).get(), str_of(path).get(), name.get()));
            check(PyList_Append(clashes, clash));
        } else {
            check(PyDict_SetItem(seen, name, path));
        }
    }
    if (PyList_GET_SIZE(clashes.get()) == 0) return;
    Ref separator = new_str("; ");
    Ref joined = own(PyUnicode_Join(separator, clashes));
    PyErr_Format(PyExc_ValueError, "Sources whose layers would overwrite each other: %U; nothing was written",
                 joined.get());
    throw_python_error();
}

}  // namespace vexmora::filestore
