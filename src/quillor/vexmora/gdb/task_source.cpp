#include "task_source.hpp"

#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/opens.hpp"
#include "srs_lookup.hpp"

namespace vexmora::gdb {
namespace {

const Name n_GetLayerCount{"GetLayerCount"};
const Name n_GetLayerByName{"GetLayerByName"};
const Name n_GetSpatialRef{"GetSpatialRef"};
const Name n_ExportToWkt{"ExportToWkt"};
const Name n_FORMAT_WKT2{"FORMAT=WKT2_2019"};

// The layer's coordinate system as WKT2 text, or None when it has none.
// WKT2 carries identifiers and usage, so two texts are equal only for
// coordinate systems that GDAL writes alike.
Ref srs_text(PyObject* layer) {
    Ref srs = call_method(layer, n_GetSpatialRef);
    if (srs.get() == Py_None) return srs;
    return call_method(srs, n_ExportToWkt, list_of(n_FORMAT_WKT2));
}

}  // namespace

Ref coordinate_systems_of(PyObject* src) {
    Ref known = own(PyDict_New());
    const Py_ssize_t n = PyLong_AsSsize_t(call_method(src, n_GetLayerCount));
    if (n == -1 && PyErr_Occurred()) throw_python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        try {
            Ref layer = call_method(src, names::GetLayerByIndex, own(PyLong_FromSsize_t(i)));
            Ref name = call_method(layer, names::GetName);
            check(PyDict_SetItem(known, name, srs_text(layer)));
        } catch (const PythonError& error) {
            // Its tasks open as GDAL does by default, which reports what
            // is wrong with the layer if anything is.
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
    return known;
}

Ref open_task_source(const Function& fn, PyObject* path, PyObject* layer_name, PyObject* known,
                     const char* failure) {
    PyObject* found = PyDict_GetItemWithError(known, layer_name);
    if (found == nullptr && PyErr_Occurred()) throw_python_error();
    Ref expected = Ref::borrow(found);
    Ref ds;
    if (expected) {
        const LookupOff off(fn);
        if (off.active()) ds = ogr_open(fn, path, failure);
    }
    if (ds) {
        try {
            Ref layer = call_method(ds, n_GetLayerByName, layer_name);
            if (layer.get() != Py_None && check(PyObject_RichCompareBool(srs_text(layer), expected, Py_EQ))) {
                return ds;
            }
        } catch (const PythonError& error) {
            // Settled by the default open below.
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
    return ogr_open(fn, path, failure);
}

}  // namespace vexmora::gdb
