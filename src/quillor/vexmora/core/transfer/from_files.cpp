#include "from_files.hpp"

#include "../gdal/names.hpp"
#include "../gdal/opens.hpp"
#include "../gdal/translate_options.hpp"

namespace vexmora {
namespace {

const Name n_GetLayerCount{"GetLayerCount"};

// ogr.Open(str(path)), read-only; RuntimeError with `failure` (its %U the
// path) when GDAL gives no dataset.
Ref open_file(const Function& fn, PyObject* path, const char* failure) { return ogr_open(fn, str_of(path), failure); }

// GetName() of the dataset's first layer.
Ref first_layer_name(PyObject* ds) {
    Ref index = own(PyLong_FromLong(0));
    Ref layer = call_method(ds, names::GetLayerByIndex, index);
    return foreign_text(call_method(layer, names::GetName), "GetName() of layer 0");
}

// The `layers` option that copies the first layer of a source, named
// `layer_name`: a layer_selection; or None (no layer named) when the name
// begins with '-', which GDAL cannot be given, and the source holds that
// layer alone, so that copying every layer copies just it.
Ref source_layer_selection(PyObject* ds, PyObject* layer_name) {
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

}  // namespace

Ref FileSources::items(const Function&) {
    Ref discover = getattr(self, discovery);
    return own(PySequence_List(call(discover, tables)));
}

Ref FileSources::landing_name(const Function& fn, PyObject* item) {
    try {
        Ref ds = open_file(fn, item, "Failed to open source %U");
        return first_layer_name(ds);
    } catch (const PythonError& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return {};
    }
}

OpenedLayer FileSources::open_layer(const Function& fn, const TaskData& data, const Captures&, PyObject* item) {
    Ref src = open_file(fn, item, data.open_failure);
    Ref name = first_layer_name(src);
    Ref selection = source_layer_selection(src, name);
    return {.dataset = std::move(src), .name = std::move(name), .selection = std::move(selection), .source_file = item};
}

}  // namespace vexmora
