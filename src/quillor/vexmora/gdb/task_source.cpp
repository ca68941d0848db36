#include "task_source.hpp"

#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/opens.hpp"

namespace vexmora::gdb {
namespace {

const Name n_GetLayerCount{"GetLayerCount"};
const Name n_GetLayerByName{"GetLayerByName"};
const Name n_GetSpatialRef{"GetSpatialRef"};
const Name n_ExportToWkt{"ExportToWkt"};
const Name n_FORMAT_WKT2{"FORMAT=WKT2_2019"};
const Name n_GetThreadLocalConfigOption{"GetThreadLocalConfigOption"};
const Name n_SetThreadLocalConfigOption{"SetThreadLocalConfigOption"};
const Name n_USE_OSR_FIND_MATCHES{"USE_OSR_FIND_MATCHES"};
const Name n_NO{"NO"};

// The layer's coordinate system as WKT2 text, or None when it has none.
// WKT2 carries identifiers and usage, so two texts are equal only for
// coordinate systems that GDAL writes alike.
Ref srs_text(PyObject* layer) {
    Ref srs = call_method(layer, n_GetSpatialRef);
    if (srs.get() == Py_None) return srs;
    return call_method(srs, n_ExportToWkt, list_of(n_FORMAT_WKT2));
}

// USE_OSR_FIND_MATCHES=NO for the calling thread while it lives; the
// thread's earlier value comes back after.
class LookupOff {
public:
    LookupOff(Ref get, Ref set) : set_(std::move(set)) {
        previous_ = call(get, n_USE_OSR_FIND_MATCHES, Py_None);
        call(set_, n_USE_OSR_FIND_MATCHES, n_NO);
    }
    LookupOff(const LookupOff&) = delete;
    LookupOff& operator=(const LookupOff&) = delete;
    ~LookupOff() {
        PyObject* done = PyObject_CallFunctionObjArgs(set_, n_USE_OSR_FIND_MATCHES.get(), previous_.get(), nullptr);
        if (done == nullptr) PyErr_WriteUnraisable(set_);
        Py_XDECREF(done);
    }

private:
    Ref set_;
    Ref previous_;
};

// gdal.<name>, or null when the module's gdal (a stand-in) has none.
Ref optional_attr(PyObject* obj, PyObject* name) {
    PyObject* found = nullptr;
    check(PyObject_GetOptionalAttr(obj, name, &found));
    return Ref::steal(found);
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
    Ref gdal = fn.global(names::gdal);
    Ref get = expected ? optional_attr(gdal, n_GetThreadLocalConfigOption) : Ref{};
    Ref set = get ? optional_attr(gdal, n_SetThreadLocalConfigOption) : Ref{};
    if (set) {
        Ref ds;
        {
            const LookupOff off(std::move(get), std::move(set));
            ds = ogr_open(fn, path, failure);
        }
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
