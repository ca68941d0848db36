#include "sources.hpp"

#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/opens.hpp"
#include "../core/gdal/table_names.hpp"
#include "../core/gdal/translate_options.hpp"

namespace vexmora::filestore {

Ref open_source(const Function& fn, PyObject* path) {
    return ogr_open(fn, str_of(path), specs_of(fn).format.open_failure);
}

Ref first_layer_name(PyObject* ds) {
    Ref index = own(PyLong_FromLong(0));
    Ref layer = call_method(ds, names::GetLayerByIndex, index);
    return foreign_text(call_method(layer, names::GetName), "GetName() of layer 0");
}

Ref source_layer_selection(PyObject* ds, PyObject* layer_name) {
    static const Name n_GetLayerCount{"GetLayerCount"};
    const bool dashed = PyUnicode_Check(layer_name) && PyUnicode_GET_LENGTH(layer_name) > 0 &&
                        PyUnicode_READ_CHAR(layer_name, 0) == '-';
    if (dashed) {
        Ref count = call_method(ds, n_GetLayerCount);
        const long layers = PyLong_AsLong(count);
        if (layers == -1 && PyErr_Occurred()) throw_python_error();
        if (layers == 1) return Ref::borrow(Py_None);
    }
    return layer_selection(layer_name);
}

namespace {

// The first layer's name of a source, or NULL when it does not open.
Ref peek_layer_name(const Function& fn, PyObject* path) {
    try {
        Ref ds = open_source(fn, path);
        return first_layer_name(ds);
    } catch (const PythonError& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return {};
    }
}

// The table that GDAL's PostgreSQL driver creates for a layer name imported
// into `schema`: laundered, ASCII letters to lower case and ', - and # to _,
// so that "Roads" and "roads" land in one table; when the target is not
// named with its schema, a part before the first dot is dropped too, so that
// "a.old" and "b.old" do. A name longer than PostgreSQL's 63 bytes GDAL cuts
// short and ends with a hash of the name as given, so that long names land
// apart unless they are equal: such a name is its own key (no shorter key
// can equal it).
Ref table_name_of(PyObject* layer_name, PyObject* schema) {
    Ref table = table_part_of(layer_name, schema);
    Py_ssize_t bytes = 0;
    if (PyUnicode_AsUTF8AndSize(table, &bytes) == nullptr) throw_python_error();
    if (bytes > 63) return table;
    return laundered_table_name(table);
}

// What decides where a layer lands: its file name, as the output driver
// matches it, or its table name.
Ref landing_key(PyObject* layer_name, Landing landing, PyObject* schema) {
    switch (landing) {
        case Landing::file: return Ref::borrow(layer_name);
        case Landing::case_blind_file: return ascii_folded(layer_name);
        case Landing::table: return table_name_of(layer_name, schema);
    }
    return Ref::borrow(layer_name);
}

Ref clash_text(Landing landing, PyObject* first, PyObject* first_layer, PyObject* second, PyObject* second_layer,
               PyObject* key) {
    switch (landing) {
        case Landing::table:
            return own(PyUnicode_FromFormat("%S and %S both load table %R", first, second, key));
        case Landing::case_blind_file:
            if (PyUnicode_Compare(first_layer, second_layer) != 0) {
                return own(PyUnicode_FromFormat("%S and %S hold layers %R and %R, one file name to the output driver",
                                                first, second, first_layer, second_layer));
            }
            break;
        case Landing::file: break;
    }
    return own(PyUnicode_FromFormat("%S and %S both hold layer %R", first, second, first_layer));
}

[[noreturn]] void raise_clashes(const char* what, PyObject* clashes) {
    Ref separator = new_str("; ");
    Ref joined = own(PyUnicode_Join(separator, clashes));
    PyErr_Format(PyExc_ValueError, "%s would overwrite each other: %U; nothing was written", what, joined.get());
    throw_python_error();
}

}  // namespace

Ref ascii_folded(PyObject* name) { return mapped(name, ascii_lower); }

void refuse_colliding_sources(const Function& fn, PyObject* files, Landing landing, PyObject* schema) {
    Ref seen = own(PyDict_New());  // landing key -> (first source, its layer name)
    Ref clashes = own(PyList_New(0));
    Ref sequence = own(PySequence_Fast(files, "source list must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* path = PySequence_Fast_GET_ITEM(sequence.get(), i);
        Ref layer_name = peek_layer_name(fn, path);
        if (!layer_name) continue;
        Ref key = landing_key(layer_name, landing, schema);
        PyObject* earlier = nullptr;
        if (check(PyDict_GetItemRef(seen, key, &earlier)) == 1) {
            Ref earlier_ref = Ref::steal(earlier);
            check(PyList_Append(clashes, clash_text(landing, str_of(PyTuple_GET_ITEM(earlier, 0)),
                                                    PyTuple_GET_ITEM(earlier, 1), str_of(path), layer_name, key)));
        } else {
            check(PyDict_SetItem(seen, key, own(PyTuple_Pack(2, path, layer_name.get()))));
        }
    }
    if (PyList_GET_SIZE(clashes.get()) != 0) raise_clashes("Sources whose layers", clashes);
}

void refuse_colliding_layers(PyObject* layers) {
    Ref seen = own(PyDict_New());  // folded name -> first layer name
    Ref clashes = own(PyList_New(0));
    Ref sequence = own(PySequence_Fast(layers, "layer list must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* layer_name = PySequence_Fast_GET_ITEM(sequence.get(), i);
        if (!PyUnicode_Check(layer_name)) continue;  // refused by its own task
        Ref key = landing_key(layer_name, Landing::case_blind_file, nullptr);
        PyObject* earlier = nullptr;
        if (check(PyDict_GetItemRef(seen, key, &earlier)) == 1) {
            Ref earlier_ref = Ref::steal(earlier);
            check(PyList_Append(clashes, own(PyUnicode_FromFormat("%R and %R", earlier, layer_name))));
        } else {
            check(PyDict_SetItem(seen, key, layer_name));
        }
    }
    if (PyList_GET_SIZE(clashes.get()) != 0) {
        raise_clashes("Layers whose names differ only in case, and whose output files the driver takes for one,",
                      clashes);
    }
}

}  // namespace vexmora::filestore
